// Host classes with C++ methods.
//
// Every class of the system is a real Python type, made when its module
// loads, with the bases, module, qualified name and documentation it is
// specified with.  Its methods are nanobind functions taking `self` first.
//
// How a class is declared (copy this pattern):
//
//     using namespace velkor::host;
//
//     static void logger_init(nb::handle self, nb::handle logLevel, nb::handle prefix) {
//         set_attr(self, ID(_logLevel), logLevel);
//         ...
//     }
//
//     void define_logger(nb::module_ &m) {
//         ClassBuilder c(m, "Logger", {}, "Line logger.");         // scope, name, bases, doc
//         c.attr("_dev", nb::none());                             // class attribute
//         c.def("__init__", &logger_init, nb::arg("logLevel"), nb::arg("prefix") = "");
//         c.def("log", &logger_log, nb::arg("level"), nb::arg("head"), nb::arg("msg"),
//               nb::arg("args"));                                 // C++ takes nb::args last
//         c.def_static("enableDbg", &enable_dbg, nb::arg("pwd"));
//         c.def_property("logLevel", &get_level, &set_level);
//         types().Logger = c.type().release();                    // the class is already set on the scope
//     }
//
// * Every parameter accepts None (see none_ok below), as a host function would.
// * Methods receive `self` as nb::handle and their parameters as nb::handle,
//   nb::object, nb::args or nb::kwargs (or plain C++ types where the
//   conversion is what the host would do).  Defaults given with nb::arg are
//   evaluated once, when the class is built.
// * A call "through the object" is `self.attr(ID(name))(args...)`: one
//   vectorcall with an interned name, so Python subclasses can override it.
// * Nested classes: ClassBuilder(outerClass, "Inner", ...) gets the qualified
//   name "Outer.Inner" and becomes an attribute of the outer class.
// * Enumerations: make_enum(scope, "Mode", IntEnum, {{"OPERATE", 3}, ...}).
// * Host bases (Exception, dict, threading.Timer, ...) come from host_class().
// * Every function the builder makes runs in a WorkerScope (thread_exit.hpp),
//   so no thread is left inside one when the interpreter finalises; other
//   functions for the host are made with host_function() for the same.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host/thread_exit.hpp"

namespace velkor::host {

namespace nb = nanobind;

// An interned Python string made once per call site; a borrowed handle.
#define ID(text)                                                                    \
    (::nanobind::handle([]() noexcept -> PyObject * {                               \
        static PyObject *const id_ = PyUnicode_InternFromString(text);              \
        return id_;                                                                 \
    }()))

// nanobind keeps its state per shared object: the core library attaches to
// it once, from the first module that loads.
void attach_nanobind(nb::handle module);

// A host class or function by module and attribute ("threading", "Timer"),
// imported on first use and cached for the process.
nb::handle host_class(const char *module, const char *name);
nb::handle host_module(const char *module);

// Attribute helpers that keep the Python error as a C++ exception.
inline void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}
inline nb::object get_attr(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
// Returns an empty object when the attribute is missing (AttributeError only).
nb::object get_attr_opt(nb::handle obj, nb::handle name);

// Python truth value, raising on failure.
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// nanobind refuses None for an annotated parameter unless told otherwise; a
// host function takes any value, so every nb::arg given to the builder
// accepts None.
template <uint32_t F, bool L>
auto none_ok(const nb::arg_t<F, L> &a) {
    return nb::arg_t<F | nb::detail::cast_flags::accepts_none, L>(a);
}
template <uint32_t F, bool L>
auto none_ok(const nb::arg_v_t<F, L> &a) {
    return nb::arg_v_t<F | nb::detail::cast_flags::accepts_none, L>(
        static_cast<const nb::arg_t<F, L> &>(a), nb::object(a.value));
}
template <typename T>
const T &none_ok(const T &x) {
    return x;
}

// A function of this system for the host: nb::cpp_function, run in a
// WorkerScope (thread_exit.hpp).  Every function outside this layer is made
// through it (or the builder below, which uses it).
template <typename F, typename... Extra>
nb::object host_function(F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::call_guard<WorkerScope>(), extra...);
}

