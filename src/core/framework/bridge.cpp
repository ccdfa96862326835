/*
 * Adds nothing to the given module; its one function is empty.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void define_portmast_bridge(nb::module_ &) {}

}  // namespace velkor::framework
