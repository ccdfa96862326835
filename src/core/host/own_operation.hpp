// Fast paths past calls through the object.
//
// A call through the object (`self.attr(name)(...)`) is what lets a Python
// subclass override a step, and it costs a dispatch with argument matching.
// Where the object's class takes the step unchanged from the class that
// defines it in C++, the caller may run that C++ directly: the same function
// with the same arguments, so the same bytes, statistics, log lines and
// errors.  A class that overrides the step (a Python subclass, or a class
// changed after it was made) keeps the call through the object.
//
// The answer is decided once per class and kept; it is decided again only
// after the class or one of its bases has changed.
#pragma once

#include <nanobind/nanobind.h>

#include <array>

namespace velkor::host {

namespace nb = nanobind;

class OwnOperation {
public:
    // `owner` defines `name` with a C++ function (method, static method or
    // class method).  Made before any change of the owner: a function-local
    // static made on first use, or at class creation.
    OwnOperation(nb::handle owner, const char *name);

    // True when `obj`'s class takes the operation unchanged from the owner.
    bool operator()(nb::handle obj) { return of_type(Py_TYPE(obj.ptr())); }
    // The same for a class object itself (an operation looked up on a class).
    bool of_class(nb::handle cls) { return of_type(reinterpret_cast<PyTypeObject *>(cls.ptr())); }
    bool of_type(PyTypeObject *type);

    // When `callable` is the owner's method bound to an object, that object
    // (borrowed from `callable`); otherwise null.
    PyObject *bound_self(nb::handle callable) const;

private:
    PyObject *name_;
    PyObject *entry_ = nullptr;  // the owner's own entry, while it is a C++ function
    struct Known {
        PyTypeObject *type = nullptr;
        unsigned int tag = 0;
        bool own = false;
    };
    std::array<Known, 4> known_{};
    unsigned next_ = 0;
};

}  // namespace velkor::host
