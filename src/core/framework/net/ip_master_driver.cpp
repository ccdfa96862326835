#include "framework/net/net_common.hpp"
namespace velkor::framework::net {
void fill_ip_master(nb::module_ &) {}
}
