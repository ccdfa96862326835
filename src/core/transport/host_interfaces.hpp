// The host's network addresses and the neighbour (ARP) table: the plain
// facilities behind discovery.  Tests replace both at the module level.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkor::transport {

struct HostAddress {
    int family;                              // AF_INET, AF_INET6, ...
    std::string address;                     // numeric text
    std::string netmask;                     // numeric text; empty when none is reported
    std::optional<std::string> broadcast;    // when the interface reports one
};

// Every address of every interface, interfaces in the order the system lists
// them and each interface's addresses in their order (getifaddrs).  Only
// IPv4 and IPv6 addresses are listed.
std::vector<HostAddress> host_addresses();

// The hardware address of `ip` in the kernel's neighbour table, or nothing.
std::optional<std::string> neighbour_mac(const std::string &ip);

}  // namespace velkor::transport
