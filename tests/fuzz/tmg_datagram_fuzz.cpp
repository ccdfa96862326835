// The TMG datagram classifier on any bytes: no read outside the datagram,
// and events, stream frames and data-storage reads are what their bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "families/tmg/engine/tmg_datagram.hpp"

using namespace velkor::families::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    DatagramKind kind = classify_datagram(data, size);
    if (size < 4 && kind != DatagramKind::TooShort) std::abort();
    if ((kind == DatagramKind::Event || kind == DatagramKind::Stream) && data[2] != 0x02) std::abort();
    if (kind == DatagramKind::Event && data[3] != 0x04) std::abort();
    if (kind == DatagramKind::Stream && data[3] != 0x20) std::abort();
    bool upload = is_upload_datagram(data, size);
    if (upload != (size >= 4 && data[2] == 0x02 && data[3] == 0x16)) std::abort();
    if (upload && kind != DatagramKind::Other) std::abort();
    return 0;
}
