// Lines of the recording file: any fields, written as one line and read
// back by a reader of the tab-separated dialect, give the same fields.  (A
// line of one empty field reads back as no field; recording lines always
// have a time and a value.)
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "proto/recording_line.hpp"

namespace {

// The fields of one line that ends in CR LF; nothing after it.
bool read_line(std::string_view line, std::vector<std::string> &fields) {
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
    line.remove_suffix(2);
    if (line.empty()) return true;
    std::size_t p = 0;
    for (;;) {
        std::string field;
        if (p < line.size() && line[p] == '"') {
            for (++p;; ++p) {
                if (p >= line.size()) return false;  // no closing quote
                if (line[p] == '"') {
                    if (p + 1 < line.size() && line[p + 1] == '"') {
                        field += '"';
                        ++p;
                        continue;
                    }
                    ++p;
                    break;
                }
                field += line[p];
            }
        } else {
            while (p < line.size() && line[p] != '\t') {
                const char c = line[p++];
                if (c == '"' || c == '\r' || c == '\n') return false;  // must have been quoted
                field += c;
            }
        }
        fields.push_back(std::move(field));
        if (p == line.size()) return true;
        if (line[p] != '\t') return false;
        ++p;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    // Field lengths come first, the text after them.
    std::vector<std::size_t> lengths(1 + in.byte() % 8);
    for (std::size_t &n : lengths) n = in.byte() % 16;
    std::vector<std::string_view> fields;
    for (std::size_t n : lengths) {
        const auto bytes = in.bytes(n);
        fields.emplace_back(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    const std::string line = velkor::proto::recording_line(fields);
    std::vector<std::string> back;
    FUZZ_CHECK(read_line(line, back));
    if (fields.size() == 1 && fields[0].empty()) {
        FUZZ_CHECK(back.empty());
        return 0;
    }
    FUZZ_CHECK(back.size() == fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) FUZZ_CHECK(back[i] == fields[i]);
    return 0;
}
