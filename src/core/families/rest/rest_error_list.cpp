/*
 * Extracts the documented error codes from a Markdown description in one pass over its lines.
 * Nothing is collected until the error heading has been seen; after that an entry line opens an
 * entry, and the lines below it build its remark until something closes it. The line being worked
 * on is a view into the caller's text, and stored entries hold their own copies.
 */
#include "families/rest/rest_error_list.hpp"

#include <optional>

namespace velkor::families::rest::error_list {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// substr shortens the count to what is there, so a line shorter than the prefix compares unequal
// and does not throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "* [" digits "]" [^:]* ": " rest
std::optional<Entry> parse_entry(std::string_view line) {
    if (!starts_with(line, "* [")) return std::nullopt;
    std::size_t i = 3, digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // At least one digit is required, so "* []" is refused.
    if (i == digits || i >= line.size() || line[i] != ']') return std::nullopt;
    std::size_t colon = line.find(':', i + 1);
    // The first colon after the bracket decides: if no space follows it, the line is refused even
    // when a later ": " exists. "* [101] HTTP Status 500: Internal server error" gives code "101"
    // and message "Internal server error".
    if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ')
        return std::nullopt;
    return Entry{std::string(line.substr(digits, i - digits)), std::string(line.substr(colon + 2)), {}};
}

}  // namespace

std::vector<Entry> scan(std::string_view description) {
    std::vector<Entry> out;
    bool seen = false;
    std::optional<Entry> open;
    std::size_t pos = 0;
    // The <= lets an empty last line through, so a text ending in a newline still closes and
    // stores its open entry.
    while (pos <= description.size()) {
        std::size_t nl = description.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? description.size() : nl;
        std::string_view line = trim(description.substr(pos, end - pos));
        pos = end + 1;
        if (!seen && line == "## Error messages") seen = true;
        if (open) {
            if (line.empty()) {
                out.push_back(std::move(*open));
                // Moving from the optional leaves it engaged, so it must be reset or the entry
                // would be taken as still open.
                open.reset();
                continue;
            }
            // Any other line belongs to the remark, even one starting with "version:". A "-
            // Remark: " line sets the remark anew; further lines are appended with one space.
            if (!starts_with(line, "* [") && !starts_with(line, "#")) {
                if (starts_with(line, "- Remark: "))
                    open->remark = std::string(line.substr(10));
                else
                    open->remark = open->remark + " " + std::string(line);
                continue;
            }
            // There is no continue here: the line that closes this entry may itself open the next
            // one below.
            out.push_back(std::move(*open));
            open.reset();
        }
        if (!seen) continue;
        if (starts_with(line, "* [")) {
            open = parse_entry(line);  // a line that does not match opens nothing
        } else if (starts_with(line, "version:")) {
            break;
        }
        if (nl == std::string_view::npos) break;
    }
    return out;
}

}  // namespace velkor::families::rest::error_list
