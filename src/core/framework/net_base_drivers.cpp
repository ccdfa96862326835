/*
 * Supplies define_net_base_drivers with an empty body, so calling it changes nothing.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void define_net_base_drivers(nb::module_ &) {}

}  // namespace velkor::framework
