// SimMasterDriver: the simulated master behind the master-driver interface.
// Construction with its core and port count, connection, the communication
// guard and the delegates to the core, port configuration, and the simulated
// devices attached at its ports.
#include <cxxabi.h>
#include <algorithm>
#include <utility>

#include "framework/driver/declarations.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/host_lock.hpp"
#include "host/ops.hpp"
#include "sim/master_internal.hpp"

namespace velkor::sim {

namespace {

// Reads the attribute afresh on each call, so code that puts another core into `core` is followed
// from the next call on.
nb::object core_of(nb::handle self) { return get_attr(self, ID("core")); }

// The communication guard: MasterNotConnectedException while not connected,
// CommunicationFailedError while connected and unplugged.
nb::object check_comm(nb::handle self) {
    // The two flags live on different objects: `_connected` is read from the driver, `_pluggedin`
    // from the core. The order decides the exception, so a master that is both disconnected and
    // unplugged reports MasterNotConnectedException.
    if (!truthy(get_attr(self, ID("_connected")))) raise(tk().MasterNotConnectedException);
    nb::object core = core_of(self);
    if (!truthy(get_attr(core, ID("_pluggedin")))) raise(tk().CommunicationFailedError);
    return core;
}

// After the guard there are two ways to the core. When own_core_process_data accepts the core, the
// read is a direct C++ call; otherwise it goes through attribute lookup by name, which also finds
// a readProcessData that a subclass or the instance has put in its place.
nb::object driver_read_process_data(nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock) {
    nb::object core = check_comm(self);
    if (own_core_process_data(core)) return read_process_data(core, ports, stat, noLock);
    return core.attr(ID("readProcessData"))(ports, stat, noLock);
}

// ---- reads that call no code of the program's

bool plain_true(nb::handle obj, nb::handle name) { return velkor::host::plain_attr(obj, name).ptr() == Py_True; }

// True when `obj.name(...)` calls the entry of the class `cls` itself.
bool own_method(nb::handle obj, nb::handle cls, nb::handle key) {
    // Looks only into the class's own dictionary, not into its bases, and gets a borrowed
    // reference. A missing key and a failed lookup both end in false, with the error cleared so
    // that none stays pending behind a plain answer.
    PyObject *own = PyDict_GetItemWithError(((PyTypeObject *) cls.ptr())->tp_dict, key.ptr());
    if (!own) {
        PyErr_Clear();
        return false;
    }
    // Identity is the test: a function of the same name that overrides the class entry is a
    // different object and makes the answer false.
    nb::object f = velkor::host::method_function(obj, key);
    return f.is_valid() && f.ptr() == own;
}

// Subclasses are refused on purpose, unlike with isinstance, because a subclass can bring methods
// of its own and the checks below would then prove nothing.
bool exact(nb::handle obj, nb::handle cls) { return Py_TYPE(obj.ptr()) == (PyTypeObject *) cls.ptr(); }

// A simulated base driver whose check finds it active.
bool active_base(nb::handle base) { return exact(base, types().SimBaseDriver) && plain_true(base, ID("_active")); }

// The device core's read: the value of a store of values (no value
// function), of plain bytes.
bool plain_device_core(nb::handle dev) {
    // Each condition has to hold for true; any doubt gives false. The checks look at the type, the
    // method, the flags and the stored values without calling the read itself.
    if (!exact(dev, types().SimCore) || !own_method(dev, types().SimCore, ID("readProcessData"))) return false;
    if (!plain_true(dev, ID("_valid"))) return false;
    nb::object base = velkor::host::plain_attr(dev, ID("baseDrv"));
    // The core's validity also rests on its base driver, so the base must be an active
    // SimBaseDriver with its own checkValid.
    if (!base.is_valid() || !active_base(base) || !own_method(base, types().SimBaseDriver, ID("checkValid")))
        return false;
    nb::object length = velkor::host::plain_attr(dev, ID("pdInByteLength"));
    if (!length.is_valid() || !PyLong_CheckExact(length.ptr())) return false;
    // The comparison answers 1, 0 or -1 for an error. Only 1 passes, so a length of zero or below
    // is not plain, and an error is cleared first.
    int positive = PyObject_RichCompareBool(length.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) PyErr_Clear();
    if (positive != 1) return false;
    nb::object store = velkor::host::plain_attr(dev, ID("pdIn"));
    nb::object cursor = velkor::host::plain_attr(dev, ID("pdIndex"));
    if (!store.is_valid() || !cursor.is_valid() || !PyLong_CheckExact(cursor.ptr())) return false;
    // The exact type checks leave out subclasses of bytes and bytearray, which could run Python
    // code when they are used.
    auto plainBytes = [](PyObject *v) { return PyBytes_CheckExact(v) || PyByteArray_CheckExact(v); };
    // A store that is itself a bytes value has no sequence to step through, so the cursor's value
    // does not matter here.
    if (plainBytes(store.ptr())) return true;
    if (!PyList_CheckExact(store.ptr()) && !PyTuple_CheckExact(store.ptr())) return false;
    // The value the read takes next.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(store.ptr());
    // The cursor is a Python int of any size. One that does not fit into a long long gives -1 with
    // an error set, and since -1 is also a valid cursor, the error state has to tell the two
    // apart.
    long long at = PyLong_AsLongLong(cursor.ptr());
    if (at == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // Must come before the clamp: with n = 0 the clamp would still give index 0, and the unchecked
    // item access below would read past the end.
    if (n == 0) return false;
    // The next value is the one after the cursor, held inside the list. With three values, cursor
    // -1 gives index 0, cursor 0 gives 1, and cursor 2 gives min(3, 2) = 2, so the last value
    // repeats.
    at = std::max<long long>(0, std::min<long long>(at + 1, n - 1));
    return plainBytes(PySequence_Fast_GET_ITEM(store.ptr(), (Py_ssize_t) at));
}

// The simulated master's read of one port: its own steps through to a
// simulated device's store of plain bytes (or no device at the port).
bool read_is_plain(nb::handle self, nb::handle port) {
    // The exact check also refuses True and False, which are ints by inheritance, and collections
    // of ports. Such reads are not judged plain here.
    if (!PyLong_CheckExact(port.ptr()) || !plain_true(self, ID("_connected"))) return false;
    nb::object core = velkor::host::plain_attr(self, ID("core"));
    // The exact type alone is not enough, since an instance can carry its own readProcessData or
    // _parsePorts; both are therefore compared with the class entries. The flags are then the same
    // ones the communication guard and the validity check depend on.
    if (!core.is_valid() || !exact(core, types().SimMasterCore) ||
        !own_method(core, types().SimMasterCore, ID("readProcessData")) ||
        !own_method(core, types().SimMasterCore, ID("_parsePorts")) || !plain_true(core, ID("_pluggedin")) ||
        !plain_true(core, ID("_valid")))
        return false;
    nb::object base = velkor::host::plain_attr(core, ID("baseDrv"));
    if (!base.is_valid() || !active_base(base)) return false;
    // A value too large for long comes back as -1 with an error set, so the one test for p < 0
    // catches overflow and negative ports alike. Clearing is harmless when no error is set.
    long p = PyLong_AsLong(port.ptr());
    if (p < 0) {
        PyErr_Clear();
        return false;
    }
    nb::object devices = velkor::host::plain_attr(core, ID("_simDevices"));
    if (!devices.is_valid() || !PyDict_CheckExact(devices.ptr())) return false;
    // The dictionary returns a borrowed pointer and null for a missing key as well as for a failed
    // lookup, which is why the error state is asked before a null counts as an empty port.
    PyObject *obj = PyDict_GetItemWithError(devices.ptr(), port.ptr());
    if (!obj) {
        if (!PyErr_Occurred()) return true;  // no device: the read answers a zero byte
        PyErr_Clear();
        return false;
    }
    // The entries of `_simDevices` are the `iodd` objects that add_sim_device stores, not the
    // drivers. The device is reached through their `_dev`, which may be a Sim driver or directly a
    // device core; both are handled below.
    nb::object dev = velkor::host::plain_attr(obj, ID("_dev"));
    if (!dev.is_valid()) return false;
    if (exact(dev, types().Sim)) {
        // The device driver hands the read to its core when the device and
        // its master are connected.
        if (!own_method(dev, types().Sim, ID("readProcessData"))) return false;
        // Both attributes must be readable before either is used. The connection flag is taken
        // from the device's core, not from the device driver.
        nb::object devCore = velkor::host::plain_attr(dev, ID("core"));
        nb::object master = velkor::host::plain_attr(dev, ID("master"));
        if (!devCore.is_valid() || !master.is_valid() || !plain_true(devCore, ID("_connected"))) return false;
        if (master.is_none()) return true;
        if (!exact(master, types().SimMasterCore) || !own_method(master, types().SimMasterCore, ID("pluggedin")) ||
            !plain_true(master, ID("_pluggedin")))
            return false;
        return plain_device_core(devCore);
    }
    return plain_device_core(dev);
}

// The alias ignores its parameter and is always a handle. Its use is to turn the index pack into a
// parameter list: N = 3 expands to a lambda taking self and three handles, which gives the binding
// a fixed signature.
template <typename T>
using handle_for = nb::handle;

// The driver operation that hands its arguments, unchanged and in order, to
// the core's operation of the same name, after the guard when `Guard`.
template <bool Guard, std::size_t... I>
auto forward_impl(nb::object key, std::index_sequence<I...>) {
    // The key is captured as an owning object, so the closure keeps the method name alive for as
    // long as the binding exists.
    return [key](nb::handle self, handle_for<std::integral_constant<std::size_t, I>>... args) -> nb::object {
        // Guard is a template constant, so whether an operation demands a connected, plugged-in
        // master is settled where it is bound, not by the call.
        nb::object core = Guard ? check_comm(self) : core_of(self);
        // The lookup happens by name at each call, so a method overridden on the core is honoured,
        // and the core's result or exception reaches the caller unchanged.
        return core.attr(key)(args...);
    };
}
// N counts the arguments after self and has to agree with the number of names given in the
// matching def in fill_driver.
template <bool Guard, std::size_t N>
auto forward(const char *name) {
    return forward_impl<Guard>(nb::borrow(velkor::host::interned(name)), std::make_index_sequence<N>());
}

// ---------------------------------------------------------------- construction, ports

constexpr Py_ssize_t kMaxPorts = 1024;

// Brings the port count of the native state, the driver's per-port lists and both `numPorts`
// attributes to the same value. A count equal to the current one changes no list and only writes
// the attributes.
void set_num_ports(nb::handle self, nb::handle numPorts) {
    nb::object n = to_int(numPorts);
    // Both limits are compared as Python ints before the conversion to 64 bits below, so a huge
    // number ends in the proper exception instead of an overflow. 1024 is accepted, 1025 refused;
    // 0 is accepted, -1 refused.
    if (velkor::framework::master_core::less(nb::int_(kMaxPorts), n))
        raise(tk().LinquoException, "Max. number of ports exceeded (max. 1024)");
    if (velkor::framework::master_core::less(n, nb::int_(0)))
        raise(PyExc_ValueError, fmt("Number of ports cannot be negative: %s", n));
    Py_ssize_t count = velkor::host::as_int64(n);
    nb::object core = core_of(self);
    HostMaster &h = host_master(core);
    // The old size comes from the native state, not from the `numPorts` attribute, so the step
    // sizes below match what resize really changes.
    Py_ssize_t current = static_cast<Py_ssize_t>(h.state.numPorts());
    nb::object collections = get_attr(self, ID("_eventCollections"));
    // An empty list of event collections stays empty when the count changes; one that has entries
    // grows and shrinks with the ports.
    bool withCollections = PyList_Check(collections.ptr()) && PyList_GET_SIZE(collections.ptr()) > 0;
    nb::handle lists[] = {ID("_inspLevels"), ID("_portModes"), ID("_dioModes")};
    if (count > current) {
        // Going from 16 to 18 ports runs k over 16 and 17, so each list gains two None entries for
        // the new ports.
        h.resize(static_cast<std::size_t>(count));
        for (nb::handle name : lists) {
            nb::object l = get_attr(self, name);
            for (Py_ssize_t k = current; k < count; ++k) l.attr(ID("append"))(nb::none());
        }
        if (withCollections)
            for (Py_ssize_t k = current; k < count; ++k) collections.attr(ID("append"))(nb::none());
    } else if (count < current) {
        // Checked before the first change, so a refusal leaves state and lists as they were. Going
        // from 16 to 8 ports is refused with a device at port 8 or above, while one at port 7 does
        // not matter.
        for (nb::handle port : get_attr(core, ID("_simDeviceDrivers")))
            if (!velkor::framework::master_core::less(port, n))
                raise(tk().LinquoException, "Cannot remove connected ports. Please disconnect them first.");
        h.resize(static_cast<std::size_t>(count));
        for (nb::handle name : lists) {
            nb::object l = get_attr(self, name);
            // Removes the entries from count up to, but not including, current. On failure the
            // Python error is already set, and python_error carries it on.
            if (PySequence_DelSlice(l.ptr(), count, current) != 0) throw nb::python_error();
        }
        if (withCollections && PySequence_DelSlice(collections.ptr(), count, current) != 0)
            throw nb::python_error();
    }
    // Both objects keep the count because both are read: add_sim_device checks against the
    // driver's, create_sim_device against the core's.
    set_attr(self, ID("numPorts"), n);
    set_attr(core, ID("numPorts"), n);
}

void driver_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect,
                 nb::handle numPorts, nb::handle masterEventMode) {
    // The core is built before the address is looked at, so an error from its constructor comes
    // ahead of the one for a missing address.
    nb::object core = nb::handle(types().SimMasterCore)(baseDrv, address, options, connect, numPorts, masterEventMode);
    // A master without an address has no state to hold: refused like an
    // empty address.
    if (address.is_none()) raise(tk().LinquoException, "Missing simulation master address.");
    // The core has to be in place early: plugin, connect and setNumPorts, called further down, all
    // reach it through this attribute.
    set_attr(self, ID("core"), core);
    nb::object capsule = get_attr(core, ID("_sim"));
    set_attr(self, ID("_sim"), capsule);
    // Both views are made over the core's capsule, which the driver also keeps as `_sim`, so they
    // need no separate event storage in the driver.
    set_attr(self, ID("events"), make_view(capsule, ViewKind::events));
    set_attr(self, ID("eventCounters"), make_view(capsule, ViewKind::eventCounters));
    set_attr(self, ID("_wrongDevice"), nb::dict());
    set_attr(self, ID("_lostDevice"), nb::dict());
    // The base initialiser is given None as address; the real address is set right after it and
    // must be there before connect, which reads it.
    nb::handle(fw().PortmastDriver).attr(ID("__init__"))(self, baseDrv, nb::none(), options, connect);
    set_attr(self, ID("address"), address);
    set_attr(self, ID("_commThreadLock"), get_attr(core, ID("_commThreadLock")));
    set_attr(self, ID("commands"), get_attr(fw().PortmastDriver, ID("_emptyCommands")));
    log_info("Created simulation master \"%s\".", address);
    // The driver takes over the objects that the core's attributes return instead of making lists
    // of its own. setNumPorts below then works on these, so this step has to come first.
    for (nb::handle name : {ID("_inspLevels"), ID("_portModes"), ID("_dioModes")})
        set_attr(self, name, get_attr(core, name));
    self.attr(ID("setNumPorts"))(numPorts);
    // plugin must precede connect, because connect raises SimNotPluggedinException while the core
    // is not plugged in.
    self.attr(ID("plugin"))();
    if (truthy(connect)) self.attr(ID("connect"))(options);
    // Comes last, so a constructor that fails in an earlier step, connect included, does not reach
    // this registration.
    registry().attr(ID("addMasterDriver"))(address, self);
}

// ---------------------------------------------------------------- connection

void connect(nb::handle self, nb::handle options, nb::handle check, nb::handle activatePorts) {
    // The checks down to the double-connect test run before any flag changes, so a refused connect
    // leaves the driver as it was. In particular, a second connect does not disturb the existing
    // connection.
    self.attr(ID("checkValid"))();
    nb::object core = core_of(self);
    nb::object address = get_attr(self, ID("address"));
    if (!truthy(core.attr(ID("pluggedin"))())) raise(tk().SimNotPluggedinException);
    if (truthy(get_attr(core, ID("_connected")))) raise(tk().DriverException, fmt("Master already connected: %s", address));
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Created while both flags are still down. The handler for Python errors below uses it and
    // adds the reset of the core's flag.
    velkor::framework::master_core::ConnectUndo undo(self);
    // Both flags go up before the connection is complete, because the port setup below calls
    // getPortModes and setPortConfig, and their guard would otherwise raise
    // MasterNotConnectedException.
    set_attr(self, ID("_connected"), Py_True);
    set_attr(core, ID("_connected"), Py_True);
    try {
        // A missing option counts as "on"; only the value "off" skips the port setup.
        nb::object activate = opts.attr(ID("get"))(nb::str("activatePorts"), nb::str("on"));
        if (!equal(activate, nb::str("off"))) {
            nb::object mode = nb::handle(fw().Mode).attr(ID("fromStr"))(
                opts.attr(ID("get"))(nb::str("portMode"), nb::str("operate")));
            // The modes come in port order starting at 0, so counting along gives the port number.
            // Ports whose mode is already activated keep their configuration; the others get the
            // mode from the `portMode` option, "operate" by default.
            nb::object modes = self.attr(ID("getPortModes"))(nb::none());
            Py_ssize_t port = 0;
            for (nb::handle m : modes) {
                if (!truthy(m.attr(ID("activated"))())) self.attr(ID("setPortConfig"))(port, mode);
                ++port;
            }
        }
        registry().attr(ID("addActiveMasterDriver"))(address, self);
        self.attr(ID("_connectStat"))(velkor::toolkin::monotonic_seconds() - t0);
        // With check set, the connection is made and stays registered, but the event timer is not
        // set up.
        if (truthy(check)) return;
        // The lock is taken for the timer setup alone, not for the port configuration before it.
        HeldLock held(get_attr(self, ID("_threadLock")));
        self.attr(ID("_setupEventTimer"))();
    } catch (nb::python_error &) {
        // Ctrl-C or a timer that cannot start included: a connect that did
        // not come about leaves no active master and no timer behind.
        undo([&] { set_attr(core, ID("_connected"), Py_False); });
        throw;
    } catch (abi::__forced_unwind &) {
        // A forced unwind is how glibc ends a thread, for example in pthread_exit. It must be
        // passed on, or the process is aborted, and no Python attribute is touched on the way. It
        // needs its own handler ahead of the catch-all, which would write the flags.
        throw;
    } catch (...) {
        // Other C++ exceptions take back both flags directly, without the undo object.
        set_attr(self, ID("_connected"), Py_False);
        set_attr(core, ID("_connected"), Py_False);
        throw;
    }
}

void disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                nb::handle check) {
    nb::object core = core_of(self);
    // Disconnecting twice is an error for an ordinary caller, but not when removeDriverOrigin is
    // set: then the steps below run even if the core is already disconnected.
    if (!truthy(removeDriverOrigin) && !truthy(get_attr(core, ID("_connected"))))
        raise(tk().DriverException, fmt("Master \"%s\" already disconnected.", get_attr(self, ID("address"))));
    // Refused before anything stops: a master with connected devices stays
    // as it was.
    self.attr(ID("_disconnectMaster"))(options, force, removeDriverOrigin, true);
    // Runs between the two calls of _disconnectMaster: after the first has had its chance to
    // refuse, and before the second, which lacks the extra argument.
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    // A stream started on the core directly ends with the connection too.
    if (!get_attr(core, ID("_pdStreamTimer")).is_none()) core.attr(ID("streamProcessDataStopCmd"))();
    self.attr(ID("_disconnectMaster"))(options, force, removeDriverOrigin);
    // Copies the driver's flag instead of writing False, so the core agrees with whatever state
    // the steps before have left in the driver.
    set_attr(core, ID("_connected"), get_attr(self, ID("_connected")));
    host_master(core).state.fill(Column::iolMode, -1);
}

// The forced end of the session (PortmastDriver's), the core disconnected too.
void end_session(nb::handle self) {
    // The base step runs inside the collector so that its failure does not keep the core's flag
    // from being cleared; finish comes after that write.
    velkor::host::FirstError errors;
    errors.run([&] { get_attr(types().PortmastDriver, ID("_endSession"))(self); });
    set_attr(core_of(self), ID("_connected"), Py_False);
    errors.finish();
}

// Does not connect anything. It returns quietly when the master is plugged in and otherwise raises
// an exception naming the address, product name and product code, with the thread lock held
// throughout.
void reconnect(nb::handle self, nb::handle options) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    if (truthy(self.attr(ID("pluggedin"))())) return;
    // The cached information is used because the master is known to be unplugged at this point,
    // and getMasterInfo would raise CommunicationFailedError on a connected driver.
    nb::object info = core_of(self).attr(ID("getCachedMasterInfo"))();
    nb::object name = item_of(info, nb::str("Product Name")), code = item_of(info, nb::str("Product Code"));
    raise(tk().DriverException, fmt("Master not found: %s - %s (%s)", get_attr(self, ID("address")), name, code));
}

