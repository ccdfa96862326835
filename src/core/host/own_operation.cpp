/*
 * Tells whether a class still uses an operation implemented in C++, so that a caller can know that
 * neither a subclass nor an instance replaces it. The constructor records the owner's entry,
 * of_type compares it with what a class resolves to, and instance_holds answers for a single
 * object's dictionary. bound_self makes the matching test on a bound method. Lookup errors are
 * cleared and reported as a negative or unknown answer instead of being raised.
 */
#include "host/own_operation.hpp"

#include <cstring>

namespace velkor::host {

namespace {

bool is_cpp_function(PyObject *f) {
    if (PyObject_TypeCheck(f, &PyStaticMethod_Type) || PyObject_TypeCheck(f, &PyClassMethod_Type)) {
        PyObject *inner = PyObject_GetAttrString(f, "__func__");
        if (!inner) {
            PyErr_Clear();
            return false;
        }
        // Unwraps one layer per call, so a classmethod around a staticmethod is followed down to
        // the function inside.
        bool cpp = is_cpp_function(inner);
        Py_DECREF(inner);
        return cpp;
    }
    const char *t = Py_TYPE(f)->tp_name;
    return std::strcmp(t, "nanobind.nb_func") == 0 || std::strcmp(t, "nanobind.nb_method") == 0;
}

PyObject *getattribute_name() {
    static PyObject *const name = PyUnicode_InternFromString("__getattribute__");
    return name;
}

}  // namespace

// Returns 1 when the instance dictionary has the name, 0 when it does not, and -1 when that cannot
// be told; no error is left set, so callers must treat -1 as its own case.
int instance_holds(PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return 0;
    // The host makes the dictionary now when it keeps the attributes without one.
    PyObject **slot = _PyObject_GetDictPtr(obj);
    if (!slot) {
        PyErr_Clear();
        return -1;
    }
    PyObject *dict = *slot;
    if (!dict) return 0;
    if (!PyDict_CheckExact(dict)) return -1;
    int r = PyDict_Contains(dict, name);
    if (r < 0) PyErr_Clear();
    return r;
}

// True when the class inherits object's __getattribute__; an override could answer the name with
// something other than the class entry.
bool default_lookup(PyTypeObject *type) {
    static PyObject *const generic = _PyType_Lookup(&PyBaseObject_Type, getattribute_name());
    return _PyType_Lookup(type, getattribute_name()) == generic;
}

OwnOperation::OwnOperation(nb::handle owner, const char *name) : name_(PyUnicode_InternFromString(name)) {
    // Reads the owner's own dictionary, not its bases, so an operation the owner merely inherits
    // leaves entry_ null.
    PyObject *dict = reinterpret_cast<PyTypeObject *>(owner.ptr())->tp_dict;
    PyObject *entry = dict ? PyDict_GetItemWithError(dict, name_) : nullptr;
    if (!entry && PyErr_Occurred()) PyErr_Clear();
    // An owner changed before this was made answers "not own" for ever.
    if (entry && is_cpp_function(entry)) {
        // The owned reference keeps the entry's address from being reused, which the pointer
        // comparisons in of_type and bound_self rely on.
        Py_INCREF(entry);
        entry_ = entry;
    }
}

bool OwnOperation::of_type(PyTypeObject *type) {
    if (!entry_) return false;
    // A cached answer counts only while the class still carries the same valid, nonzero version
    // tag; after a change to the class, the lookup below runs again.
    for (const Known &k : known_)
        if (k.type == type && k.tag != 0 && k.tag == type->tp_version_tag &&
            PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
            return k.own;
    // The look-up through the class's order gives the class a version tag;
    // the host clears it when the class or a base changes.
    bool own = _PyType_Lookup(type, name_) == entry_ && default_lookup(type);
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // The slots are filled in rotation, so the oldest answer is overwritten once all are used;
        // losing one costs only a new lookup.
        known_[next_] = Known{type, type->tp_version_tag, own};
        next_ = (next_ + 1) % known_.size();
    }
    return own;
}

// The result is a borrowed pointer, good only while the callable is alive; null means it is not
// this operation.
PyObject *OwnOperation::bound_self(nb::handle callable) const {
    if (!entry_ || std::strcmp(Py_TYPE(callable.ptr())->tp_name, "nanobind.nb_bound_method") != 0) return nullptr;
    static PyObject *const funcName = PyUnicode_InternFromString("__func__");
    static PyObject *const selfName = PyUnicode_InternFromString("__self__");
    PyObject *func = PyObject_GetAttr(callable.ptr(), funcName);
    if (!func) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(func);  // the bound method keeps it
    if (func != entry_) return nullptr;
    PyObject *self = PyObject_GetAttr(callable.ptr(), selfName);
    if (!self) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(self);  // likewise
    return self;
}

}  // namespace velkor::host
