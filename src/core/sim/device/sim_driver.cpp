// Sim: the device driver of a simulated IO-Link device.  It owns the
// device's SimCore, plugs the device into a port of a simulated master and
// out again (with the port events a device appearing or vanishing raises),
// opens and closes the connection through the registry, and forwards every
// device operation to its core behind the driver's communication checks.
#include <chrono>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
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
using fw::master_core::item;

namespace {

using Clock = std::chrono::steady_clock;

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }
nb::object port_of(nb::handle self) { return get_attr(self, ID("port")); }
bool core_flag(nb::handle self, nb::handle name) { return truthy(get_attr(core_of(self), name)); }

// Strings are joined as they are and other objects through their text form, so a port number can
// be passed directly: "port " and 2 give "port 2".
nb::object text_join(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle p : parts) out = concat(out, PyUnicode_Check(p.ptr()) ? nb::borrow(p) : nb::object(to_str(p)));
    return out;
}

// `op` is one of Python's comparison codes, such as Py_LT. The mode stands on the left, so Py_LT
// asks whether `mode` lies below the named member.
nb::object mode_cmp(nb::handle mode, const char *member, int op) {
    nb::object ref = get_attr(fw::types().Mode, nb::str(member));
    return nb::bool_(compare(mode, ref, op));
}

// Port event codes by the master's event-code mode.
enum class PortEvent { NoDevice, WrongVendor, WrongDevice };
// The master is asked at each call which set of codes it uses, so a change of that setting holds
// from the next event on. A wrong vendor, for instance, is 67 in one set and 0x1802 in the other.
long event_code(nb::handle masterCore, PortEvent e) {
    const bool tmg = truthy(masterCore.attr(ID("_useTmgEvents"))());
    switch (e) {
        case PortEvent::NoDevice: return tmg ? 16 : 0x1800;
        case PortEvent::WrongVendor: return tmg ? 67 : 0x1802;
        case PortEvent::WrongDevice: return tmg ? 68 : 0x1803;
    }
    return 0;
}

// The event is raised as an error at the master's port, and `mode` says whether that error has
// appeared or disappeared. Plugging in therefore reports NoDevice as disappeared, and unplugging
// reports it as appeared.
void record_event(nb::handle master, nb::handle port, PortEvent e, const char *mode) {
    nb::object mc = get_attr(master, ID("core"));
    master.attr(ID("triggerEvent"))(port, event_code(mc, e), get_attr(fw::types().EventType, ID("ERROR")),
                                    get_attr(fw::types().EventMode, nb::str(mode)));
}

// A description without a `_logger` logs nothing.
void log_info(nb::handle self, const char *fmt, nb::handle value) {
    nb::object logger = get_attr_opt(iodd_of(self), ID("_logger"));
    if (logger.is_valid()) tk::log(logger, tk::LogOp::info, fmt, value);
}

// ---- construction and plugging

// The device a description object already stands for in the simulation: its
// back-reference `_simdrv` when that is a device still valid and registered
// (at a master's port or among its base driver's unplugged devices); None
// otherwise.  A device made only to hold content is registered nowhere.
nb::object live_holder(nb::handle iodd) {
    nb::object prev = get_attr_opt(iodd, ID("_simdrv"));
    // A back-reference that is missing, or that points to something other than a Sim, holds
    // nothing.
    if (!prev.is_valid() || !is_instance(prev, types().Sim)) return nb::none();
    nb::object core = get_attr_opt(prev, ID("core"));
    if (!core.is_valid() || !truthy(get_attr(core, ID("_valid")))) return nb::none();
    // A plugged-in device is registered at its master's port, so the list of unplugged devices
    // need not be searched.
    if (truthy(get_attr(core, ID("_pluggedin")))) return prev;
    nb::object base = get_attr_opt(prev, ID("baseDrv"));
    if (!base.is_valid() || base.is_none()) return nb::none();
    nb::object unplugged = get_attr_opt(base, ID("_simUnassignedDeviceDrivers"));
    if (unplugged.is_valid() && contains(unplugged, prev)) return prev;
    return nb::none();
}