// ---------------------------------------------------------------- port configuration

nb::object get_port_config(nb::handle self, nb::handle port) {
    // Besides returning the core's configuration, this refreshes the driver's cached inspection
    // level, vendor ID and device ID. The three values are read after the core's call, so changes
    // made by that call are included.
    nb::object core = check_comm(self);
    nb::object cfg = core.attr(ID("getPortConfig"))(port);
    // The core gets the port as the caller gave it; indexing the lists and the cache use the
    // integer form.
    nb::object p = to_int(port);
    nb::object level = item_of(get_attr(core, ID("_cfgInspLevel")), p);
    nb::object vid = item_of(get_attr(core, ID("_cfgVid")), p);
    nb::object did = item_of(get_attr(core, ID("_cfgDid")), p);
    self.attr(ID("_setCachedInspLevel"))(p, level, vid, did);
    return cfg;
}

void set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                     nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel, nb::handle vid,
                     nb::handle did, nb::handle lastPort, nb::handle noLock) {
    nb::object core = check_comm(self);
    // The core answers five values in fixed order: an error code, the port, the inspection level,
    // the vendor ID and the device ID. They drive the event and the cache update below.
    nb::object r = core.attr(ID("setPortConfig"))(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel,
                                                  vid, did, lastPort, noLock);
    nb::object t = check(PySequence_Tuple(r.ptr()));
    // The length must be verified before the accessor below, because PyTuple_GET_ITEM does no
    // bounds check. The handles it yields are borrowed and stay valid while `t` lives.
    if (PyTuple_GET_SIZE(t.ptr()) != 5) raise(PyExc_ValueError, "a port configuration answers five values");
    auto at = [&](int i) { return nb::handle(PyTuple_GET_ITEM(t.ptr(), i)); };
    // A code other than zero becomes an ERROR event for the port, not an exception. The call goes
    // on, and the cache is updated in that case too.
    if (truthy(at(0)))
        self.attr(ID("triggerEvent"))(at(1), at(0), member(fw().EventType, "ERROR"), member(fw().EventMode, "APPEARED"));
    self.attr(ID("_setCachedInspLevel"))(at(1), at(2), at(3), at(4));
}

