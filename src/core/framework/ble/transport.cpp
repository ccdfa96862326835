// The Bluetooth LE transport: BleBaseDriver (discovery by scanning, the
// adapter probe, its use of the shared event loop) and the reconnection of
// BleMasterDriver.  Every Bluetooth LE operation is a coroutine on the shared
// loop; the central's classes are the module globals BleakScanner,
// BleakClient, BleakError and BleakBluetoothNotAvailableError, read at each
// use so that a central installed later (or a simulated one) is the one used.
#include "framework/driver/base_driver.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/coroutine.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;
using master_core::equal;
using master_core::less;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object global(const char *name) { return get_attr(types().module, nb::str(name)); }

nb::object asyncio(const char *name) { return nb::getattr(host_module("asyncio"), name); }

// Fetched at each call through CommonDriverManager, so a logger that is exchanged later is picked
// up and nothing is cached here.
nb::object frontend_logger() {
    return get_attr(get_attr(tk().CommonDriverManager, ID("iodd")), ID("_logger"));
}

// None, an empty string, an empty container and zero all count as empty.
bool non_empty(nb::handle v) { return !v.is_none() && truthy(v); }

// ---------------------------------------------------------------- base driver

void ble_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    // Set before the base constructor runs, so that a timeout stored during that constructor, for
    // example through refreshOptions, is not overwritten by the default of 2.0.
    set_attr(self, ID("_bleTimeout"), nb::float_(2.0));
    get_attr(types().IoddBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    // Registered only after the base constructor has succeeded; if that raises, there is no use of
    // the loop to give back.
    register_loop();
    try {
        // Records that this instance holds one use of the shared loop. ble_close reads the flag to
        // decide whether there is something to release.
        set_attr(self, ID("_loopUse"), Py_True);
    } catch (nb::python_error &) {
        unregister_loop();  // no use is kept that nothing gives back
        throw;
    }
}

// The masters are disconnected while the loop still runs (their disconnect
// is a coroutine on it); only then is this driver's use of the loop given
// back, once however often close is called.
void ble_close(nb::handle self) {
    // The work sits in a destructor so that it runs both when the base close returns and when it
    // raises.
    struct GiveBack {
        nb::handle self;
        ~GiveBack() {
            PyObject *type, *value, *tb;
            // Sets a pending Python error aside, because the attribute accesses below must run
            // with a clear error indicator. It is put back at the end.
            PyErr_Fetch(&type, &value, &tb);
            try {
                // A close cut short by Ctrl-C leaves the driver valid, with
                // masters still to take down over the loop: the next close
                // gives the loop back.
                if (truthy(get_attr(self, ID("_loopUse"))) && !truthy(get_attr(self, ID("_active")))) {
                    // The flag falls before the release, so a repeated close finds it false and
                    // cannot unregister a second time.
                    set_attr(self, ID("_loopUse"), Py_False);
                    unregister_loop();
                }
            } catch (nb::python_error &e) {
                // An exception must not leave a destructor, least of all during unwinding, where
                // it would end the process. The error is reported as unraisable instead.
                e.discard_as_unraisable(self);
            }
            PyErr_Restore(type, value, tb);
        }
    } giveBack{self};
    get_attr(types().IoddBaseDriver, ID("close"))(self);
}

void ble_refresh_options(nb::handle self, nb::handle options) {
    // None and an empty mapping return early, so the base refreshOptions is not called for them
    // either.
    if (options.is_none() || !truthy(options)) return;
    host_class("builtins", "super")(types().BleBaseDriver, self).attr(ID("refreshOptions"))(options);
    nb::object get = options.attr(ID("get"));
    // Tests for the key, not for its value: {"timeout": None} stores None, while a missing key
    // leaves the present setting alone.
    auto has = [&](const char *key) { return truthy(options.attr(ID("__contains__"))(nb::str(key))); };
    if (has("timeout")) set_attr(self, ID("_bleTimeout"), get(nb::str("timeout")));
    // Unlike timeout, which belongs to the instance, discoverTimeout and connectTimeout are
    // written to the classes and so affect other drivers and masters in the process.
    if (has("discoverTimeout")) set_attr(types().BleBaseDriver, ID("_discoverTimeout"), get(nb::str("discoverTimeout")));
    if (has("connectTimeout"))
        set_attr(types().BleMasterDriver, ID("_minConnectTimeout"), get(nb::str("connectTimeout")));
}

