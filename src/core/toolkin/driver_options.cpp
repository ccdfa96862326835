// DriverOptions: the option sets of every driver family, a dictionary of
// dictionaries keyed by "general" and the families' driver names.
//
// The class adds a name discipline to the host's dict: names that go through
// its own operations are matched without regard to case, with "_" standing
// for "-", and stored under their canonical form; option sets must be
// dictionaries.  Every other dict operation is inherited unchanged and works
// with exact keys.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

nb::object deep_copy(nb::handle obj) {
    return nb::borrow(host_class("copy", "deepcopy"))(obj);
}

nb::object driver_names(nb::handle self) { return get_attr(self, ID("_driverNames")); }

// The entries live in the dict itself, read with the dict's own operations
// (its item access is overridden): a method taken from the class and called
// on anything else is refused as the host refuses dict's own methods.
void require_dict(nb::handle self, const char *method) {
    if (PyDict_Check(self.ptr())) return;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for 'dict' objects doesn't apply to a '%.200s' object", method,
                 Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
}

// The canonical name of `key`: canonical names pass unchanged.
nb::object canonical(nb::handle self, nb::handle key) {
    if (contains(driver_names(self), key)) return nb::borrow(key);
    return self.attr(ID("_getName"))(key);
}

void options_init(nb::handle self, nb::handle driverList, nb::args options) {
    nb::list names;
    names.append(nb::str("general"));
    for (nb::handle drv : nb::iter(driverList)) names.append(drv.attr(ID("driverName"))());
    nb::list lower;
    for (nb::handle name : names) lower.append(name.attr(ID("lower"))());
    set_attr(self, ID("_driverNames"), nb::tuple(names));
    set_attr(self, ID("_lowerNames"), nb::tuple(lower));
    nb::getattr(host_class("builtins", "dict"), "__init__")(self);
    if (nb::len(options) > 0) {
        // _setOptions takes one option dictionary; more is the host's TypeError.
        nb::object set = self.attr(ID("_setOptions"));
        PyObject *r = velkor::host::host_call([&] { return PyObject_Call(set.ptr(), options.ptr(), nullptr); });
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    set_attr(self, ID("_default"), self.attr(ID("copy"))());
}

// The host's deep copy: the fields (names, snapshot) first, then a deep copy
// of every entry stored through __setitem__.
nb::object options_copy(nb::handle self) { return deep_copy(self); }

// The stored dictionaries are copies of the snapshot's, so later changes
// never reach the snapshot.
void options_reset(nb::handle self) {
    self.attr(ID("_setOptions"))(deep_copy(get_attr(self, ID("_default"))));
}

nb::object get_valid_names(nb::handle self) { return driver_names(self); }

void check_options(nb::handle options) {
    if (!PyDict_Check(options.ptr()))
        raise(PyExc_TypeError, "Invalid type. Driver options have to be dictionaries");
}

// Every check runs before anything changes; names before option types.
void set_options(nb::handle self, nb::handle value) {
    nb::object check = self.attr(ID("_checkOptions"));
    check(value);
    nb::list keys(value), sets(value.attr(ID("values"))());
    nb::object get_name = self.attr(ID("_getName"));
    nb::list names;
    for (nb::handle key : keys) names.append(get_name(key));
    for (nb::handle options : sets) check(options);
    self.attr(ID("clear"))();
    for (size_t i = 0, n = nb::len(names); i < n; ++i)
        checked(PyObject_SetItem(self.ptr(), item_at(names, Py_ssize_t(i)).ptr(), item_at(sets, Py_ssize_t(i)).ptr()));
}

nb::object get_name(nb::handle self, nb::handle name) {
    nb::object lower = get_attr(self, ID("_lowerNames"));
    nb::object lname = name.attr(ID("lower"))();
    if (!contains(lower, lname)) {
        lname = lname.attr(ID("replace"))("_", "-");
        if (!contains(lower, lname)) {
            nb::object text = percent_format(nb::str("Invalid driver options name: '%s'. Valid names are: %s"),
                                             nb::make_tuple(to_str(name), to_str(driver_names(self))));
            raise(PyExc_ValueError, text);
        }
    }
    nb::object index = lower.attr(ID("index"))(lname);
    return driver_names(self)[index];
}

// A valid name without an entry gets a new empty dictionary, stored and
// returned, so that changing the result in place changes the options.
nb::object options_getitem(nb::handle self, nb::handle key) {
    require_dict(self, "__getitem__");
    nb::object name = canonical(self, key);
    int present = PyDict_Contains(self.ptr(), name.ptr());
    if (present < 0) throw nb::python_error();
    if (!present && PyObject_SetItem(self.ptr(), name.ptr(), nb::dict().ptr()) != 0)
        throw nb::python_error();
    PyObject *found = PyDict_GetItemWithError(self.ptr(), name.ptr());
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(found);
}

void options_setitem(nb::handle self, nb::handle key, nb::handle value) {
    require_dict(self, "__setitem__");
    nb::object name = canonical(self, key);
    self.attr(ID("_checkOptions"))(value);
    if (PyDict_SetItem(self.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

void define_driver_options(nb::module_ &m) {
    ClassBuilder c(m, "DriverOptions", {host_class("builtins", "dict")},
                   "Driver options: a dictionary of option dictionaries keyed by \"general\" and by "
                   "driver name. Names are matched without regard to case, with \"_\" accepted for "
                   "\"-\". Use copy() to take a backup copy of the options.");
    c.def("__init__", &options_init, nb::arg("driverList").none(), nb::arg("options"));
    c.def("copy", &options_copy, "Return a deep copy of the options (a backup copy).");
    c.def("reset", &options_reset,
          "Restore the options given at construction. Call the front-end's option update "
          "afterwards to bring them into the active drivers.");
    c.def("getValidNames", &get_valid_names, "Return the valid driver names.");
    c.def_static("_checkOptions", &check_options, nb::arg("options").none());
    c.def("_setOptions", &set_options, nb::arg("value").none());
    c.def("_getName", &get_name, nb::arg("name").none());
    c.def("__getitem__", &options_getitem, nb::arg("key").none());
    c.def("__setitem__", &options_setitem, nb::arg("key").none(), nb::arg("value").none());
    types().DriverOptions = c.type().release();
}

}  // namespace velkor::toolkin