nb::object get_port_modes(nb::handle self, nb::handle ports) {
    nb::object core = check_comm(self);
    nb::list modes;
    // The bound method is fetched once for the whole loop. The result follows the order of
    // parse_ports, which connect depends on when it counts ports.
    nb::object getPortMode = core.attr(ID("getPortMode"));
    for (nb::handle p : parse_ports(core, ports)) modes.append(getPortMode(p));
    return std::move(modes);
}

void set_port_modes(nb::handle self, nb::handle ports, nb::handle pinCQ, nb::handle pinDIO, nb::handle dsCfg,
                    nb::handle iolVer, nb::handle inspLevel, nb::handle vid, nb::handle did, nb::handle inBytes,
                    nb::handle outBytes) {
    // Only the guard is wanted here; the returned core is not needed, as the base class does the
    // work.
    check_comm(self);
    // Called on the class with self passed by hand. Calling it through self would find this very
    // method again and recurse without end.
    nb::handle(fw().PortmastDriver).attr(ID("setPortModes"))(self, ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel,
                                                              vid, did, inBytes, outBytes);
}

// ---------------------------------------------------------------- information

// The soft guard: None while not connected, the failure while unplugged.
template <typename F>
nb::object soft(nb::handle self, F &&f) {
    // Differs from check_comm in one point: a driver that is not connected answers None instead of
    // raising. The unplugged case still raises CommunicationFailedError.
    if (!truthy(get_attr(self, ID("_connected")))) return nb::none();
    nb::object core = core_of(self);
    if (!truthy(get_attr(core, ID("_pluggedin")))) raise(tk().CommunicationFailedError);
    return f(core);
}