// Missing information becomes None instead of an error, so a bridge can still be built for a
// master whose info is None.
nb::object info_value(nb::handle info, const char *key) {
    if (info.is_none()) return nb::none();
    return info.attr(ID("get"))(nb::str(key));
}

// The parameters are owning objects because the coroutine outlives the call that creates it;
// borrowed handles could dangle after the first suspension. With an address and exactly one hit
// the result is the bridge itself, in other cases a list, which may be empty.
CoTask discover_task(nb::object self, nb::object address, nb::object match) {
    nb::list result;
    nb::list candidates;  // (address, advertisement data or None)
    bool byAddress = non_empty(address);
    if (byAddress) {
        // A given address skips the scan. There is then no advertisement, so the advertisement
        // filter below is passed over and the signal values stay None.
        candidates.append(nb::make_tuple(address, nb::none()));
    } else {
        nb::object scanTime = get_attr(types().BleBaseDriver, ID("_discoverTimeout"));
        // With return_adv the scanner returns a dictionary from address to a pair of device and
        // advertisement data, which is why the second element is taken below.
        nb::object found = co_await global("BleakScanner").attr(ID("discover"))(
            nb::arg("timeout") = scanTime, nb::arg("return_adv") = true);
        if (found.is_none() || !truthy(found)) co_return result;
        for (nb::handle item : found.attr(ID("items"))()) {
            nb::object pair = nb::borrow(item)[1];
            candidates.append(nb::make_tuple(nb::borrow(item)[0], pair[1]));
        }
    }
    nb::object logger = frontend_logger();
    bool matching = non_empty(match);
    for (nb::handle candidate : candidates) {
        nb::object addr = nb::borrow(candidate)[0], adv = nb::borrow(candidate)[1];
        // The match is a prefix and applies to a given address as well: "AA:BB" keeps
        // "AA:BB:01:02:03:04" and drops "AA:CC:01:02:03:04".
        if (matching && !truthy(addr.attr(ID("startswith"))(match))) continue;
        if (!adv.is_none() && !truthy(self.attr(ID("_processDiscoverAdv"))(adv))) continue;
        nb::object answer;
        try {
            // Candidates are queried one after another. One that cannot be opened is skipped, but
            // a different error ends the discovery and the bridges collected so far are lost.
            answer = co_await self.attr(ID("_getMasterInfo"))(addr, nb::none());
        } catch (nb::python_error &e) {
            if (!e.matches(tk().CouldNotOpenMasterException)) throw;
            continue;
        }
        nb::object info = answer[0], master = answer[1];
        nb::object rssi = nb::none(), txPower = nb::none(), special = nb::none();
        if (!adv.is_none()) {
            rssi = get_attr(adv, ID("rssi"));
            txPower = get_attr(adv, ID("tx_power"));
            nb::dict s;
            s["rssi"] = rssi;
            s["txPower"] = txPower;
            special = s;
        }
        nb::object code = info_value(info, "Product Code");
        nb::object bridge = self.attr(ID("_genMasterBridge"))(
            addr, info_value(info, "MAC Address"), info_value(info, "Vendor ID"), info_value(info, "Device ID"),
            info_value(info, "Application Tag"), info_value(info, "Vendor Name"), info_value(info, "Product Name"),
            code, info_value(info, "Firmware Version"), info_value(info, "Serial Number"), special, master);
        // The names come from the device: shown escaped and cut.
        using velkor::toolkin::peer_text;
        // The product code is shown in brackets only if there is one: "X1" becomes " (X1)", and an
        // empty code adds nothing to the message.
        nb::object codeText = non_empty(code) ? percent_format(nb::str(" (%s)"), nb::make_tuple(peer_text(code)))
                                              : nb::object(nb::str(""));
        // Checked first so that the driver name and the escaped texts are not built when debug
        // output is off.
        if (velkor::toolkin::log_wanted(logger, LogOp::debug))
            velkor::toolkin::log(logger, LogOp::debug, "%s discover: %s, %s %s%s, fw %s, rssi %s, txPower %s",
                                 self.attr(ID("driverName"))(), addr, peer_text(info_value(info, "Vendor Name")),
                                 peer_text(info_value(info, "Product Name")), codeText,
                                 peer_text(info_value(info, "Firmware Version")), rssi, txPower);
        result.append(bridge);
    }
    if (byAddress && nb::len(result) == 1) co_return result[0];
    co_return result;
}

