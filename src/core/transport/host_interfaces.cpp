/*
 * Lists the host's IPv4 and IPv6 addresses grouped by interface, and looks up one IP in the
 * kernel's ARP table. Both read the system afresh on each call and share no state.
 */
#include "transport/host_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

#include "proto/arp_table.hpp"
#include "transport/socket_base.hpp"

namespace velkor::transport {

namespace {

// A null address or another family leaves the zeroed buffer as it is and gives an empty string, so
// an absent netmask comes out empty.
std::string numeric(const sockaddr *sa) {
    if (!sa) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

std::vector<HostAddress> host_addresses() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) throw_errno("getifaddrs");
    std::vector<HostAddress> out;
    // getifaddrs lists addresses family by family; keep the interfaces in
    // their first-seen order and each interface's addresses in theirs.
    std::vector<std::string> order;
    // Parallel to order: slot k belongs to order[k]. Listed eth0, wlan0, eth0, the entries fill
    // slots 0, 1, 0 and come out eth0, eth0, wlan0.
    std::vector<std::vector<HostAddress>> byInterface;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        HostAddress a{family, numeric(i->ifa_addr), numeric(i->ifa_netmask), std::nullopt};
        // The flag comes first because on Linux ifa_broadaddr shares storage with a point-to-point
        // link's peer address.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr) {
            std::string b = numeric(i->ifa_broadaddr);
            if (!b.empty()) a.broadcast = b;
        }
        std::string name = i->ifa_name ? i->ifa_name : "";
        std::size_t k = 0;
        while (k < order.size() && order[k] != name) ++k;
        if (k == order.size()) {
            order.push_back(name);
            byInterface.emplace_back();
        }
        byInterface[k].push_back(std::move(a));
    }
    ::freeifaddrs(list);
    for (auto &v : byInterface)
        for (auto &a : v) out.push_back(std::move(a));
    return out;
}

std::optional<std::string> neighbour_mac(const std::string &ip) {
    std::ifstream f("/proc/net/arp");
    if (!f) return std::nullopt;
    // Files under /proc report size zero, so the text is read to its end, not sized beforehand.
    const std::string table{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    return velkor::proto::arp::lookup(table, ip);
}

}  // namespace velkor::transport
