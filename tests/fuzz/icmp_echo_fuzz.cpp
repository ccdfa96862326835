// ICMP echo reply recognition, with and without the IPv4 header.  A reply
// found is built again from its identifier, sequence number and payload and
// must be found again with the same values.
#include <vector>

#include "fuzz_support.hpp"
#include "proto/icmp_echo.hpp"

namespace icmp = velkor::proto::icmp;

namespace {

// The reply a host makes of a request: type 0 and the checksum adjusted.
std::vector<std::uint8_t> reply_of(std::vector<std::uint8_t> msg) {
    msg[0] = icmp::kEchoReply;
    msg[2] = msg[3] = 0;
    const std::uint16_t sum = icmp::checksum(msg);
    msg[2] = std::uint8_t(sum >> 8);
    msg[3] = std::uint8_t(sum);
    return msg;
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    const bool withIpHeader = in.byte() & 1;
    const auto datagram = in.rest();
    const auto reply = icmp::parse_echo_reply(datagram, withIpHeader);
    if (!reply) return 0;

    // The payload lies inside the datagram, at its end, after a full header.
    const auto *begin = datagram.data(), *end = begin + datagram.size();
    FUZZ_CHECK(reply->payload.data() + reply->payload.size() == end);
    FUZZ_CHECK(reply->payload.data() >= begin + icmp::kHeaderSize);
    const std::span<const std::uint8_t> msg(reply->payload.data() - icmp::kHeaderSize, end);
    FUZZ_CHECK(msg[0] == icmp::kEchoReply && icmp::checksum(msg) == 0);

    const auto request = icmp::echo_request(reply->id, reply->seq, reply->payload);
    FUZZ_CHECK(icmp::checksum(request) == 0);
    FUZZ_CHECK(!icmp::parse_echo_reply(request, false));  // a request is no reply
    std::vector<std::uint8_t> again = reply_of(request);
    for (bool header : {false, true}) {
        if (header) again.insert(again.begin(), {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const auto found = icmp::parse_echo_reply(again, header);
        FUZZ_CHECK(found);
        FUZZ_CHECK(found->id == reply->id && found->seq == reply->seq);
        FUZZ_CHECK(same(found->payload, reply->payload));
    }
    return 0;
}
