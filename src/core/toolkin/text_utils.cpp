#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_text_functions(nb::module_ &) {}

}  // namespace velkor::toolkin
