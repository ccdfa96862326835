#include "framework/net/net_common.hpp"
namespace velkor::framework::net {
void fill_tcp_master(nb::module_ &) {}
}
