#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void define_stream_table(nb::module_ &) {}

}  // namespace velkor::toolkin
