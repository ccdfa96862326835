/*
 * Leaves the module it is given unchanged and registers nothing.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void define_ble_comm_classes(nb::module_ &) {}

}  // namespace velkor::framework
