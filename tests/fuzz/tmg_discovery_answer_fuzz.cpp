// The TMG discovery-answer decoder on any bytes: no read outside the
// datagram, and the decoded fields lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "families/tmg/engine/tmg_datagram.hpp"

using namespace velkor::families::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    DiscoveryAnswer a = decode_discovery_answer(data, size);
    if (a.status == DiscoveryAnswer::Status::Ok) {
        if (size < 22 || a.firmware.size() != 3 || a.name.size() > size - 22) std::abort();
        if (a.vendorId > 0xFFFF || a.deviceId > 0xFFFFFF) std::abort();
    } else if (a.status == DiscoveryAnswer::Status::TooShort && size >= 22) {
        std::abort();
    }
    return 0;
}
