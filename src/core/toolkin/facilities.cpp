// The module's shared objects and the outside facilities bound at load.
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

Types &types() {
    static Types *t = new Types();
    return *t;
}

void bind_facilities(nb::module_ &m) {
    Types &t = types();
    t.module = m;
    // Required facilities.  Those that loading uses are imported now (the
    // timer thread and the table printer are bases of classes of this module,
    // the HTTP client makes `_http`); the others on their first use, with
    // only the one outside package among them looked up now, so that a
    // missing one still makes the import fail.
    host_module("threading");
    require_module("packaging.version");
    // The numeric-array package is optional: only its absence is tolerated.
    nb::object np = nb::none();
    try {
        np = nb::module_::import_("numpy");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("np") = np;
    t.np = np.release();
    host_module("prettytable");
    host_module("urllib3");
}

}  // namespace velkor::toolkin
