/*
 * Renders host objects as text through the host's own formatting, handing each result's new
 * reference to nanobind and raising the pending Python error when a call returns null.
 */
#include "host/format.hpp"

#include "host/classes.hpp"
#include "host/thread_exit.hpp"

namespace velkor::host {

nb::object percent_format(nb::handle fmt, nb::handle args) {
    // A str subclass also takes the first branch, where its own __mod__ is not consulted; other
    // left operands, such as bytes, go through operator dispatch.
    PyObject *r = PyUnicode_Check(fmt.ptr()) ? PyUnicode_Format(fmt.ptr(), args.ptr())
                                              : PyNumber_Remainder(fmt.ptr(), args.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::str repr(nb::handle obj) {
    PyObject *r = PyObject_Repr(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str to_str(nb::handle obj) {
    PyObject *r = PyObject_Str(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str json_dumps(nb::handle obj) {
    // Built once and left on the heap, so no static destructor touches Python.
    static nb::object *kwargs = [] {
        nb::dict kw;
        kw["indent"] = 4;
        kw["ensure_ascii"] = false;
        return new nb::object(kw);
    }();
    nb::object dumps = nb::getattr(host_module("json"), "dumps");
    PyObject *args[] = {obj.ptr()};
    PyObject *r = host_call([&] { return PyObject_VectorcallDict(dumps.ptr(), args, 1, kwargs->ptr()); });
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

}  // namespace velkor::host
