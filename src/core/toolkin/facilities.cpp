// The module's shared objects and the outside facilities bound at load.
#include "host/classes.hpp"
#include "host/lazy_globals.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

Types &types() {
    static Types *t = new Types();
    return *t;
}

namespace {

// Globals that loading does not use, bound on first access: the numeric-array
// package (optional: None when it is missing) and the HTTP connection pool
// (with it the HTTP client package, which is most of what loading would
// cost otherwise).
constexpr LazyGlobal kLazyGlobals[] = {
    {"np", "numpy", nullptr, false, true},
    {"_http", nullptr, nullptr, false, false, &make_http_pool},
};

}  // namespace

void bind_facilities(nb::module_ &m) {
    Types &t = types();
    t.module = m;
    // Required facilities.  Those that loading uses are imported now (the
    // timer thread and the table printer are bases of classes of this
    // module); the others on their first use, with the outside packages
    // among them looked up now, so that a missing one still makes the import
    // fail.
    host_module("threading");
    require_module("packaging.version");
    require_module("urllib3");
    host_module("prettytable");
    bind_lazy_globals(m, kLazyGlobals);
}

}  // namespace velkor::toolkin