// A description object stands for one simulated device: the master and the
// front-end's own members of the object (identification, direct parameter
// page, BLOB transfer, data storage) reach the device through its
// back-references `_simdrv` and `_dev`, which a second device would take
// over.  So a description that a device of the simulation still holds is
// refused before anything is set up.
void check_description_free(nb::handle iodd) {
    nb::object holder = live_holder(iodd);
    if (holder.is_none()) return;
    nb::object master = get_attr(holder, ID("master"));
    // An unplugged device has no master to name, so the message has a second form for it. With a
    // master the text gives its address and the port, which tells the user which device to look
    // for.
    nb::object where = truthy(master) ? text_join({nb::str("the simulated device at master \""),
                                                   get_attr(master, ID("address")), nb::str("\" port "),
                                                   port_of(holder)})
                                      : nb::object(nb::str("an unplugged simulated device"));
    raise(tk::types().DriverException,
          text_join({nb::str("Device description already in use by "), where,
                     nb::str(": each simulated device needs a description object of its own.")}));
}

void sim_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd, nb::handle baseDrv,
              nb::handle content) {
    // Must stay first: a refusal here leaves both the description and the device that holds it
    // untouched, while the lines below already overwrite the back-references.
    check_description_free(iodd);
    // The core is made before the base class is initialised, and both get the same master, port
    // and description.
    nb::object core = types().SimCore(master, port, iodd, baseDrv, content);
    set_attr(self, ID("core"), core);
    set_attr(iodd, ID("_simdrv"), self);
    set_attr(iodd, ID("_dev"), core);
    nb::object base = truthy(baseDrv) ? nb::borrow(baseDrv) : nb::object(nb::none());
    get_attr(fw::types().Portdev, ID("__init__"))(self, master, port, iodd, base);
    // A device made to hold content stops here: it is neither registered as unplugged nor plugged
    // in, and `plugin` would refuse it.
    if (truthy(content)) return;
    // Registration has to come before plugging in, because `plugin` turns away a device it does
    // not find among the unplugged ones.
    get_attr(self, ID("baseDrv")).attr(ID("addUnpluggedSimDevice"))(self);
    // Called without arguments, `plugin` falls back on the device's own master and port. With no
    // port given the device stays unplugged until the caller plugs it in.
    if (!port.is_none()) self.attr(ID("plugin"))();
}

