// Address records ("addr/mask" texts of host interfaces and options): any
// input parses to a network or a fault, never a crash; a parsed network is
// consistent and its text form parses back to the same network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "proto/ipv4_network.hpp"

namespace ipv4 = velkor::proto::ipv4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto r = ipv4::parse_network(text);
    if (auto *net = std::get_if<ipv4::Network>(&r)) {
        if (net->prefix < 0 || net->prefix > 32) std::abort();
        if ((net->network & ~net->mask()) != 0) std::abort();
        std::string again = ipv4::to_text(net->network) + "/" + std::to_string(net->prefix);
        auto back = ipv4::parse_network(again);
        auto *n2 = std::get_if<ipv4::Network>(&back);
        if (!n2 || n2->network != net->network || n2->prefix != net->prefix) std::abort();
    }
    auto a = ipv4::parse_address(text);
    if (auto *v = std::get_if<std::uint32_t>(&a)) {
        auto back = ipv4::parse_address(ipv4::to_text(*v));
        if (!std::holds_alternative<std::uint32_t>(back) || std::get<std::uint32_t>(back) != *v) std::abort();
    }
    return 0;
}
