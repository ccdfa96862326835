/*
 * Creates the Portdev class, keeps it in types() and then adds the event enumerations to it.
 */
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

void define_portdev(nb::module_ &m) {
    ClassBuilder c(m, "Portdev", {}, "Abstract IO-Link device driver class.");
    types().Portdev = c.type().release();
    define_event_enums(types().Portdev);
}

}  // namespace velkor::framework
