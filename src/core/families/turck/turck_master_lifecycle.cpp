// TurckIpMasterDriver: construction, connect and disconnect with the hand-over
// between the event timer and the keep-alive timer, options, master
// information, the firmware and wrong-device queries, the rendering, and the
// names of the family's classes.
#include "families/turck/turck_internal.hpp"
#include "framework/master/common/master.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/repeat_timer.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace net = velkor::framework::net;

namespace {

// Carries a master connection from construction to disconnect and keeps an idle link in use.
// Construction sets up locks and empty state and connects once, even when no lasting connection
// was asked for. The keep-alive timer and the event timer take turns: starting the event callback
// stops the keep-alive, and stopping it starts the keep-alive again unless a disconnect is under
// way. Teardown cancels the keep-alive, waits for a tick in progress and then closes the link.
// Master data is cached in _masterInfo, from which the JSON rendering is filled.
constexpr double kKeepAlivePeriod = 15.0;
// The limit is tested at timer ticks, so a refresh goes out at the first tick on or after it. If
// ticks fall 15, 30 and 45 seconds after lastConnTime, the first two do nothing and the third
// sends.
constexpr double kIdleLimit = 35.0;

nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }
nb::object registry() { return velkor::framework::master_core::registry(); }

// The common initialiser runs before the driver's own locks are set and the TCP one after them, so
// the locks exist by the time the TCP part starts.
nb::object master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
                       nb::handle connect) {
    get_attr(fw().CommonMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    // Starting value for the number of polls in read_back; the readRetries option replaces it.
    set_attr(self, ID("_readRetries"), nb::int_(15));
    set_attr(self, ID("_reopenLink"), Py_False);
    // The output image merge and the history bookkeeping have locks of their
    // own: the exchange lock is taken per request inside them.
    set_attr(self, ID("_outputLock"), velkor::framework::own_lock(host_class("threading", "Lock")()));
    set_attr(self, ID("_historyLock"), velkor::framework::own_lock(host_class("threading", "Lock")()));
    get_attr(fw().TcpMasterDriver, ID("__init__"))(self, baseDrv, address, kTcpPort, options, connect);
    set_attr(self, ID("_portCache"), Py_None);
    set_attr(self, ID("_outputCache"), Py_None);
    set_attr(self, ID("commands"), get_attr(self, ID("TurckMasterCommands"))(self));
    set_attr(self, ID("_lastEvent"), nb::dict());
    set_attr(self, ID("_statusEvents"), nb::dict());
    set_attr(self, ID("lastConnTime"), velkor::toolkin::wall_time_now());
    // Starting and stopping the keep-alive both read this attribute first, so it has to exist
    // before the connect below.
    set_attr(self, ID("_refreshConnTimer"), Py_None);
    set_attr(self, ID("pdInLen"), Py_None);
    set_attr(self, ID("_masterCycleTimes"), Py_None);
    bool doConnect = truthy(connect);
    try {
        // Without a lasting connection this is a trial: the link is opened with check set and
        // closed again further down, so a failing connect raises from the constructor.
        self.attr(ID("connect"))(options, nb::arg("check") = !doConnect);
    } catch (nb::python_error &) {
        // A trial that fails after the link came up must not leave it open. The first error is
        // then passed on to the caller.
        if (!doConnect && truthy(get_attr(self, ID("_connected"))))
            self.attr(ID("disconnect"))(options, nb::arg("check") = true);
        throw;
    }
    if (!doConnect && truthy(get_attr(self, ID("_connected"))))
        self.attr(ID("disconnect"))(options, nb::arg("check") = true);
    // Registration comes last, so a driver whose connect raised is not added to the registry.
    registry().attr(ID("addMasterDriver"))(address_of(self), self);
    return nb::none();
}

// Forgets the socket even if closing it raises. That error is dropped because this runs while an
// earlier failure is being undone, and the earlier one is what the caller should see.
void drop_socket(nb::handle self) {
    nb::object sock = get_attr(self, ID("sock"));
    if (sock.is_none()) return;
    try {
        sock.attr(ID("close"))();
    } catch (nb::python_error &) {
    }
    set_attr(self, ID("sock"), Py_None);
}

// Adds two steps to the shared connect: the table of cycle times and the keep-alive timer.
nb::object master_connect(nb::handle self, nb::handle options, nb::handle check, nb::handle activatePorts) {
    // The shared connect undoes itself when it fails.
    velkor::framework::master_core::ConnectUndo undo(self);
    get_attr(fw().TcpMasterDriver, ID("connect"))(self, options, check, activatePorts);
    try {
        long n = long(as_long(get_attr(self, ID("numPorts"))));
        // A zero per port makes read_back poll without pauses until a read stores a real cycle
        // time. Building the list anew also discards times left from an earlier connection.
        set_attr(self, ID("_masterCycleTimes"), repeat(nb::int_(0), n));
        // A check connection gets no keep-alive, and neither does a master whose event timer is
        // already set.
        if (!truthy(check) && !truthy(get_attr(self, ID("_eventTimer")))) self.attr(ID("_startConnRefresh"))();
    } catch (nb::python_error &) {
        // A connect that failed after the link was opened closes it again,
        // so that a later connect can open a new one.
        undo([self] {
            // The timer has to be fetched first, as _stopConnRefresh sets the attribute to None.
            // The socket is dropped after the join, so that a tick still running does not lose it
            // in the middle of a read.
            nb::object keepAlive = get_attr(self, ID("_refreshConnTimer"));
            self.attr(ID("_stopConnRefresh"))();
            velkor::toolkin::join_timer(keepAlive);
            velkor::framework::master_core::beside_exchanges(self, [&] { drop_socket(self); });
        });
        throw;
    }
    return nb::none();
}

nb::object master_disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                             nb::handle check) {
    // The keep-alive stops once the disconnect is sure to go ahead: a refused
    // disconnect leaves a connected master with its timer.
    if (!truthy(self.attr(ID("connected"))()) && !truthy(removeDriverOrigin)) {
        // The master is already disconnected, so a timer that is still there has nothing to keep
        // open and is stopped before the error is raised.
        self.attr(ID("_stopConnRefresh"))();
        raise(tk().DriverException,
              percent_format(nb::str("Master %s already disconnected."), nb::make_tuple(address_of(self))));
    }
    // With checkOnly this asks whether the disconnect may go ahead; a refusal raises here, before
    // the timer is touched.
    get_attr(fw().PortmastDriver, ID("_disconnectMaster"))(self, options, force, nb::arg("checkOnly") = true);
    nb::object keepAlive = get_attr(self, ID("_refreshConnTimer"));
    self.attr(ID("_stopConnRefresh"))();
    // Cancelling does not wait for a tick that has begun, so the join has to come before the
    // disconnect below.
    velkor::toolkin::join_timer(keepAlive);
    get_attr(fw().TcpMasterDriver, ID("disconnect"))(self, options, force, removeDriverOrigin, check);
    // A fault of the link just closed is no reason to reopen it at the next
    // connect.
    set_attr(self, ID("_reopenLink"), Py_False);
    return nb::none();
}