nb::object is_wrong_device(nb::handle self, nb::handle iodd) {
    // A falsy answer is handed back as it is. Otherwise a lost device takes precedence: wrong and
    // lost gives False, wrong and not lost gives True.
    nb::object wrong = iodd.attr(ID("_checkInspectionLevelWrongDev"))();
    if (!truthy(wrong)) return wrong;
    return nb::bool_(!truthy(iodd.attr(ID("_checkLostDev"))()));
}

nb::object has_data(nb::handle self) {
    // Answers a pair whose second part is always None. A master without a stream counts as having
    // no data, and no connection is required to ask.
    HostMaster &h = host_master(core_of(self));
    return nb::make_tuple(nb::bool_(h.stream && h.stream->size() > 0), nb::none());
}

// ---------------------------------------------------------------- simulated devices

void add_sim_device(nb::handle self, nb::handle simdrv, nb::handle port) {
    self.attr(ID("checkValid"))();
    // Without an explicit port the one stored in the device driver is used; the port finally
    // chosen is written back to the driver and its core below.
    nb::object p = port.is_none() ? get_attr(simdrv, ID("port")) : nb::borrow(port);
    nb::object core = core_of(self);
    nb::object drivers = get_attr(core, ID("_simDeviceDrivers"));
    if (has_key(drivers, p)) raise(tk().DriverException, fmt("Simulation device at port %s already connected", p));
    nb::object n = get_attr(self, ID("numPorts"));
    using velkor::framework::master_core::less;
    // Ports count from 0, so with 16 ports 0 to 15 are valid.
    if (less(p, nb::int_(0)) || !less(p, n)) {
        nb::object offset = get_attr(get_attr(self, ID("baseDrv")), ID("portNumbering"));
        // The message shows ports in the numbering of the base driver. With portNumbering 1 and 16
        // ports, the internal port 16 is reported as 17 and the valid range as 1..16, from 1 + 16
        // - 1.
        nb::object last = check(PyNumber_Subtract(concat(offset, n).ptr(), nb::int_(1).ptr()));
        raise(tk().DriverException, fmt("Port out of range: %s (valid: %s..%s)", concat(offset, p), offset, last));
    }
    // All refusals lie above this line, so a rejected device is left unchanged. From here two maps
    // are filled for the same port: one with the driver, the other with its `iodd`, which the
    // process data check looks up.
    set_item(drivers, p, simdrv);
    set_item(get_attr(core, ID("_simDevices")), p, get_attr(simdrv, ID("iodd")));
    nb::object simCore = get_attr(simdrv, ID("core"));
    // The device driver and its core both point back to the master driver, not to the master core;
    // the core itself goes into `_mastercore` of the `iodd`. remove_sim_device compares this
    // `master` by identity.
    set_attr(simdrv, ID("master"), self);
    set_attr(simCore, ID("master"), self);
    set_attr(simdrv, ID("port"), p);
    set_attr(simCore, ID("port"), p);
    set_attr(get_attr(simdrv, ID("iodd")), ID("_mastercore"), core);
}

