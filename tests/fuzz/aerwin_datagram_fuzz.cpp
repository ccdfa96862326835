// The Aerwin datagram classifier: every datagram gets one class; the bytes
// the dispatcher then reads are inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "families/aerwin/engine/aerwin_frames.hpp"

namespace a = velkor::aerwin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string dg(reinterpret_cast<const char *>(data), size);
    switch (a::classify(dg)) {
    case a::Datagram::Pd:
        if (a::pd_data(dg).size() + 5 > dg.size()) std::abort();
        break;
    case a::Datagram::Reply:
        if (a::reply_data(dg).size() != std::uint8_t(dg[7])) std::abort();
        (void) a::check_cmd_ret(dg, dg[0]);
        (void) a::process_cmd_ret(dg, dg[0]);
        (void) a::process_isdu_ret(dg, 0, 0);
        break;
    case a::Datagram::Event:
        if (a::event_complete(dg)) (void) a::parse_event(dg);  // throws nothing when complete
        break;
    case a::Datagram::Discovery:
        if (dg.empty()) std::abort();
        break;
    case a::Datagram::Short:
        break;
    }
    return 0;
}