void plugin(nb::handle self, nb::handle address, nb::handle port) {
    nb::object core = core_of(self);
    check_valid(core);
    if (truthy(get_attr(core, ID("_pluggedin"))))
        raise_linquo(text_join({nb::str("Simulation device already plugged in: "),
                                get_attr(master_of(self), ID("address")), nb::str(" port "), port_of(self),
                                nb::str(". Unplug first.")}));
    nb::object base = get_attr(self, ID("baseDrv"));
    nb::object prev = master_of(self);
    // After an unplug the device may have no master of its own, so the one saved in `_masterBak`
    // stands in, provided it is still valid.
    if (!truthy(prev)) {
        nb::object bak = get_attr(core, ID("_masterBak"));
        prev = (!bak.is_none() && truthy(bak.attr(ID("isValid"))())) ? bak : nb::object(nb::none());
    }
    nb::object target;
    // The address may be a master driver, which is taken as it is, an empty value, which means the
    // previous master, or an address that the base driver resolves.
    if (is_instance(address, master_class("SimMasterDriver"))) {
        target = nb::borrow(address);
    } else if (!truthy(address)) {
        if (truthy(prev)) {
            target = prev;
        } else {
            nb::object all = base.attr(ID("getSimMasterDrivers"))();
            // Without an address or a previous master the choice is clear just when exactly one
            // master exists; with none or several the call is refused.
            if (nb::len(all) != 1) raise_linquo(nb::str("Only one simulation master allowed without specifying address."));
            target = item(all, 0);
        }
    } else {
        target = base.attr(ID("getSimMasterDrivers"))(address);
    }
    nb::object p;
    // A given port wins. A device without a port, or one moving to a master with another address,
    // asks the target for a new one. Otherwise it goes back to its old port: a device last at port
    // 2 of a master returns to port 2 there, but gets a new port at a different master.
    if (!port.is_none()) {
        p = nb::borrow(port);
    } else if (port_of(self).is_none() ||
               (truthy(prev) && !equal(get_attr(prev, ID("address")), get_attr(target, ID("address"))))) {
        p = target.attr(ID("getSimNewPort"))();
    } else {
        p = port_of(self);
    }
    // The options are read again at each plug-in, so a change to the description's `driverOptions`
    // takes effect the next time. Both are negative switches: setting "noDefaults" turns
    // `readDefaultIfEmpty` off, and leaving it out turns that on.
    nb::object opts = get_attr(fw::types().IoddBaseDriver, ID("getDriverOptions"))(
        get_attr(iodd_of(self), ID("driverOptions")), "Sim");
    set_attr(core, ID("readDefaultIfEmpty"), nb::bool_(!truthy(dict_get(opts, nb::str("noDefaults")))));
    set_attr(core, ID("readZeroIfEmpty"), nb::bool_(!truthy(dict_get(opts, nb::str("noZeroInit")))));

    // A content-only device is registered nowhere: refuse it before the
    // master's port is taken.
    if (!contains(get_attr(base, ID("_simUnassignedDeviceDrivers")), self))
        raise_driver("Simulation device not found");
    // The master takes the device before the base driver forgets it as unplugged. If the master
    // refuses by raising, the device is still registered as unplugged and can be plugged in
    // elsewhere.
    target.attr(ID("addSimDevice"))(self, p);
    base.attr(ID("_deleteUnpluggedSimDevice"))(self);
    // the statistics of a device are those of the port it is plugged into
    nb::object store = get_attr(fw::types().IoddBaseDriver, ID("globalStat"));
    // The driver and its core each ask for their own statistics. With no global store both keep
    // the ones they had.
    if (!store.is_none()) {
        set_attr(self, ID("stat"), store.attr(ID("getDevStatistics"))(self));
        set_attr(core, ID("stat"), store.attr(ID("getDevStatistics"))(core));
    }

    nb::object mc = get_attr(target, ID("core"));
    nb::object at = port_of(self);
    nb::object mode = get_attr(mc, ID("_cfgPortMode"))[at];
    // A port that is already active takes over the lengths of this device; the configuration of an
    // inactive port is left alone.
    if (truthy(mode.attr(ID("activated"))())) {
        get_attr(mc, ID("_cfgPdInBytes"))[at] = get_attr(core, ID("pdInByteLength"));
        get_attr(mc, ID("_cfgPdOutBytes"))[at] = get_attr(core, ID("pdOutByteLength"));
    }
    log_info(self, "Attached simulation device to master \"%s\".", get_attr(target, ID("address")));
    // Set after registration has succeeded, so a failed plug-in does not leave the device marked
    // as plugged in. The saved master is dropped because the device has a current one again.
    set_attr(core, ID("_pluggedin"), Py_True);
    set_attr(core, ID("_masterBak"), Py_None);
    nb::object outLen = get_attr(core, ID("pdOutByteLength"));
    // Making a bytearray from a number gives that many zero bytes, so a length of 2 starts the
    // output as 00 00. Output left at the port by an earlier device is replaced. A device without
    // output leaves the entry as it is.
    if (truthy(outLen))
        get_attr(mc, ID("pdOut"))[get_attr(core, ID("port"))] = check(PyByteArray_FromObject(outLen.ptr()));

    // Below PREOPERATE the port raises no device events, so plugging in stays silent.
    if (truthy(mode_cmp(mode, "PREOPERATE", Py_LT))) return;
    nb::object insp = get_attr(mc, ID("_cfgInspLevel"))[at];
    // Identity is checked just when an inspection level is set and the port is in an IO-Link mode.
    // The vendor comes first, and the first mismatch is the one event raised: a device wrong in
    // both is reported as a wrong vendor.
    if (truthy(insp) && as_int64(self.attr(ID("_hasIolink"))()) > 0) {
        if (!equal(get_attr(mc, ID("_cfgVid"))[at], get_attr(core, ID("vendorId"))))
            return record_event(target, at, PortEvent::WrongVendor, "APPEARED");
        if (!equal(get_attr(mc, ID("_cfgDid"))[at], get_attr(core, ID("deviceId"))))
            return record_event(target, at, PortEvent::WrongDevice, "APPEARED");
    }
    // Reached when the device is accepted or not inspected; the port's missing-device error is
    // then reported as gone.
    record_event(target, at, PortEvent::NoDevice, "DISAPPEARED");
}

