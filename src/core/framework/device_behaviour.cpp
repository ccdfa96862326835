/*
 * Gives fill_device_driver an empty body: calling it leaves the module unchanged.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void fill_device_driver(nb::module_ &) {}

}  // namespace velkor::framework
