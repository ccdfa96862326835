/*
 * Creates the PortmastDriver class in the module, stores it in the shared type table and passes it
 * on to define_port_enums.
 */
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

void define_portmast_driver(nb::module_ &m) {
    ClassBuilder c(m, "PortmastDriver", {}, "Abstract master driver class.");
    types().PortmastDriver = c.type().release();
    define_port_enums(types().PortmastDriver);
}

}  // namespace velkor::framework