void unplug(nb::handle self, nb::handle force) {
    nb::object core = core_of(self);
    if (!truthy(get_attr(core, ID("_pluggedin")))) raise_linquo(nb::str("Simulation device already unplugged"));
    // Runs before anything is changed, so if it raises, the device stays plugged in and registered
    // as before.
    core.attr(ID("_checkActiveConnection"))(force);
    // Taken before the device is detached, since the log line, the saved master and the event
    // below still need them.
    nb::object port = port_of(self), master = master_of(self);
    // Mirrors `plugin`: the device is listed as unplugged before the master lets go of it, so it
    // is registered in one place or the other throughout and its description stays reserved.
    get_attr(self, ID("baseDrv")).attr(ID("addUnpluggedSimDevice"))(self);
    get_attr(master, ID("core")).attr(ID("_unplugSimDevice"))(self);
    log_info(self, "Detached simulation device from master \"%s\".", get_attr(master, ID("address")));
    set_attr(core, ID("_pluggedin"), Py_False);
    // Lets a later `plugin` without an address return to this master, and lets `disconnect` find
    // the address to unregister after the device is gone.
    set_attr(core, ID("_masterBak"), master);
    // The loss is reported just for a connected device whose port is at PREOPERATE or above. The
    // saved `port` and `master` are used, not the device's own attributes.
    if (truthy(get_attr(core, ID("_connected")))) {
        nb::object mode = get_attr(get_attr(master, ID("core")), ID("_cfgPortMode"))[port];
        if (truthy(mode_cmp(mode, "PREOPERATE", Py_GE))) record_event(master, port, PortEvent::NoDevice, "APPEARED");
    }
}

// ---- connection and checks

nb::object registry() { return fw::master_core::registry(); }

void disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object core = core_of(self);
    // Disconnecting twice does nothing the second time, so `connect` can call this for its
    // clean-up and a caller may still do so afterwards.
    if (!truthy(get_attr(core, ID("_connected")))) return;
    nb::object master = master_of(self);
    // An unplugged device has no master whose port could be reset, so this step is skipped for it.
    if (truthy(master)) master.attr(ID("_disconnectDefault"))(port_of(self), options, false, iodd);
    set_attr(core, ID("_connected"), Py_False);
    nb::object address = nb::none();
    // A device unplugged while connected is still in the registry under its old master, so the
    // address then comes from `_masterBak`. Without this the port would stay taken.
    if (truthy(master)) {
        address = get_attr(master, ID("address"));
    } else {
        nb::object bak = get_attr(core, ID("_masterBak"));
        if (!bak.is_none()) address = get_attr(bak, ID("address"));
    }
    if (truthy(address)) fw::master_core::unregister_port(address, port_of(self), self, nb::bool_(false));
    set_attr(self, ID("_connectediodd"), Py_None);
}

