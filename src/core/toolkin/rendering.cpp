#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_rendering_functions_a(nb::module_ &) {}
void define_rendering_functions_b(nb::module_ &) {}

}  // namespace velkor::toolkin
