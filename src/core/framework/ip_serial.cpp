#include "framework/framework.hpp"

namespace velkor::framework {

void define_ip_serial_classes(nb::module_ &) {}
void finish_module_body(nb::module_ &) {}

}  // namespace velkor::framework