// None counts as an empty dict. If readRetries is absent or None, the present number of polls
// stays in force.
nb::object master_refresh_options(nb::handle self, nb::handle options) {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    get_attr(fw().TcpMasterDriver, ID("refreshOptions"))(self, opts);
    nb::object v = dict_get(opts, nb::str("readRetries"));
    if (!v.is_none()) {
        nb::object n = check(PyNumber_Long(v.ptr()));
        // One poll is the least allowed, because with none read_back would not ask for the answer
        // at all: 0 and -3 become 1, while 7 stays 7.
        set_attr(self, ID("_readRetries"), velkor::host::compare(n, nb::int_(1), Py_LT) ? nb::object(nb::int_(1)) : n);
    }
    return nb::none();
}

nb::object gom_bytes(std::string_view g) { return to_bytes(g); }

// Reads the master's identity object by object. The cache is replaced at the end, so a read that
// raises leaves the previous _masterInfo in place.
nb::object get_master_info(nb::handle self) {
    nb::object stat = self.attr(ID("_getStat"))(-1);
    // The address is read once and reused while it is set; the objects below are read again on
    // every call.
    if (!truthy(get_attr(self, ID("mac")))) set_attr(self, ID("mac"), self.attr(ID("_readMasterMac"))(stat));
    nb::dict info;
    info["Address"] = address_of(self);
    info["MAC Address"] = get_attr(self, ID("mac"));
    // These three are not read from the master; the keys are there so that looking them up gives
    // None and not a KeyError.
    info["Vendor ID"] = nb::none();
    info["Device ID"] = nb::none();
    info["Serial Number"] = nb::none();
    info["Vendor Name"] = nb::str("Turck");
    info["Product Name"] = self.attr(ID("_readGomString"))(gom_bytes(gom::kProductName), stat);
    info["Product Code"] = self.attr(ID("_readGomInt"))(gom_bytes(gom::kProductCode), stat);
    info["Firmware Version"] = self.attr(ID("_readGomRevision"))(gom_bytes(gom::kFirmware), stat);
    info["Stack Version"] = self.attr(ID("_readGomInt"))(gom_bytes(gom::kStack), stat);
    info["Hardware-Revision"] = self.attr(ID("_readGomInt"))(gom_bytes(gom::kHardware), stat);
    info["Bootloader-Revision"] = self.attr(ID("_readGomRevision"))(gom_bytes(gom::kBootloader), stat);
    info["Application Tag"] = self.attr(ID("_readMasterTagName"))(stat);
    // The cached dict and the returned one are the same object, so a caller that edits the result
    // also changes what the rendering shows.
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// ---------------------------------------------------------------- keep-alive

nb::object stop_conn_refresh(nb::handle self) {
    nb::object timer = get_attr(self, ID("_refreshConnTimer"));
    // With no timer set this does nothing, so it may be called at any point and more than once.
    if (timer.is_none()) return nb::none();
    log(logger(), LogOp::debug, "%s", concat(nb::str("Stop connection refresh timer: "), address_of(self)));
    // This ends future ticks without waiting for one in progress. A caller that needs it finished
    // must fetch the timer beforehand and join it afterwards.
    timer.attr(ID("cancel"))();
    set_attr(self, ID("_refreshConnTimer"), Py_None);
    return nb::none();
}

nb::object start_conn_refresh(nb::handle self) {
    // A timer still running is replaced, never left behind.
    nb::object old = get_attr(self, ID("_refreshConnTimer"));
    if (!old.is_none()) old.attr(ID("cancel"))();
    log(logger(), LogOp::debug, "%s", concat(nb::str("Start connection refresh timer: "), address_of(self)));
    // The callback is looked up on self, so a subclass that replaces _checkRefreshConnection has
    // its own version called.
    nb::object timer = nb::borrow(tk().RepeatTimer)(nb::str("connection timer"), kKeepAlivePeriod,
                                                     get_attr(self, ID("_checkRefreshConnection")));
    // Stored before the start, so that _stopConnRefresh can find the timer as soon as it runs. If
    // starting fails, the attribute is reset, and a later stop or join does not meet a timer that
    // did not start.
    set_attr(self, ID("_refreshConnTimer"), timer);
    try {
        velkor::toolkin::start_timer(timer);
    } catch (nb::python_error &) {
        set_attr(self, ID("_refreshConnTimer"), Py_None);
        throw;
    }
    return nb::none();
}

nb::object check_refresh_connection(nb::handle self) {
    double dt = nb::cast<double>(nb::float_(velkor::toolkin::seconds_since(get_attr(self, ID("lastConnTime")))));
    // At 34.9 seconds the tick ends here; at 35.0 it goes on to the refresh.
    if (dt < kIdleLimit) return nb::none();
    log(logger(), LogOp::debug, "Turck-IP: %s: sending connection refresh (%.1f s)", address_of(self), dt);
    // Set before the read, so a refresh that fails is tried again after another idle period and
    // not at the very next tick. Without a socket the time is still set, but nothing is sent.
    set_attr(self, ID("lastConnTime"), velkor::toolkin::wall_time_now());
    if (!get_attr(self, ID("sock")).is_none())
        self.attr(ID("_readGom"))(gom_bytes(gom::kKeepAlive), self.attr(ID("_getStat"))(-1));
    return nb::none();
}

// ---------------------------------------------------------------- rendering

nb::object master_repr(nb::handle self) {
    // Sampled before anything else: if _threadLock is held, the master information is not fetched,
    // and the rendering uses what is cached.
    bool locked = truthy(get_attr(self, ID("_threadLock")).attr(ID("locked"))());
    nb::dict out;
    // A driver that is no longer valid gives a short form, and none of the reads below take place.
    if (!truthy(self.attr(ID("isValid"))())) {
        out["PortmastDriver"] = nb::str("invalid");
        return json_dumps(out);
    }
    nb::object info = get_attr(self, ID("_masterInfo"));
    if (!locked && !truthy(info)) self.attr(ID("getMasterInfo"))();
    nb::object ports = get_attr(self, ID("_portModes"));
    if (PyList_Check(ports.ptr()) && nb::len(ports) > 0) {
        nb::list names;
        // Modes are shown by name, and a port without a mode gets the text None. An empty list, or
        // a value that is not a list, is passed on unchanged.
        for (nb::handle m : ports) names.append(m.is_none() ? nb::object(nb::str("None")) : get_attr(m, ID("name")));
        ports = names;
    }
    nb::object undef = get_attr(tk().module, ID("undefIfNone"));
    nb::dict d;
    d["address"] = address_of(self);
    d["driverInfo"] = undef(self.attr(ID("getDriverInfo"))());
    // Read from the attribute again and not from info, because getMasterInfo may have filled it a
    // moment ago.
    d["masterInfo"] = undef(get_attr(self, ID("_masterInfo")));
    d["portInfo"] = undef(ports);
    d["connected"] = self.attr(ID("connected"))();
    out["PortmastDriver"] = d;
    return json_dumps(out);
}

}  // namespace

