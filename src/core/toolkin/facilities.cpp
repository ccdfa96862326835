// The module's shared objects and the outside facilities bound at load.
#include "host/classes.hpp"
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
    // Required facilities: a missing one makes the import fail.
    for (const char *name : {"collections", "time", "datetime", "re", "hashlib", "threading", "array",
                             "traceback", "sys", "json", "copy", "importlib.metadata",
                             "packaging.version"})
        host_module(name);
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
