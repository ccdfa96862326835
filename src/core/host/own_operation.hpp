// Fast paths past calls through the object.
//
// A call through the object (`self.attr(name)(...)`) is what lets a Python
// subclass override a step, and it costs a dispatch with argument matching.
// Where the object's class takes the step unchanged from the class that
// defines it in C++, the caller may run that C++ directly: the same function
// with the same arguments, so the same bytes, statistics, log lines and
// errors.  A class that overrides the step (a Python subclass, a class
// changed after it was made, or one that looks its attributes up its own
// way) keeps the call through the object, and so does an object that
// carries the step itself (an attribute written on it, a patch).
//
// The class's answer is decided once per class and kept; it is decided
// again only after the class or one of its bases has changed.  The object's
// own attributes are asked at every call.
#pragma once

#include <nanobind/nanobind.h>

#include <array>

namespace velkor::host {

namespace nb = nanobind;

// Whether the instance attributes of `obj` (its dictionary) hold `name`:
// 1 yes, 0 no (or the object has none), -1 not to be told without running
// code (a dictionary of another kind, an error): a caller takes that as
// "may hold".  Under the GIL; sets no error.
int instance_holds(PyObject *obj, PyObject *name);

// True when the attributes of an object of `type` are looked up the
// default way (`object.__getattribute__`; a `__getattr__` is asked only
// for names not found).
bool default_lookup(PyTypeObject *type);

class OwnOperation {
public:
    // `owner` defines `name` with a C++ function (method, static method or
    // class method).  Made before any change of the owner: a function-local
    // static made on first use, or at class creation.
    OwnOperation(nb::handle owner, const char *name);

    // True when `obj` takes the operation unchanged from the owner: its
    // class does and no attribute of the object shadows it.
    bool operator()(nb::handle obj) { return of_type(Py_TYPE(obj.ptr())) && instance_holds(obj.ptr(), name_) == 0; }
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