void fill_master_lifecycle(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f);
    c.def("connect", &master_connect, nb::arg("options") = none, nb::arg("check") = f,
          nb::arg("activatePorts") = true);
    c.def("disconnect", &master_disconnect, nb::arg("options") = none, nb::arg("force") = f,
          nb::arg("removeDriverOrigin") = f, nb::arg("check") = f);
    c.def("refreshOptions", &master_refresh_options, nb::arg("options"));
    c.def("getMasterInfo", &get_master_info);
    // Reads the revision from the master on each call and does not use the copy in _masterInfo.
    c.def("readFirmwareVer", [](nb::handle self, nb::handle stat) {
        return self.attr(ID("_readGomRevision"))(gom_bytes(gom::kFirmware), stat);
    }, nb::arg("stat"));
    c.def("isWrongDevice", [](nb::handle self, nb::handle iodd) {
        // Element 1 of the port sequence is the port number that the diagnosis read needs.
        nb::object port = check(PySequence_GetItem(get_attr(iodd, ID("port")).ptr(), 1));
        return self.attr(ID("_readDiagWrongDev"))(port, nb::none());
    }, nb::arg("iodd"));
    c.def("_startConnRefresh", &start_conn_refresh);
    c.def("_stopConnRefresh", &stop_conn_refresh);
    c.def("_checkRefreshConnection", &check_refresh_connection);
    // The event callback takes the place of the keep-alive, so the keep-alive timer is stopped
    // when it starts.
    c.def("_startEventCallback", [](nb::handle self) { self.attr(ID("_stopConnRefresh"))(); });
    // The keep-alive comes back when events stop but the link stays. During a disconnect it must
    // not, or a new timer would be left running for a closed link.
    c.def("_stopEventCallback", [](nb::handle self, nb::handle disconnect) {
        if (!truthy(disconnect)) self.attr(ID("_startConnRefresh"))();
    }, nb::arg("disconnect") = f);
    c.def("__repr__", &master_repr, "Returns the object data in JSON format");
    // These need no instance. The type lookups run inside the lambdas, so the classes they name
    // need not be ready when the bindings are made.
    c.def_static("driverName", [] { return nb::str(kDriverName); });
    c.def_static("getBaseDriverType", [] { return nb::borrow(turck_types().TurckIpBaseDriver); });
    c.def_static("getDriverType", [] { return nb::borrow(turck_types().TurckIp); });
}

}  // namespace velkor::families::turck
