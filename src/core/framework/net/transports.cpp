// The behaviour of the network transport classes, given to the declared
// classes in order.
#include "framework/framework.hpp"
#include "framework/net/common.hpp"

namespace velkor::framework {

void fill_net_transports(nb::module_ &m) {
    net::define_socket_classes(m);
    net::fill_eth(m);
    net::fill_udp(m);
    net::fill_http(m);
    net::fill_http_discovery(m);
    net::fill_ip_master(m);
    net::fill_tcp_master(m);
    net::fill_tcp_listener(m);
}

}  // namespace velkor::framework
