#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_master_commands(nb::module_ &) {}

}  // namespace velkor::toolkin