nb::object connect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object core = core_of(self);
    check_valid(core);
    if (!truthy(get_attr(core, ID("_pluggedin")))) raise(tk::types().SimNotPluggedinException);
    const auto t0 = Clock::now();
    nb::object master = master_of(self);
    // The port is claimed first. If the registry refuses by raising, the connected flag has not
    // been set and there is nothing to undo.
    fw::master_core::register_port(get_attr(master, ID("address")), port_of(self), self);
    // Set before the port is configured and the page is read, because `disconnect` returns at once
    // without it and could not clean up after a failure below.
    set_attr(core, ID("_connected"), Py_True);
    set_attr(self, ID("_connectediodd"), iodd);
    // Clears the identification kept on the driver, so that none is carried over from an earlier
    // connection.
    set_attr(self, ID("_devIdent"), Py_None);
    try {
        nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
        // With no options the ports are activated and the mode is "operate". The mode text is
        // converted even if activation is off, so a bad one can fail in both cases.
        nb::object activate = opts.attr(ID("get"))("activatePorts", "on");
        nb::object mode = get_attr(fw::types().Mode, ID("fromStr"))(opts.attr(ID("get"))("portMode", "operate"));
        // Just the exact text "off" leaves the port configuration alone. A value that is not a
        // string, such as False, does not match and the port is configured.
        if (!eq_text(activate, "off"))
            master.attr(ID("setPortConfig"))(port_of(self), mode, nb::none(), get_attr(self, ID("pdInByteLength")),
                                             get_attr(self, ID("pdOutByteLength")));
        // A device whose page cannot be read is not left connected: the
        // caller may retry once the cause is gone.
        if (truthy(master.attr(ID("pluggedin"))())) self.attr(ID("_connectReadPage1"))();
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit are not derived from Exception and pass straight
        // through, with no disconnect. Other Python errors undo the connection and are then raised
        // again for the caller.
        if (!e.matches(PyExc_Exception)) throw;
        self.attr(ID("disconnect"))(options);
        throw;
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    {
        // Just successful connects reach this point, so failed ones do not enter the statistics.
        // The lock is the one that `add_receive_duration` also takes.
        fw::master_core::HeldLock held(get_attr(get_attr(self, ID("baseDrv")), ID("_threadLock")));
        get_attr(get_attr(self, ID("stat")), ID("drvConnectDuration")).attr(ID("add"))(dt);
    }
    return nb::bool_(true);
}

// Tells two failures apart: a driver that is not connected, and one that is connected but whose
// master cannot be reached. A connected device without a master passes just when `unpluggedDevOk`
// is set, which the process data calls use.
void check_master_comm(nb::handle self, bool unpluggedDevOk) {
    if (!core_flag(self, ID("_connected"))) raise(tk::types().NotConnectedException);
    nb::object master = master_of(self);
    if (truthy(master)) {
        if (!truthy(master.attr(ID("pluggedin"))())) raise(tk::types().CommunicationFailedError);
    } else if (!unpluggedDevOk) {
        raise(tk::types().CommunicationFailedError);
    }
}

// Reads the port's entry in the master core; `check_comm` takes a value above 0 as IO-Link. The
// device must have a master here.
nb::object has_iolink_port(nb::handle self) {
    return get_attr(get_attr(master_of(self), ID("core")), ID("_iolMode"))[port_of(self)];
}

void check_comm(nb::handle self, bool checkIol) {
    // Passing false means that a master is present once this returns, which the IO-Link test below
    // relies on.
    check_master_comm(self, false);
    if (!core_flag(self, ID("_pluggedin"))) raise(tk::types().CommunicationFailedError);
    // Asked for by `read` and `write`. Process data and status calls leave it out, so they also
    // work at a port that is not in IO-Link mode.
    if (checkIol && as_int64(has_iolink_port(self)) <= 0) raise_iolink(nb::int_(1), iodd_of(self));
}

// A device that is not connected or not plugged in gives None, while an unreachable master raises.
// Callers have to expect both.
nb::object master_info(nb::handle self) {
    if (!core_flag(self, ID("_connected")) || !core_flag(self, ID("_pluggedin"))) return nb::none();
    if (!truthy(master_of(self).attr(ID("pluggedin"))())) raise(tk::types().CommunicationFailedError);
    return core_of(self).attr(ID("getMasterInfo"))();
}

