#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_error_handler(nb::module_ &) {}

}  // namespace velkor::toolkin