// Returns a coroutine object at once; the scan starts when it is awaited. The arguments are
// borrowed into owning objects here to keep them alive until then.
nb::object ble_discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
    return host_coroutine(discover_task(nb::borrow(self), nb::borrow(address), nb::borrow(match)));
}

// The Windows single-threaded-apartment set-up of the central, once per
// process, before the first probe.
void windows_apartment_setup() {
    nb::object system = nb::getattr(host_module("platform"), "system")();
    if (!equal(system, nb::str("Windows"))) return;
    nb::handle cls = types().BleBaseDriver;
    if (truthy(get_attr(cls, ID("_checkSta")))) return;
    // Raised before the attempt, so a failed import or COM call is not tried again by later
    // probes.
    set_attr(cls, ID("_checkSta"), Py_True);
    nb::object allowSta;
    try {
        allowSta = import_from("bleak.backends.winrt.util", "allow_sta");
    } catch (nb::python_error &e) {
        return;
    }
    try {
        nb::object ole32 = nb::getattr(nb::getattr(host_module("ctypes"), "windll"), "ole32");
        nb::object r = nb::getattr(ole32, "CoInitializeEx")(nb::none(), 2);
        // CoInitializeEx returns 1 if COM was already initialised on this thread in the same mode,
        // and then the central is told to accept it. A return of 0 means that this call did the
        // initialisation, so it is undone and repeated in multithreaded mode.
        if (equal(r, nb::int_(1))) {
            velkor::toolkin::log(frontend_logger(), LogOp::debug, "Bleak: enabling sta");
            allowSta();
        } else if (equal(r, nb::int_(0))) {
            nb::getattr(ole32, "CoUninitialize")();
            nb::getattr(ole32, "CoInitializeEx")(nb::none(), 0);
        }
    } catch (nb::python_error &e) {
        // Ordinary errors are dropped because the probe that follows can still give its own
        // answer; KeyboardInterrupt and the like pass through.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Gives a pair of success flag and message, with None as the message on success. Ordinary failures
// become text, so the caller needs no error handling for a missing adapter.
CoTask probe_task() {
    windows_apartment_setup();
    nb::object failure;
    try {
        // The found devices are ignored: a short scan that completes without an error is proof
        // enough, even with no device in range.
        co_await global("BleakScanner").attr(ID("discover"))(nb::arg("timeout") = 0.1);
        co_return nb::make_tuple(true, nb::none());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    nb::object unavailable = global("BleakBluetoothNotAvailableError");
    nb::object text;
    // The class may be None, which an instance test would not accept, so that is checked first.
    // This case also comes before BleakError so that the fixed text wins when a failure belongs to
    // both classes.
    if (!unavailable.is_none() && is_instance(failure, unavailable))
        text = nb::str("Bluetooth is turned off or no adapter was found.");
    else if (is_instance(failure, global("BleakError")))
        text = to_str(failure);
    else
        text = concat(nb::str("Bluetooth: an unexpected error occurred: "), to_str(failure));
    co_return nb::make_tuple(false, text);
}

nb::object check_bluetooth() { return host_coroutine(probe_task()); }

nb::object exist(nb::handle) {
    if (global("BleakScanner").is_none()) return nb::make_tuple(false, nb::none(), nb::str("Bleak not installed"));
    nb::object probe = get_attr(types().BleBaseDriver, ID("checkBluetooth"));
    nb::object pair;
    // asyncio refuses to run a second loop in a thread where one is already running. In that case
    // the probe goes to the shared loop; otherwise a private loop is created for this one call.
    if (!asyncio("_get_running_loop")().is_none()) {
        // If no shared loop exists yet, this call registers a use for the length of the probe and
        // gives it back on success and on failure. An existing loop is used without touching its
        // registration.
        bool started = get_attr(base_class(), ID("_loop")).is_none();
        if (started) register_loop();
        try {
            pair = run_on_shared_loop(probe(), nb::str("checkBluetooth"));
        } catch (nb::python_error &) {
            if (started) unregister_loop();
            throw;
        }
        if (started) unregister_loop();
    } else {
        nb::object loop = asyncio("new_event_loop")();
        try {
            pair = loop.attr(ID("run_until_complete"))(probe());
        } catch (nb::python_error &) {
            // The private loop is closed on the error path too, since it would otherwise leak its
            // resources.
            loop.attr(ID("close"))();
            throw;
        }
        loop.attr(ID("close"))();
    }
    // Reorders the pair into three values, with None in the middle: (False, "text") becomes
    // (False, None, "text").
    return nb::make_tuple(pair[0], nb::none(), pair[1]);
}

// ---------------------------------------------------------------- master reconnect

// Clears _reconnectRunning however the reconnection ends (also when its
// coroutine is closed unfinished).
struct RunningFlag {
    nb::object self;
    // False makes the destructor do nothing; it is armed only while _reconnectRunning has been
    // raised by this reconnection.
    bool armed = false;
    ~RunningFlag() {
        if (!armed) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Uses the plain C call, which reports failure by its return value, because a throwing
        // helper must not be used in a destructor.
        if (PyObject_SetAttr(self.ptr(), ID("_reconnectRunning").ptr(), Py_False) != 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

bool running(nb::handle self) { return truthy(get_attr(self, ID("_reconnectRunning"))); }

bool link_up(nb::handle client) { return truthy(get_attr(client, ID("is_connected"))); }

// Awaits the family's cleanup and the client's disconnect, ignoring failures.
CoTask release_client(nb::object self, nb::object client, bool cleanup) {
    // Cleanup needs the link, so it comes before the disconnect. Its failure does not stop the
    // disconnect, while cancellation and other errors outside Exception are passed on.
    if (cleanup) {
        try {
            co_await self.attr(ID("_cleanupBeforeDisonnect"))(client);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    try {
        co_await client.attr(ID("disconnect"))();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    co_return nb::none();
}

CoTask reconnect_task(nb::object self, nb::object retries, nb::object delay) {
    nb::object base = get_attr(self, ID("baseDrv"));
    nb::object scan = get_attr(base, ID("_discoverTimeout"));
    nb::object minimum = get_attr(types().BleMasterDriver, ID("_minConnectTimeout"));
    // Takes the larger of the two: 15.0 and 41.0 give 41.0, and a scan time of 60 would give 60.
    nb::object connectTimeout = less(scan, minimum) ? minimum : scan;
    bool unlimited = less(retries, nb::int_(0));
    // Counts the first try separately from the retries: with retries 0 the loop runs once, with 2
    // it runs three times, and a negative value never ends it by count.
    auto more = [&](long done) { return unlimited || !less(retries, nb::int_(done)); };

    // Another reconnection is already at work, so this call only waits for it. A period lasts
    // about as many seconds as the connect timeout, in steps of one second, so the end is noticed
    // quickly. With retries 0 and a timeout of 41.0 it waits about 41 seconds at most.
    if (running(self)) {
        long steps = velkor::host::as_int64(master_core::to_int(connectTimeout));
        for (long periods = 0; running(self) && more(periods);) {
            ++periods;
            for (long i = 0; i < steps && running(self); ++i) co_await asyncio("sleep")(1.0);
        }
        if (!unlimited && get_attr(self, ID("_client")).is_none()) self.attr(ID("_reconnectCheck"))(nb::none());
        co_return nb::none();
    }
    // There is no suspension between the test of this flag and its raising, so two coroutines on
    // the same loop cannot both get past the test.
    set_attr(self, ID("_reconnectRunning"), Py_True);
    RunningFlag flag{self, true};
    nb::object info = nb::none();

    nb::object old = get_attr(self, ID("_client"));
    if (!old.is_none()) {
        // A link that is still up is closed properly before the reference is dropped; a client
        // that is already disconnected is just forgotten.
        if (link_up(old)) co_await host_coroutine(release_client(self, old, true));
        set_attr(self, ID("_client"), Py_None);
    }
    for (long attempts = 0; more(attempts);) {
        // Looked at before each attempt, so clearing _connected during the pause ends the loop.
        // This exit skips _reconnectCheck, and RunningFlag lowers the running flag.
        if (!truthy(get_attr(self, ID("_connected")))) co_return nb::none();
        ++attempts;
        nb::object client = global("BleakClient")(get_attr(self, ID("address")), nb::arg("timeout") = connectTimeout,
                                                  nb::arg("disconnected_callback") = self.attr(ID("_devDisconnectedCb")));
        try {
            co_await client.attr(ID("connect"))();
            // The client is passed along because _client is not set yet. It is stored only after
            // the initialisation has succeeded, and before getMasterInfo, which gets no client
            // argument.
            co_await self.attr(ID("_initAfterConnect"))(client);
            set_attr(self, ID("_client"), client);
            info = co_await self.attr(ID("getMasterInfo"))();
            // A connection without master information counts as a failed attempt, just like an
            // exception.
            if (!non_empty(info)) set_attr(self, ID("_client"), Py_None);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            set_attr(self, ID("_client"), Py_None);
            info = nb::none();
        }
        // A failed attempt can leave the link open. It is released here, because the next attempt
        // creates a new client and would lose track of this one.
        if (!non_empty(info) && link_up(client)) co_await host_coroutine(release_client(self, client, true));
        if (non_empty(info)) break;
        co_await asyncio("sleep")(delay);
    }
    set_attr(self, ID("_reconnectRunning"), Py_False);
    // Disarmed because the flag is already down; otherwise the destructor could later lower a flag
    // that a newer reconnection has raised.
    flag.armed = false;
    self.attr(ID("_reconnectCheck"))(info);
    velkor::toolkin::log(frontend_logger(), LogOp::warning, "%s: Connection back again",
                         get_attr(self, ID("address")));
    co_return nb::none();
}

nb::object ble_reconnect(nb::handle self, nb::handle options, nb::handle retries, nb::handle delay) {
    return host_coroutine(reconnect_task(nb::borrow(self), nb::borrow(retries), nb::borrow(delay)));
}

}  // namespace

// Works on existing types, so define_ble_comm_classes must have run before. The coroutine support
// is defined first because the methods attached below return its objects.
void fill_ble_transport(nb::module_ &m) {
    define_host_coroutine(m);
    nb::object none = nb::none();
    ClassBuilder base(types().BleBaseDriver);
    base.def("__init__", &ble_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
             nb::arg("portNumbering") = 0);
    base.def("close", &ble_close);
    base.def("refreshOptions", &ble_refresh_options, nb::arg("options"));
    base.def("_bleDiscover", &ble_discover, nb::arg("address") = none, nb::arg("options") = none,
             nb::arg("match") = none);
    base.def_static("exist", &exist, nb::arg("searchPaths") = none);
    base.def_static("checkBluetooth", &check_bluetooth);

    ClassBuilder master(types().BleMasterDriver);
    master.def("reconnect", &ble_reconnect, nb::arg("options") = none, nb::kw_only(), nb::arg("retries") = 0,
               nb::arg("delay") = 3.0, "Reconnect master.");
    // The new definition replaces the wrapped placeholder, so the hybrid wrapper has to be applied
    // again.
    wrap_hybrid(master, "reconnect");
}

}  // namespace velkor::framework