nb::object device_info(nb::handle self, nb::handle identIndexes, nb::handle data) {
    // Follows the same rule as `master_info`: None for a missing device, an error for a missing
    // master.
    if (!core_flag(self, ID("_connected")) || !core_flag(self, ID("_pluggedin"))) return nb::none();
    if (!truthy(master_of(self).attr(ID("pluggedin"))())) raise(tk::types().CommunicationFailedError);
    return core_of(self).attr(ID("getDeviceInfo"))(identIndexes, data);
}

// ---- forwarding

nb::handle intern(const char *name) { return nb::handle(PyUnicode_InternFromString(name)); }

// The name is interned once, when the class is filled, and its reference is kept for good, so the
// lambda can hold a plain handle. The method is looked up on the core at each call. No
// communication check is made, so these also work on a device that is not connected.
auto fwd0(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self) { return core_of(self).attr(id)(); };
}
auto fwd1(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self, nb::handle a) { return core_of(self).attr(id)(a); };
}
auto fwd2(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self, nb::handle a, nb::handle b) { return core_of(self).attr(id)(a, b); };
}
// After _checkComm(checkIol=False).
auto comm0(const char *name) {
    nb::handle id = intern(name);
    // The check comes at each call and before the forward, so the core is not reached while the
    // device is disconnected or unplugged.
    return [id](nb::handle self) {
        check_comm(self, false);
        return core_of(self).attr(id)();
    };
}

// Making a bytearray from the number 1 gives one byte of value zero, not a byte of value 1.
nb::object zero_byte() { return check(PyByteArray_FromObject(nb::int_(1).ptr())); }

}  // namespace

