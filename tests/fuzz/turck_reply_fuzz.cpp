// Fuzz target: a received Turck reply frame checked against each request
// kind, and the length the receiver would wait for.  Any input is accepted
// or refused with one of the four faults; a payload always lies inside the
// frame and its length matches the length field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "families/turck/engine/turck_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::families::turck;
    std::string_view frame(reinterpret_cast<const char *>(data), size);
    auto want = reply_length(frame);
    if (want.has_value() != (size >= kReplyHead)) std::abort();
    for (unsigned kind : {37u, 71u, 72u})
        for (bool hasGom : {true, false}) {
            auto r = check_reply(kind, frame, hasGom);
            if (r.fault != ReplyFault::None) continue;
            if (!want || *want != size) std::abort();
            if (r.payload.size() + kReplyOverhead != size) std::abort();
            if (r.payload.data() != frame.data() + kReplyHead) std::abort();
        }
    return 0;
}
