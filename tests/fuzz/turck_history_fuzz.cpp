// Fuzz target: an event-history payload parsed into per-port lists.  A start
// slot outside the ring is refused; otherwise every whole slot lands in
// exactly one list, and each list's first-new search stays in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "families/turck/engine/turck_history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::families::turck;
    std::string_view h(reinterpret_cast<const char *>(data), size);
    try {
        auto ports = parse_history(h);
        std::size_t n = size < kHistoryHead ? 0 : (size - kHistoryHead) / kHistorySlot, total = 0;
        for (auto &[port, list] : ports) {
            if (port < -1 || port > 14) std::abort();
            total += list.size();
            if (!list.empty()) {
                std::size_t k = first_new_entry(list, list.back());
                if (k < 1 || k > list.size() || !(list[k - 1] == list.back())) std::abort();
            }
        }
        if (total != n) std::abort();
    } catch (const HistoryRange &) {
    }
    return 0;
}
