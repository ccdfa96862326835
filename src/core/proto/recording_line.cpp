/*
 * Builds recording lines by appending to a caller's string, so several lines can share one buffer;
 * recording_line wraps this for a single new string.
 */
#include "proto/recording_line.hpp"

namespace velkor::proto {

void append_recording_field(std::string &out, std::string_view field) {
    if (field.find_first_of("\t\"\r\n") == std::string_view::npos) {
        out.append(field);
        return;
    }
    out.push_back('"');
    // The field a"b comes out as "a""b".
    for (char ch : field) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
    }
    out.push_back('"');
}

void append_recording_line(std::string &out, const std::vector<std::string_view> &fields) {
    bool first = true;
    for (std::string_view f : fields) {
        // A flag is used because out may already hold earlier lines and the first field may be
        // empty.
        if (!first) out.push_back('\t');
        first = false;
        append_recording_field(out, f);
    }
    out.append("\r\n");
}

std::string recording_line(const std::vector<std::string_view> &fields) {
    std::string out;
    append_recording_line(out, fields);
    return out;
}

}  // namespace velkor::proto
