// Fuzz target: a datagram received by the IQ2 discovery.  Replies of 30
// bytes or more give a MAC text of six hexadecimal pairs; nothing else is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "families/iq2/engine/iq2_telegram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::iq2;
    bool accepted = discovery_accepts(size);
    if (accepted != (size >= kDiscoveryReplyMin)) std::abort();
    std::string mac = discovery_mac(data, size);
    if (accepted && mac.size() != 17) std::abort();
    for (size_t i = 0; i < mac.size(); ++i) {
        char c = mac[i];
        bool colon = i % 3 == 2;
        if (colon != (c == ':')) std::abort();
        if (!colon && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    return 0;
}
