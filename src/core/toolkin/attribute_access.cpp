// Attribute-style access to a device through its front-end handle:
// _IoddVarAccess (device variables) and _IoddSysAccess (system commands).
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/records.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin::records {

using namespace velkor::host;

namespace {

// Index 2 of the device: the system commands.
constexpr int kSystemCommandIndex = 2;

// The handle lives in the instance's own attributes, stored and read past
// the class's attribute operations: storing it must not reach the device,
// and reading it from an object without one must not recurse into
// __getattr__.
void keep_handle(nb::handle self, nb::handle linquo) {
    if (PyObject_GenericSetAttr(self.ptr(), ID("_linquo").ptr(), linquo.ptr()) != 0)
        throw nb::python_error();
}

nb::object handle_of(nb::handle self) {
    PyObject *r = PyObject_GenericGetAttr(self.ptr(), ID("_linquo").ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object var_dir(nb::handle self) {
    return handle_of(self).attr(ID("getVariableNames"))(nb::arg("sort") = true,
                                                         nb::arg("matlabNaming") = true);
}

nb::object var_read(nb::handle self, nb::handle name) {
    return handle_of(self).attr(ID("read"))(name);
}

void var_write(nb::handle self, nb::handle name, nb::handle value) {
    nb::object linquo = handle_of(self);
    nb::object result = linquo.attr(ID("write"))(name, value);
    PyObject *failed = PyObject_RichCompare(result.ptr(), nb::int_(0).ptr(), Py_NE);
    if (!failed) throw nb::python_error();
    if (!truthy(nb::steal(failed))) return;
    nb::object error = linquo.attr(ID("getError"))();
    raise(types().LinquoException,
          percent_format(nb::str("Error 0x%04X: %s"), nb::make_tuple(result, error)));
}

nb::object sys_dir(nb::handle self) {
    nb::object names = handle_of(self).attr(ID("getValueNames"))(kSystemCommandIndex,
                                                                 nb::arg("sort") = true);
    nb::list converted;
    for (nb::handle name : names) converted.append(convert_matlab_field_name(name));
    return converted;
}

// A callable that runs the command `name` on every call, documented with
// the command's value and text.
nb::object sys_command(nb::handle self, nb::handle name) {
    nb::object owner = nb::borrow(self), command = nb::borrow(name);
    nb::object run = host_function(
        [owner, command]() { return handle_of(owner).attr(ID("sysCmd"))(command); },
        nb::name("sysCmd"));
    nb::object callable = host_class("functools", "partial")(run);

    nb::object linquo = handle_of(self);
    nb::object value = linquo.attr(ID("getValue"))(kSystemCommandIndex, name);
    nb::object text = linquo.attr(ID("getValue"))(kSystemCommandIndex, value);
    set_attr(callable, ID("__doc__"),
             percent_format(nb::str("System command %d (0x%X) : %s"),
                            nb::make_tuple(value, value, text)));
    return callable;
}

void sys_refuse(nb::handle, nb::handle, nb::handle) {
    raise(types().LinquoException, "Set attribute for system command accessor not allowed");
}

}  // namespace

void define_attribute_access(nb::module_ &m) {
    ClassBuilder v(m, "_IoddVarAccess", {}, "Variable access helper class.");
    v.def("__init__", &keep_handle, nb::arg("linquo"), "Constructor.");
    v.def("__dir__", &var_dir);
    v.def("__getattr__", &var_read, nb::arg("name"), "Read variable.");
    v.def("__setattr__", &var_write, nb::arg("name"), nb::arg("value"),
          "Write variable.\n\nRaises:\n    LinquoException: when the device refuses the value.");
    types()._IoddVarAccess = v.type().release();

    ClassBuilder s(m, "_IoddSysAccess", {(PyObject *) &PyBaseObject_Type},
                   "System command access helper class.");
    s.def("__init__", &keep_handle, nb::arg("linquo"), "Constructor.");
    s.def("__dir__", &sys_dir);
    s.def("__getattr__", &sys_command, nb::arg("name"));
    s.def("__setattr__", &sys_refuse, nb::arg("name"), nb::arg("value"));
    types()._IoddSysAccess = s.type().release();
}

}  // namespace velkor::toolkin::records
