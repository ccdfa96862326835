#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_driver_manager(nb::module_ &) {}

}  // namespace velkor::toolkin
