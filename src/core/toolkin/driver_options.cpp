#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_driver_options(nb::module_ &) {}

}  // namespace velkor::toolkin
