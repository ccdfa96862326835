// The error-list scan of the REST interface description: any text gives a
// list of entries, never a crash or a hang; every entry's code is digits that
// stand in the text, and its message is text of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "families/rest/rest_error_list.hpp"

namespace el = velkor::families::rest::error_list;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const el::Entry &e : el::scan(text)) {
        if (e.code.empty()) std::abort();
        for (char c : e.code)
            if (c < '0' || c > '9') std::abort();
        if (text.find("[" + e.code + "]") == std::string_view::npos) std::abort();
        if (text.find(e.message) == std::string_view::npos) std::abort();
        if (e.message.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