class ClassBuilder {
public:
    // Makes the class at once.  `scope` is the module (top-level class) or the
    // enclosing class (nested class).  `metaclass` defaults to the one the
    // bases imply; `members` are placed into the class namespace before the
    // class is created (needed for enumeration members and __slots__).
    ClassBuilder(nb::handle scope, const char *name, std::initializer_list<nb::handle> bases = {},
                 const char *doc = nullptr,
                 std::vector<std::pair<std::string, nb::object>> members = {});
    // Wraps a class made elsewhere (to add members to it).
    explicit ClassBuilder(nb::handle cls);

    nb::object type() const { return cls_; }
    operator nb::handle() const { return cls_; }

    // Instance method: f(nb::handle self, ...).
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = host_function(std::forward<F>(f), nb::scope(proxy_), nb::name(name), nb::is_method(),
                                      none_ok(extra)...);
        install(name, fn);
        return *this;
    }
    // Static method: f(...).
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = host_function(std::forward<F>(f), nb::scope(proxy_), nb::name(name), none_ok(extra)...);
        install(name, wrap("staticmethod", fn));
        return *this;
    }
    // Class method: f(nb::handle cls, ...).
    template <typename F, typename... Extra>
    ClassBuilder &def_class(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = host_function(std::forward<F>(f), nb::scope(proxy_), nb::name(name), nb::is_method(),
                                      none_ok(extra)...);
        install(name, wrap("classmethod", fn));
        return *this;
    }
    // Property: getter(nb::handle self) and optional setter(nb::handle self, nb::handle value).
    template <typename G>
    ClassBuilder &def_property(const char *name, G &&getter, const char *doc = nullptr) {
        nb::object g = host_function(std::forward<G>(getter), nb::scope(proxy_), nb::name(name), nb::is_method());
        forget(name);
        install(name, make_property(g, nb::none(), doc));
        return *this;
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        nb::object g = host_function(std::forward<G>(getter), nb::scope(proxy_), nb::name(name), nb::is_method());
        forget(name);
        nb::object s = host_function(std::forward<S>(setter), nb::scope(proxy_), nb::name(name), nb::is_method(),
                                      nb::arg("value").none());
        forget(name);
        install(name, make_property(g, s, doc));
        return *this;
    }
    // Class attribute.
    ClassBuilder &attr(const char *name, nb::handle value);

private:
    void install(const char *name, nb::handle value);
    void forget(const char *name);
    static nb::object wrap(const char *builtin, nb::handle fn);
    static nb::object make_property(nb::handle g, nb::handle s, const char *doc);

    nb::object cls_;
    // Stand-in scope for nanobind: carries __module__ and __qualname__ so the
    // functions report "Class.method", without nanobind touching the class.
    nb::object proxy_;
};

// module_def(m, name, f, extra...) for a module's own function, made as
// host_function() makes it.
template <typename F, typename... Extra>
void module_def(nb::module_ &m, const char *name, F &&f, const Extra &...extra) {
    m.def(name, std::forward<F>(f), nb::call_guard<WorkerScope>(), extra...);
}

// A module-level function with the module's name and the given documentation.
template <typename F, typename... Extra>
nb::object def_function(nb::module_ &m, const char *name, F &&f, const Extra &...extra) {
    return host_function(std::forward<F>(f), nb::scope(m), nb::name(name), none_ok(extra)...);
}

// An enumeration on `base` (enum.Enum, enum.IntEnum or a class derived from
// them), with its members in the given order.  Nested when `scope` is a class.
nb::object make_enum(nb::handle scope, const char *name, nb::handle base,
                     const std::vector<std::pair<std::string, nb::object>> &members,
                     const char *doc = nullptr);

}  // namespace velkor::host
