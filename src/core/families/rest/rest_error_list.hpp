// The list of documented JSON error codes in the Markdown description of the
// IO-Link JSON REST interface:
//
//     ## Error messages
//     * [101] HTTP Status 500: Internal server error
//       - Remark: why it happens
//       further remark text
//     version: ...            (outside an entry: ends the list)
//
// An entry line is "* [" digits "]" text-without-colon ": " message.  The
// open entry is stored at an empty line, and also where the next entry line
// or a heading ("#...") starts: descriptions folded by YAML keep no empty
// line between most entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::families::rest::error_list {

struct Entry {
    std::string code;     // the digits, as written
    std::string message;  // the entry line after the first ": " behind the bracket
    std::string remark;   // "" when the entry has none
};

// The entries in the order they are stored (an entry is stored when it
// closes; an entry still open at the end is dropped).  Repeated codes appear
// as often as they are stored; the caller's table keeps the first position.
std::vector<Entry> scan(std::string_view description);

}  // namespace velkor::families::rest::error_list
