// The return types of the system's main operations, for inspect.signature
// (its return_annotation) and the type stubs the build writes from it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

namespace velkor::host {

namespace nb = nanobind;

// The return annotation of a function of this package (a text naming
// classes by module and qualified name, "velkor.base._Mimicor.Sim"), or an
// empty object when the table has none for it.
nb::object return_annotation(nb::handle fn);

// The class a method of this package belongs to, found by the function's
// module and qualified name; empty for a module function or when the class
// cannot be found.
nb::object owner_class(nb::handle fn);

// Whether `owner` is the class `within` names ("_PortdevBase.Portdev": a
// module of velkor.base and a class in it) or derives from it; false while
// that module is not loaded.
bool derives_from(nb::handle owner, const char *within);

// A function's __name__, empty when it has none.
std::string method_name(nb::handle fn);

// The first row of a table of methods (rows with `method`, the method's
// name, and `within`, the class whose methods and subclasses' methods the
// row serves) that serves the function `fn`; nullptr when none does.
// `owner` receives the function's class once a row names the function.
template <typename Row, size_t N>
const Row *row_for(nb::handle fn, const Row (&rows)[N], nb::object &owner) {
    std::string name = method_name(fn);
    for (const Row &r : rows) {
        if (name != r.method) continue;
        if (!owner.is_valid()) {
            owner = owner_class(fn);
            if (!owner.is_valid()) return nullptr;
        }
        if (derives_from(owner, r.within)) return &r;
    }
    return nullptr;
}

}  // namespace velkor::host
