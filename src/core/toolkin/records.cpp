#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_records(nb::module_ &) {}

}  // namespace velkor::toolkin
