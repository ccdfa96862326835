/*
 * Gives the module build its master events step, with an empty body that adds nothing to the
 * module.
 */
#include "framework/framework.hpp"

namespace velkor::framework {

void fill_master_events(nb::module_ &) {}

}  // namespace velkor::framework