nb::object create_sim_device(nb::handle self, nb::handle port, nb::handle iodd) {
    self.attr(ID("checkValid"))();
    nb::object core = core_of(self);
    nb::object address = get_attr(self, ID("address"));
    // An occupied port and one beyond the port count are refused before the device object is
    // constructed.
    if (has_key(get_attr(core, ID("_simDeviceDrivers")), port))
        raise(tk().DriverException, fmt("Simulation master already connected: %s port %s", address, port));
    if (!velkor::framework::master_core::less(port, get_attr(core, ID("numPorts"))))
        raise(tk().DriverException, fmt("Simulation master has no port %s: %s", port, address));
    // The class is looked up in the module at each call, so a Sim that was replaced there is the
    // one created.
    nb::object sim = get_attr(types().module, ID("Sim"));
    return sim(self, port, iodd);
}

void remove_sim_device(nb::handle self, nb::handle simdrv, nb::handle force) {
    self.attr(ID("checkValid"))();
    // Membership is tested by identity: the device must be plugged in and point to this very
    // driver object.
    if (!truthy(simdrv.attr(ID("pluggedin"))()) || !get_attr(simdrv, ID("master")).is(self))
        raise(tk().LinquoException, "Simulation device is not attached to this master");
    nb::object simCore = get_attr(simdrv, ID("core"));
    // Asked before anything is disconnected, so an exception from it leaves the device attached.
    simCore.attr(ID("_checkActiveConnection"))(force);
    if (truthy(simdrv.attr(ID("connected"))())) {
        // Connected devices are registered under the pair of master address and port. The frontend
        // found there is disconnected first, if there is one.
        nb::object key = nb::make_tuple(get_attr(self, ID("address")), get_attr(simdrv, ID("port")));
        nb::object frontend = registry().attr(ID("getConnectedDev"))(key);
        if (truthy(frontend)) frontend.attr(ID("disconnect"))();
        // Asked again because the frontend's disconnect may already have disconnected the
        // simulated device, and a second disconnect should not follow then.
        if (truthy(simdrv.attr(ID("connected"))())) simdrv.attr(ID("disconnect"))();
    }
    core_of(self).attr(ID("_unplugSimDevice"))(simdrv);
    // Marks the detached core as invalid; plain_device_core, for one, refuses a core without this
    // flag.
    set_attr(simCore, ID("_valid"), Py_False);
    // The removal is complete here; this return skips the log entry alone.
    if (get_attr(tk().CommonDriverManager, ID("iodd")).is_none()) return;
    nb::object file = get_attr(get_attr(simdrv, ID("iodd")), ID("ioddFile"));
    nb::object name = truthy(file) ? host_module("os.path").attr(ID("basename"))(file) : nb::str("<no IODD>");
    log_info("Removed simulation device \"%s\" at master \"%s\".", name, get_attr(self, ID("address")));
}

}  // namespace

