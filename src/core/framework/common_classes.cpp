/*
 * Defines a registration step that adds nothing to the module.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void define_common_classes(nb::module_ &) {}

}  // namespace velkor::framework
