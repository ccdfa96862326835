// Module globals bound on first access.
//
// A module binds under its own names the host modules and packages that its
// operations use.  Those that loading itself does not use are imported when
// a name is first read through the module (its __getattr__) and then stay
// bound, so that loading imports only what it needs.  A required package is
// looked up on the path while loading, so its absence still fails the load.
// An entry may instead make its value (an object built from a package) or
// bind a group of names at once.
#pragma once

#include <span>

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

struct LazyGlobal {
    const char *global;  // the module's name for it
    const char *import;  // the module imported for it
    const char *bound;   // the module bound (after `import`); nullptr: `import` itself
    bool required;       // looked up while loading
    // An import error (the package is missing) binds None.
    bool optional = false;
    // Instead of the import: makes the value; or binds the module's names
    // itself and returns no object (a name it left unbound stays unbound).
    nb::object (*make)(nb::handle module) = nullptr;
};

// Looks the required entries up and gives `m` a __getattr__ and a __dir__
// that serve the entries of `table` (static storage: it is kept).
void bind_lazy_globals(nb::module_ &m, std::span<const LazyGlobal> table);

}  // namespace velkor::host
