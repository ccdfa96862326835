// The IQI telegram of IQ2 masters, without Python: building a request,
// the 6-bit checksum, checking a reply, the status byte, the raw event
// record and the discovery reply.
//
// A telegram: [length][channel bits 7-6 | checksum bits 5-0][command][data],
// the length counting the bytes behind it (2 + data).  A confirmation comes
// back on the request's channel with the command's bit 7 set; channel 0x00
// carries an error code, or with 0x56 at offset 3 a failed cached ISDU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::iq2 {

constexpr std::uint8_t kChannelIol = 0x40;      // IO-Link command channel
constexpr std::uint8_t kChannelService = 0xC0;  // service-mode channel
constexpr std::uint8_t kChannelError = 0x00;    // replies only
constexpr std::uint8_t kChannelMask = 0xC0;
constexpr std::uint8_t kChecksumMask = 0x3F;
constexpr std::uint8_t kCachedIsduMark = 0x56;
// The most data one request carries: the length byte holds data + 2.
constexpr std::size_t kMaxRequestData = 253;

// The 6-bit checksum of a telegram of at least two bytes (the length byte
// is not covered; the checksum bits of byte 1 are ignored).  0 for less.
std::uint8_t checksum6(const std::uint8_t *telegram, std::size_t size);

// The request telegram; `size` must not exceed kMaxRequestData.
std::vector<std::uint8_t> build_request(std::uint8_t channel, std::uint8_t command, const std::uint8_t *data,
                                        std::size_t size);

// The verdict on a reply, checked in a fixed order: checksum, error channel
// (cached ISDU failure or error code), channel, confirmation.  A reply too
// short for a byte that a check reads is TooShort at that check.
enum class ReplyKind { Ok, TooShort, Checksum, ErrorCode, CachedIsdu, Channel, Confirmation };

struct ReplyCheck {
    ReplyKind kind = ReplyKind::Ok;
    std::size_t dataOffset = 3;  // Ok: the data run from here to the end
    std::uint16_t code = 0;      // ErrorCode, CachedIsdu
    bool isduRead = false;       // CachedIsdu: a failed read (else a write)
    std::uint16_t index = 0;     // CachedIsdu
    std::uint8_t subindex = 0;   // CachedIsdu
};

ReplyCheck check_reply(const std::uint8_t *reply, std::size_t size, std::uint8_t channel, std::uint8_t command);

// The status byte that leads the reply data of command 34.
struct Status {
    std::uint8_t state;  // 0 .. 7
    bool pdOutInvalid, pdInInvalid, event, od, pdOutSet;
};
Status decode_status(std::uint8_t status);

// The raw event record (reply data of command 40): byte 0 unused, bytes 1-2
// the code (big-endian), byte 3 the qualifier.  False when shorter than 4.
constexpr std::size_t kRawEventMin = 4;
struct RawEvent {
    std::uint16_t code;
    std::uint8_t qualifier;
    std::uint8_t instance;  // qualifier bits 0-2
    bool fromMaster;        // qualifier bit 3
};
bool decode_raw_event(const std::uint8_t *data, std::size_t size, RawEvent &out);

// Discovery: the request datagram, whether a datagram is a reply (at least
// 30 bytes) and the MAC text of a reply ("02:11:22:33:44:55"; bytes 24-29,
// fewer when the datagram is shorter).
constexpr std::size_t kDiscoveryReplyMin = 30;
constexpr std::size_t kDiscoveryMacOffset = 24;
inline const std::uint8_t kDiscoveryRequest[4] = {0x00, 0x01, 0x00, 0xF6};
inline bool discovery_accepts(std::size_t size) { return size >= kDiscoveryReplyMin; }
std::string discovery_mac(const std::uint8_t *data, std::size_t size);

}  // namespace velkor::iq2
