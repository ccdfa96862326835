#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_http_pool(nb::module_ &) {}
void define_http_functions(nb::module_ &) {}

}  // namespace velkor::toolkin
