/*
 * Finds one address's hardware address by scanning the table text in place. lookup cuts it into
 * lines and fields splits each into views, so only the returned address is a new string.
 */
#include "proto/arp_table.hpp"

#include <vector>

namespace velkor::proto::arp {

namespace {

// The views point into `line`; runs of blanks count as one separator, so no field is empty.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> lookup(std::string_view table, std::string_view ip) {
    bool header = true;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        // The first line is dropped unread, whatever it holds.
        if (header) {
            header = false;
            continue;
        }
        auto f = fields(line);
        // The size test guards f[3]; the address must match as exact text.
        if (f.size() >= 4 && f[0] == ip) return std::string(f[3]);
    }
    return std::nullopt;
}

}  // namespace velkor::proto::arp
