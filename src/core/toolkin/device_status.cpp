// DeviceStatus: the live connection status of one device, asked of its
// front-end handle and drivers at every read.
#include "host/classes.hpp"
#include "host/format.hpp"
#include "toolkin/records.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin::records {

using namespace velkor::host;

namespace {

nb::object handle_of(nb::handle self) { return get_attr(self, ID("_iodd")); }

void status_init(nb::handle self, nb::handle iodd) { set_attr(self, ID("_iodd"), iodd); }

nb::object connected(nb::handle self) { return get_attr(handle_of(self), ID("connected")); }

// Every answer but `connected` needs a connected device; otherwise it is the
// class's "not connected" text and nothing else is asked.
template <nb::object (*Answer)(nb::handle self)>
nb::object when_connected(nb::handle self) {
    if (!truthy(get_attr(self, ID("connected")))) return get_attr(self, ID("_notConnText"));
    return Answer(self);
}

// The first true answer of the three checks, or the last answer as given.
nb::object lost(nb::handle self) {
    nb::object iodd = handle_of(self);
    nb::object answer = iodd.attr(ID("_checkLostDev"))();
    if (truthy(answer)) return answer;
    answer = iodd.attr(ID("_hasConnectionError"))();
    if (truthy(answer)) return answer;
    return iodd.attr(ID("_checkInspectionLevelWrongDev"))();
}

nb::object preoperate(nb::handle self) {
    nb::object state = handle_of(self).attr(ID("_hasIolink"))(nb::arg("diag") = true);
    PyObject *eq = PyObject_RichCompare(state.ptr(), nb::int_(1).ptr(), Py_EQ);
    if (!eq) throw nb::python_error();
    return nb::bool_(truthy(nb::steal(eq)));
}

nb::object wrong_device(nb::handle self) {
    nb::object iodd = handle_of(self);
    return get_attr(iodd, ID("_master")).attr(ID("isWrongDevice"))(iodd);
}

nb::object pd_valid(nb::handle self) {
    nb::object invalid = get_attr(handle_of(self), ID("_dev")).attr(ID("getStatusPdInvalid"))();
    return nb::bool_(!truthy(invalid));
}

nb::object connection_error(nb::handle self) {
    return handle_of(self).attr(ID("_hasConnectionError"))();
}

nb::str status_repr(nb::handle self) {
    // Masters that cannot tell show the reason in place of the answer.
    nb::handle unsupported = types().NotSupportedError;
    nb::object pd = value_or_error_text(unsupported, [&] { return get_attr(self, ID("pdValid")); });
    nb::object wrong =
        value_or_error_text(unsupported, [&] { return get_attr(self, ID("wrongDevice")); });
    nb::dict status;
    status["connected"] = get_attr(self, ID("connected"));
    status["lost"] = get_attr(self, ID("lost"));
    status["preoperate"] = get_attr(self, ID("preoperate"));
    status["wrongDevice"] = wrong;
    status["pdValid"] = pd;
    status["connectionError"] = get_attr(self, ID("connectionError"));
    return render_record(nb::str("DeviceStatus"), status);
}

}  // namespace

void define_device_status(nb::module_ &m) {
    ClassBuilder c(m, "DeviceStatus", {}, "Device connection status.");
    c.attr("_notConnText", nb::str("not connected"));
    c.def("__init__", &status_init, nb::arg("iodd"));
    c.def_property("connected", &connected, "Device is connected");
    c.def_property("lost", &when_connected<&lost>, "Device or master connection lost, or wrong device");
    c.def_property("preoperate", &when_connected<&preoperate>, "Device is in PREOPERATE");
    c.def_property("wrongDevice", &when_connected<&wrong_device>,
                   "Wrong device connected (inspection level compatible, vendor or device ID differs)");
    c.def_property("pdValid", &when_connected<&pd_valid>, "Process data is valid");
    c.def_property("connectionError", &when_connected<&connection_error>,
                   "Connection error to the master");
    c.def("__repr__", &status_repr);
    types().DeviceStatus = c.type().release();
}

}  // namespace velkor::toolkin::records
