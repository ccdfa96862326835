// Fuzz target: an IQ2 raw event record (the data of IQI command 40).
// Records under 4 bytes are refused; others decode from bytes 1 to 3 only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "families/iq2/engine/iq2_telegram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::iq2;
    RawEvent ev{};
    bool ok = decode_raw_event(data, size, ev);
    if (ok != (size >= kRawEventMin)) std::abort();
    if (!ok) return 0;
    if (ev.code != (data[1] << 8 | data[2]) || ev.qualifier != data[3]) std::abort();
    if (ev.instance != (data[3] & 7) || ev.fromMaster != ((data[3] & 8) != 0)) std::abort();
    return 0;
}
