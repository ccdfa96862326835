// Lines of the process-data recording file: tab-separated text.
//
// Fields are joined by one TAB and every line ends in CR LF.  A field that
// holds a TAB, a double quote, a CR or an LF is enclosed in double quotes with
// each inner double quote doubled; every other field is written as it is (the
// CSV dialect "excel-tab" with minimal quoting).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::proto {

// Appends one field, quoted when it needs to be, to `out`.
void append_recording_field(std::string &out, std::string_view field);

// Appends the line of `fields` (TAB-separated, CR LF at the end) to `out`.
void append_recording_line(std::string &out, const std::vector<std::string_view> &fields);

// The line of `fields` as a new string.
std::string recording_line(const std::vector<std::string_view> &fields);

}  // namespace velkor::proto
