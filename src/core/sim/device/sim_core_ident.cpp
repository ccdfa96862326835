// SimCore: identification (indexes 16 to 24), matching a pattern against
// it, and the JSON rendering of a simulated device.
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace tk = velkor::toolkin;
namespace fw = velkor::framework;

namespace {

// Collects a device's identification as a dict from name to value, and builds the pattern match
// and the JSON text on top of it. A device that is not a simulation device is probed at index 16
// first; if that gives a value, all indexes are read from it, otherwise they come from the
// description's _readEx. Indexes unknown to the description are left out, and a failed read is
// passed to the error handler and kept as None. If no read gives a non-empty value the whole
// result is None, which both users of the dict must expect.
nb::object get_device_info(nb::handle self, nb::handle identIndexes, nb::handle data) {
    nb::object indexes;
    if (is_iterable(identIndexes)) {
        indexes = nb::borrow(identIndexes);
    } else {
        nb::list one;
        one.append(identIndexes);
        indexes = one;
    }
    nb::object iodd = iodd_of(self);
    bool byDevice = false;
    if (!truthy(self.attr(ID("isSimDevice"))())) byDevice = !self.attr(ID("read"))(16).is_none();

    nb::dict result;
    bool found = false;
    nb::object logger = get_attr(iodd, ID("_logger"));
    nb::object identName = get_attr(fw::types().PortmastDriver, ID("getIdentName"));
    for (nb::handle index : indexes) {
        nb::object var = iodd.attr(ID("_getIndexVar"))(index);
        if (!truthy(var)) continue;
        nb::object name = identName(index, var);
        nb::object value = nb::none();
        try {
            if (byDevice) {
                tk::log(logger, tk::LogOp::rw, "reading index %s", index);
                value = self.attr(ID("read"))(index, nb::arg("data") = data);
            } else {
                value = iodd.attr(ID("_readEx"))(index, nb::arg("data") = data);
            }
            if (truthy(value)) found = true;
        } catch (nb::python_error &e) {
            nb::object err = nb::borrow(e.value());
            value = nb::none();
            get_attr(iodd, ID("_errorHandler")).attr(ID("handleError"))(err, 0);
        }
        result[name] = value;
    }
    if (!found) return nb::none();
    return result;
}

// Identification values are matched in their text form; failed reads (None)
// are skipped.
nb::object match_identifier(nb::handle self, nb::handle text, nb::handle identIndexes) {
    // Called through the attribute, so an overridden getDeviceInfo is respected. With no
    // information the answer is false before the pattern is even compiled.
    nb::object info = self.attr(ID("getDeviceInfo"))(identIndexes);
    if (info.is_none() || !truthy(info)) return nb::bool_(false);
    nb::object re = nb::borrow(host_module("re"));
    nb::object pattern = re.attr("compile")(text, re.attr("IGNORECASE"));
    for (nb::handle value : info.attr(ID("values"))()) {
        if (value.is_none()) continue;
        nb::object t = text_of_ident(value);
        if (!PyUnicode_Check(t.ptr())) t = to_str(t);
        // The pattern must cover the whole value, ignoring case: "sim" does not match "simNoIODD",
        // but "sim.*" does.
        if (!pattern.attr("fullmatch")(t).is_none()) return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object undef(nb::handle v) { return v.is_none() ? nb::object(nb::str("undefined")) : nb::borrow(v); }

// Identification bytes shown as text, so that the rendering is valid JSON.
nb::object renderable(nb::handle info) {
    // None, the result when nothing could be read, passes through unchanged and is later shown as
    // "undefined".
    if (!PyDict_Check(info.ptr())) return nb::borrow(info);
    nb::dict out;
    for (auto &[k, v] : items_of(info)) out[k] = text_of_ident(v);
    return out;
}

}  // namespace

nb::str render_device(nb::handle core, nb::handle name) {
    nb::dict top;
    // An invalid device is rendered without asking the driver or the master, whose calls might
    // fail.
    if (!truthy(get_attr(core, ID("_valid")))) {
        top[name] = "invalid";
        return json_dumps(top);
    }
    nb::object masterInfo, deviceInfo;
    try {
        masterInfo = core.attr(ID("getMasterInfo"))();
        deviceInfo = renderable(core.attr(ID("getDeviceInfo"))());
    } catch (nb::python_error &e) {
        // Ordinary errors become part of the output, so that printing a device does not raise
        // because of them. KeyboardInterrupt and SystemExit do not derive from Exception and are
        // passed on.
        if (!e.matches(PyExc_Exception)) throw;
        masterInfo = to_str(e.value());
        // One failure replaces both entries with the same message, even if the master information
        // had already been fetched.
        deviceInfo = masterInfo;
    }
    nb::object master = get_attr(core, ID("master"));
    nb::dict body;
    // An unplugged device has no master, so its address must not be looked up.
    body["address"] = truthy(master) ? get_attr(master, ID("address")) : nb::object(nb::str("undefined"));
    body["port"] = undef(get_attr(core, ID("port")));
    body["driverInfo"] = undef(get_attr(core, ID("baseDrv")).attr(ID("getDriverInfo"))());
    body["masterInfo"] = undef(masterInfo);
    body["mode"] = "Simulation";
    body["connected"] = get_attr(core, ID("_connected"));
    body["pluggedin"] = get_attr(core, ID("_pluggedin"));
    body["deviceInfo"] = undef(deviceInfo);
    top[name] = body;
    return json_dumps(top);
}

void fill_core_ident(ClassBuilder &c) {
    nb::object none = nb::none();
    // Read once, at registration, and used as the default of both methods below; types() must
    // therefore hold the list before this runs.
    nb::handle indexes = types().identIndexes;
    c.def("getDeviceInfo", &get_device_info, nb::arg("identIndexes") = nb::borrow(indexes),
          nb::arg("data") = none);
    c.def("matchIdentifier", &match_identifier, nb::arg("text"), nb::arg("identIndexes") = nb::borrow(indexes));
    c.def("_getInfo", [](nb::handle self, nb::handle name) { return render_device(self, name); }, nb::arg("name"));
    // Uses the same rendering as _getInfo, with a fixed name as the top-level key.
    c.def("__repr__", [](nb::handle self) { return render_device(self, nb::str("SimCore")); },
          "Returns the object data in JSON format");
}

}  // namespace velkor::sim::device
