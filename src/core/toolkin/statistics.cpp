#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_statistics(nb::module_ &) {}

}  // namespace velkor::toolkin
