/*
 * Creates the abstract IoddBaseDriver class and keeps its released reference in types() for code
 * that derives from it.
 */
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

void define_iodd_base_driver(nb::module_ &m) {
    ClassBuilder c(m, "IoddBaseDriver", {}, "Abstract IODD base driver.");
    types().IoddBaseDriver = c.type().release();
}

}  // namespace velkor::framework
