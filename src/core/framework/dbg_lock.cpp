/*
 * Defines a setup step that registers nothing in the module.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void define_dbg_lock(nb::module_ &) {}

}  // namespace velkor::framework
