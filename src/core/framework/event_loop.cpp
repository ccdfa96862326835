/*
 * Supplies the hybrid_method build step as an empty function, leaving the module unchanged.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void define_hybrid_method(nb::module_ &) {}

}  // namespace velkor::framework
