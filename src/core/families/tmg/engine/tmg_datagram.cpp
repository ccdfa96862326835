/*
 * Sorts single datagrams by their format and code bytes and unpacks a discovery answer. Each
 * function first checks that the bytes it reads exist and works on the caller's buffer without
 * keeping anything.
 */
#include "families/tmg/engine/tmg_datagram.hpp"

#include <algorithm>

namespace velkor::families::tmg {

DatagramKind classify_datagram(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return DatagramKind::TooShort;
    if (data[2] == 0x02 && data[3] == 0x04) return DatagramKind::Event;
    if (data[2] == 0x02 && data[3] == 0x20) return DatagramKind::Stream;
    if (data[2] == 0x02 && data[3] == 0x1E) return DatagramKind::StreamControl;
    return DatagramKind::Other;
}

bool is_upload_datagram(const std::uint8_t *data, std::size_t size) {
    constexpr std::uint8_t kUpload = 0x16;
    return size >= 4 && data[2] == 0x02 && data[3] == kUpload;
}

bool is_confirmed_request(const std::uint8_t *data, std::size_t size) {
    if (size < 4 || data[2] != 0x02) return false;
    // Codes not listed count as unconfirmed, so a new write command has to be added here to be
    // recognised.
    switch (data[3]) {
    case 0x01:  // port command
    case 0x03:  // ISDU write
    case 0x0B:  // process data write
    case 0x0F:  // set port configuration
    case 0x15:  // data-storage command
    case 0x17:  // data-storage chunk
    case 0x18:  // data-storage write
    case 0x99:  // connect
    case 0x9A:  // disconnect
    case 0xB5:  // set clock
        return true;
    default:
        return false;
    }
}

DiscoveryAnswer decode_discovery_answer(const std::uint8_t *data, std::size_t size) {
    DiscoveryAnswer a;
    constexpr std::size_t kName = 21;
    if (size < kName + 1) return a;  // size >= 22 covers the fields at the end (15 bytes) too
    std::copy(data + 6, data + 12, a.mac);
    // These fields are located from the end, because the datagram's size varies: with 40 bytes the
    // tail starts at byte 25.
    const std::uint8_t *tail = data + size - 15;
    a.firmware.assign(reinterpret_cast<const char *>(tail), 3);
    a.vendorId = std::uint32_t(tail[6]) << 8 | tail[7];
    a.deviceId = std::uint32_t(tail[8]) << 16 | std::uint32_t(tail[9]) << 8 | tail[10];
    const std::uint8_t *end = std::find(data + kName, data + size, std::uint8_t(0));
    // The other fields are already filled when the name has no end, so a caller must check the
    // status before relying on the name.
    if (end == data + size) {
        a.status = DiscoveryAnswer::Status::NoName;
        return a;
    }
    a.name.assign(reinterpret_cast<const char *>(data + kName), std::size_t(end - (data + kName)));
    a.status = DiscoveryAnswer::Status::Ok;
    return a;
}

}  // namespace velkor::families::tmg
