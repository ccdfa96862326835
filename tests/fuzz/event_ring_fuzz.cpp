// Fuzz target: the event ring against a model (a list that drops its oldest
// entry when longer than the capacity).  The first byte is the capacity, each
// further byte an operation: push, pop or drain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "transport/event_ring.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t capacity = data[0] % 17;
    velkor::transport::EventRing<int> ring(capacity);
    std::deque<int> model;
    int next = 0;
    for (size_t i = 1; i < size; ++i) {
        switch (data[i] % 4) {
            case 0:
            case 1: {
                int dropped = -1;
                bool did = ring.push(next, dropped);
                model.push_back(next);
                int expected = -1;
                if (model.size() > capacity) {
                    expected = model.front();
                    model.pop_front();
                }
                if (did != (expected != -1) || (did && dropped != expected)) std::abort();
                ++next;
                break;
            }
            case 2: {
                int out = -1;
                bool got = ring.pop(out);
                if (got != !model.empty()) std::abort();
                if (got) {
                    if (out != model.front()) std::abort();
                    model.pop_front();
                }
                break;
            }
            default: {
                std::deque<int> seen;
                ring.drain([&](int v) { seen.push_back(v); });
                if (seen != model) std::abort();
                model.clear();
            }
        }
        if (ring.size() != model.size()) std::abort();
        for (size_t k = 0; k < model.size(); ++k)
            if (ring.at(k) != model[k]) std::abort();
    }
    return 0;
}