void fill_driver(ClassBuilderRef c) {
    // These defaults are looked up once, while the class is being filled, and then belong to the
    // signatures; the enum members must exist by that time.
    nb::object none = nb::none();
    nb::object dsDisabled = member(fw().DataStorageCfg, "DISABLED");
    nb::object iol11 = member(fw().IolVersion, "IOL_11");
    nb::object noCheck = member(fw().InspectionLevel, "NO_CHECK");
    auto a = [](const char *n) { return nb::arg(n); };

    c.def("__init__", &driver_init, a("baseDrv"), a("address") = none, a("options") = none, a("connect") = false,
          a("numPorts") = 16, a("masterEventMode") = "TMG");
    c.def("setNumPorts", &set_num_ports, a("numPorts"), "Change number of master ports (max. 1024).");
    // These are bound without the guard because they are needed before a connection exists:
    // connect and driver_init call checkValid, pluggedin and plugin while the driver is still
    // disconnected.
    c.def("isValid", forward<false, 0>("isValid"));
    c.def("checkValid", forward<false, 0>("checkValid"));
    c.def("hasIolink", forward<false, 1>("hasIolink"), a("port"));
    c.def("plugin", forward<false, 0>("plugin"));
    c.def("pluggedin", forward<false, 0>("pluggedin"));
    c.def("unplug", forward<false, 1>("unplug"), a("force") = false);
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("connect", &connect, a("options") = none, a("check") = false, a("activatePorts") = true,
          "Connect to master.");
    c.def("disconnect", &disconnect, a("options") = none, a("force") = false, a("removeDriverOrigin") = false,
          a("check") = false, "Disconnect from master.");
    c.def("reconnect", &reconnect, a("options") = none);
    c.def("_endSession", &end_session);
    c.def("_checkComm", [](nb::handle self) { check_comm(self); });

    // Parameters, process data, pins: guarded; the simulator's own controls: not.
    c.def("read", [](nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                     nb::handle iodd, nb::handle noLock) -> nb::object {
        // Same two ways as in driver_read_process_data: the direct call when own_core_read accepts
        // the core, otherwise the lookup by name that respects an override.
        nb::object core = check_comm(self);
        if (own_core_read(core)) return core_read(core, port, index, subIdx, stat, iodd, noLock);
        return core.attr(ID("read"))(port, index, subIdx, stat, iodd, noLock);
    }, a("port"), a("index"), a("subIdx") = 0, a("stat") = none,
          a("iodd") = none, a("noLock") = false);
    c.def("write", forward<true, 6>("write"), a("port"), a("index"), a("subIdx"), a("data"), a("stat"),
          a("iodd") = none);
    c.def("readProcessData", &driver_read_process_data, a("ports"), a("stat"), a("noLock") = false);
    // The function registered here and in the next line must be the one bound as readProcessData
    // above, since the plain-read check is tied to that function pointer.
    velkor::framework::master_core::register_process_data_reader(c.type(), &driver_read_process_data);
    velkor::framework::master_core::register_plain_read_check(&driver_read_process_data, &read_is_plain);
    c.def("writeProcessData", forward<true, 3>("writeProcessData"), a("ports"), a("pdOut"), a("stat"));
    c.def("transferProcessData", forward<true, 3>("transferProcessData"), a("ports"), a("pdOut"), a("stat"));
    c.def("getWriteProcessData", forward<true, 2>("getWriteProcessData"), a("ports"), a("stat"));
    c.def("getStatusPdInvalid", forward<true, 1>("getStatusPdInvalid"), a("port"));
    c.def("readDigitalInput", forward<true, 2>("readDigitalInput"), a("ports"), a("stat"));
    c.def("writeDigitalOutput", forward<true, 3>("writeDigitalOutput"), a("ports"), a("value"), a("stat"));
    c.def("getWriteDigitalOutput", forward<true, 2>("getWriteDigitalOutput"), a("ports"), a("stat"));
    c.def("readSioInput", forward<true, 2>("readSioInput"), a("ports"), a("stat"));
    c.def("writeSioOutput", forward<true, 3>("writeSioOutput"), a("ports"), a("value"), a("stat"));
    c.def("getWriteSioOutput", forward<true, 2>("getWriteSioOutput"), a("ports"), a("stat"));
    c.def("setReadProcessData", forward<false, 3>("setReadProcessData"), a("ports"), a("pdIn"), a("invalid") = false);
    c.def("setReadDigitalInput", forward<false, 2>("setReadDigitalInput"), a("ports"), a("value"));
    c.def("setReadSioInput", forward<false, 2>("setReadSioInput"), a("ports"), a("value"));
    c.def("setBlobRead", forward<false, 3>("setBlobRead"), a("port"), a("bid"), a("data"));
    c.def("getBlobWritten", forward<false, 2>("getBlobWritten"), a("port"), a("bid"));
    c.def("getStreamingSpec", forward<false, 0>("getStreamingSpec"));
    c.def("isWrongDevice", &is_wrong_device, a("iodd"));

    // Port configuration.
    c.def("getPortMode", forward<true, 2>("getPortMode"), a("port"), a("noLock") = false);
    c.def("getPortConfig", &get_port_config, a("port"));
    // The defaults describe 32 bytes each way with data storage disabled and no inspection, so a
    // caller can give just the port.
    c.def("setPortConfig", &set_port_config, a("port"), a("pinCQ") = none, a("pinDIO") = none, a("inBytes") = 32,
          a("outBytes") = 32, a("dsCfg") = dsDisabled, a("iolVer") = iol11, a("inspLevel") = noCheck, a("vid") = 0,
          a("did") = 0, a("lastPort") = true, a("noLock") = false);
    c.def("getPortModes", &get_port_modes, a("ports") = none);
    c.def("setPortModes", &set_port_modes, a("ports"), a("pinCQ") = none, a("pinDIO") = none, a("dsCfg") = dsDisabled,
          a("iolVer") = iol11, a("inspLevel") = noCheck, a("vid") = 0, a("did") = 0, a("inBytes") = 32,
          a("outBytes") = 32);

    // Information, device lists, the stream hand-over.
    c.def("getDevices", forward<true, 3>("getDevices"), a("maxNum") = 0, a("ports") = none, a("options") = none);
    c.def("getDeviceInfo", [](nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle logger) {
        return soft(self, [&](nb::handle core) { return core.attr(ID("getDeviceInfo"))(ports, identIndexes); });
    }, a("ports") = none, a("identIndexes") = velkor::framework::ident_indexes(), a("logger") = none);
    c.def("getMasterInfo", [](nb::handle self) {
        return soft(self, [](nb::handle core) { return core.attr(ID("getMasterInfo"))(); });
    });
    c.def("getPortmastBridge", forward<false, 0>("getPortmastBridge"));
    c.def("__repr__", [](nb::handle self) { return core_of(self).attr(ID("_getInfo"))(nb::str("SimMasterDriver")); });
    c.def("streamProcessDataStartCmd", forward<true, 3>("streamProcessDataStartCmd"), a("port"),
          a("sampleTimeMs") = 100, a("timedSampling") = none);
    c.def("parseStreamProcessDataCmd", forward<true, 2>("parseStreamProcessDataCmd"), a("data"), a("finish"));
    // Written out instead of using forward because the core's result is dropped: the caller gets
    // None.
    c.def("streamProcessDataStopCmd", [](nb::handle self) {
        check_comm(self).attr(ID("streamProcessDataStopCmd"))();
    });
    c.def("_hasData", &has_data);
    c.def("_getWrongDeviceInfo", [](nb::handle self, nb::handle port) {
        return dict_get(get_attr(self, ID("_wrongDevice")), port);
    }, a("port"));
    // Turns the None of a port without an entry into False, whereas _getWrongDeviceInfo passes
    // None through.
    c.def("getLostDeviceInfo", [](nb::handle self, nb::handle port) {
        nb::object v = dict_get(get_attr(self, ID("_lostDevice")), port);
        return v.is_none() ? nb::object(nb::bool_(false)) : v;
    }, a("port"));
    // Does not call `func`: the answer is a new empty list together with the given collection,
    // unchanged.
    c.def("prepareMultiData", [](nb::handle, nb::handle func, nb::handle globalColl, nb::args) {
        return nb::make_tuple(nb::list(), globalColl);
    }, a("func"), a("globalColl"), a("args"));

    // Simulated devices.
    c.def("getSimDevicePorts", forward<false, 1>("getSimDevicePorts"), a("onlyConnected") = none);
    // The simulated device operations carry no communication guard, so devices can be listed and
    // attached before the master is connected.
    c.def("getSimDevices", forward<false, 5>("getSimDevices"), a("ports") = none, a("onlyConnected") = none,
          a("onlyActive") = none, a("unlist") = true, a("raiseException") = true);
    c.def("getSimNewPort", forward<false, 0>("getSimNewPort"));
    c.def("addSimDevice", &add_sim_device, a("simdrv"), a("port") = none);
    c.def("createSimDevice", &create_sim_device, a("port"), a("iodd"));
    c.def("removeSimDevice", &remove_sim_device, a("simdrv"), a("force") = false);
}

}  // namespace velkor::sim
