// PortmastDriver: the parts of the device access interface that the interface
// implements itself: reading and decoding direct parameter page 1, the names
// of the identification parameters and the truth of a pin value.  The access
// operations proper (read, write, process data, pin I/O, multi-data) stay
// declared for the master families.
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::master_core {

using namespace velkor::host;

namespace {

nb::object read_page1(nb::handle self, nb::handle port, nb::handle iodd, nb::handle noneIfException,
                      nb::handle noLock) {
    nb::object data;
    try {
        nb::object stat = self.attr(ID("_getStat"))(port);
        data = self.attr(ID("read"))(port, 0, 0, stat, iodd, noLock);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!truthy(noneIfException))
            raise(velkor::toolkin::types().DriverException,
                  percent_format(nb::str("Device not found: %s"), nb::make_tuple(to_str(e.value()))));
        data = nb::none();
    }
    if (data.is_none()) return nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none());
    return types().Portdev.attr(ID("parseDirectParameterPage"))(data);
}

// Identification parameters 16 to 24 have fixed names; other indexes are
// named by their variable description, or by number.
nb::object get_ident_name(nb::handle index, nb::handle var) {
    nb::int_ first(16), last(24);
    if (!less(index, first) && !less(last, index)) {
        nb::object names = get_attr(types().PortmastDriver, ID("_identNames"));
        return names[check(PyNumber_Subtract(index.ptr(), first.ptr()))];
    }
    if (truthy(var)) return var[nb::str("name")];
    return percent_format(nb::str("Index %s"), nb::make_tuple(index));
}

// A pin value that arrives as bytes is the big-endian number they spell.
bool get_bool_value(nb::handle val) {
    const char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(val.ptr())) {
        data = PyBytes_AS_STRING(val.ptr());
        size = PyBytes_GET_SIZE(val.ptr());
    } else if (PyByteArray_Check(val.ptr())) {
        data = PyByteArray_AS_STRING(val.ptr());
        size = PyByteArray_GET_SIZE(val.ptr());
    } else {
        return truthy(val);
    }
    for (Py_ssize_t i = 0; i < size; ++i)
        if (data[i] != 0) return true;
    return false;
}

}  // namespace

void fill_access(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("readPage1", &read_page1, nb::arg("port"), nb::arg("iodd") = none,
          nb::arg("noneIfException") = false, nb::arg("noLock") = false);
    c.def_static("getIdentName", &get_ident_name, nb::arg("index"), nb::arg("var") = none);
    c.def_static("getBoolValue", &get_bool_value, nb::arg("val"));
    // The one class-level abstract operation that raises the host's own
    // not-implemented error.
    c.def_static("multiDataCapabilities", []() { raise(PyExc_NotImplementedError); });
}

}  // namespace velkor::framework::master_core
