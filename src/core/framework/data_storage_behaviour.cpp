/*
 * Defines a fill step that leaves the given module unchanged.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void fill_data_storage(nb::module_ &) {}

}  // namespace velkor::framework
