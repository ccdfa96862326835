#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_repeat_timer(nb::module_ &) {}

}  // namespace velkor::toolkin
