#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_mseq_functions(nb::module_ &) {}

}  // namespace velkor::toolkin
