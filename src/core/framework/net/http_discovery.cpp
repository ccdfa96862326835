#include "framework/net/net_common.hpp"
namespace velkor::framework::net {
void fill_http_discovery(nb::module_ &) {}
}
