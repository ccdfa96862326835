// The neighbour table text: any input gives an entry or nothing, never a
// crash; a found hardware address is one blank-free field of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/arp_table.hpp"

namespace arp = velkor::proto::arp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char *>(data), size);
    // The first line is the address looked up, the rest the table.
    std::size_t nl = all.find('\n');
    std::string_view ip = all.substr(0, nl);
    std::string_view table = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    auto mac = arp::lookup(table, ip);
    if (mac) {
        if (mac->empty() || mac->find_first_of(" \t\r\n") != std::string::npos) std::abort();
        if (table.find(*mac) == std::string_view::npos) std::abort();
    }
    return 0;
}
