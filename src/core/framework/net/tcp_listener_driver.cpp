#include "framework/net/net_common.hpp"
namespace velkor::framework::net {
void fill_tcp_listener(nb::module_ &) {}
}
