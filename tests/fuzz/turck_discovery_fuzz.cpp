// Fuzz target: a datagram taken as a Turck discovery reply.  Only 256-byte
// datagrams with the reply head decode; their texts lie inside their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "families/turck/engine/turck_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::families::turck;
    std::string_view d(reinterpret_cast<const char *>(data), size);
    auto r = decode_discovery_reply(d);
    if (size != kDiscoveryReply) {
        if (r.fault != DiscoveryFault::Length) std::abort();
        return 0;
    }
    if (r.fault != DiscoveryFault::None) return 0;
    if (r.product.size() > 97 || r.station.size() > 108 || r.mac.size() != 17) std::abort();
    if (r.requestId != data[141]) std::abort();
    return 0;
}