void fill_sim_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    // The range must already be in `types()` when this runs, since the defaults below are bound at
    // definition.
    nb::handle indexes = types().identIndexes;
    c.def("__init__", &sim_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"), nb::arg("baseDrv") = none,
          nb::arg("content") = false);
    c.def("isValid", fwd0("isValid"));
    c.def("pluggedin", fwd0("pluggedin"));
    c.def("plugin", &plugin, nb::arg("address") = none, nb::arg("port") = none,
          "Plug in simulation device into master.");
    c.def("unplug", &unplug, nb::arg("force") = false);
    c.def("disconnect", &disconnect, nb::arg("options") = none, nb::arg("iodd") = none, "Disconnect from master.");
    c.def("connect", &connect, nb::arg("options") = none, nb::arg("iodd") = none, "Connect to master.");
    c.def("connected", fwd0("connected"));
    c.def("setBlockParamWriteCheckDataCallback", fwd1("setBlockParamWriteCheckDataCallback"), nb::arg("callback"));
    // Written out because the forwarding helpers take two arguments at most.
    c.def("setWriteCallback",
          [](nb::handle self, nb::handle i, nb::handle s, nb::handle cb) {
              return core_of(self).attr(ID("setWriteCallback"))(i, s, cb);
          },
          nb::arg("index"), nb::arg("subIdx"), nb::arg("callback"));
    c.def("setReadProcessData", fwd2("setReadProcessData"), nb::arg("pdIn"), nb::arg("invalid") = false);
    c.def("setReadDigitalInput", fwd1("setReadDigitalInput"), nb::arg("value"));
    c.def("setReadSioInput", fwd1("setReadSioInput"), nb::arg("value"));
    c.def("setBlobRead", fwd2("setBlobRead"), nb::arg("bid"), nb::arg("data"));
    c.def("setChunkDuration", fwd1("setChunkDuration"), nb::arg("duration"));
    c.def("getBlobWritten", fwd1("getBlobWritten"), nb::arg("bid"));
    c.def("triggerEvent",
          [](nb::handle self, nb::handle e, nb::handle t, nb::handle m, nb::handle s, nb::handle d) {
              return core_of(self).attr(ID("triggerEvent"))(e, t, m, s, d);
          },
          nb::arg("event"), nb::arg("evtype"), nb::arg("mode"), nb::arg("source"), nb::arg("delay") = 0);
    c.def("isSimDevice", fwd0("isSimDevice"));
    c.def("matchIdentifier", fwd2("matchIdentifier"), nb::arg("text"), nb::arg("identIndexes") = nb::borrow(indexes));
    c.def("checkValid", fwd0("checkValid"));
    c.def("getDeviceInfo", &device_info, nb::arg("identIndexes") = nb::borrow(indexes), nb::arg("data") = none);
    c.def("getMasterInfo", &master_info);
    // This form raises when the device is not connected or has no master. `plugin` uses
    // `_hasIolink` instead, as the device need not be connected at that point.
    c.def("hasIolink",
          [](nb::handle self, nb::handle diag) {
              check_master_comm(self, false);
              return self.attr(ID("_hasIolink"))(diag);
          },
          nb::arg("diag") = false);
    // `diag` is accepted so both forms take the same arguments, but it has no influence on the
    // result.
    c.def("_hasIolink", [](nb::handle self, nb::handle) { return has_iolink_port(self); }, nb::arg("diag") = false);
    c.def("read",
          [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle check, nb::handle data) {
              check_comm(self, true);
              return core_of(self).attr(ID("read"))(index, subIdx, check, data);
          },
          nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = true, nb::arg("data") = none);
    c.def("write",
          [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle a, nb::handle v) {
              check_comm(self, true);
              return core_of(self).attr(ID("write"))(index, subIdx, data, a, v);
          },
          nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("simAccessRightsCheck") = true,
          nb::arg("simWriteValueCheck") = true, "Write data to (index, sub index).");
    // A connected device that has been unplugged gives a single zero byte instead of an error, so
    // a caller polling its inputs is not stopped. The core and its read cursor are not touched
    // then.
    c.def("readProcessData", [](nb::handle self) -> nb::object {
        check_master_comm(self, true);
        if (!truthy(master_of(self))) return zero_byte();
        return core_of(self).attr(ID("readProcessData"))();
    });
    // While the device is unplugged the data is dropped unchecked and 0 is returned, the same
    // result as for a successful write.
    c.def("writeProcessData",
          [](nb::handle self, nb::handle pdOut) -> nb::object {
              check_master_comm(self, true);
              if (!truthy(master_of(self))) return nb::int_(0);
              return core_of(self).attr(ID("writeProcessData"))(pdOut);
          },
          nb::arg("pdOut"));
    // Stricter than the separate read and write: an unplugged device raises here instead of giving
    // a zero byte.
    c.def("transferProcessData",
          [](nb::handle self, nb::handle pdOut) {
              check_comm(self, false);
              return core_of(self).attr(ID("transferProcessData"))(pdOut);
          },
          nb::arg("pdOut"));
    c.def("getWriteProcessData", [](nb::handle self) -> nb::object {
        check_master_comm(self, true);
        if (!truthy(master_of(self))) return zero_byte();
        return core_of(self).attr(ID("getWriteProcessData"))();
    });
    // The core's result is dropped, so Python callers get None.
    c.def("setWriteProcessDataValid",
          [](nb::handle self, nb::handle v) {
              check_comm(self, false);
              core_of(self).attr(ID("setWriteProcessDataValid"))(v);
          },
          nb::arg("pdValid"));
    c.def("getStatusEventAvailable", comm0("getStatusEventAvailable"));
    c.def("getStatusPdInvalid", comm0("getStatusPdInvalid"));
    // Accepts the timeout and does nothing with it, so callers can treat this driver like others.
    c.def("_updateTimeout", [](nb::handle, nb::handle) {}, nb::arg("minTimeout"));
    c.def("_checkMasterComm", [](nb::handle self, nb::handle ok) { check_master_comm(self, truthy(ok)); },
          nb::arg("unpluggedDevOk") = false);
    c.def("_checkComm", [](nb::handle self, nb::handle iol) { check_comm(self, truthy(iol)); },
          nb::arg("checkIol") = false);
    // The text is built from the core's state, under the name "SimDriver" to tell it from the
    // core's own rendering.
    c.def("__repr__", [](nb::handle self) { return render_device(core_of(self), nb::str("SimDriver")); },
          "Returns the object data in JSON format");
}

}  // namespace velkor::sim::device
