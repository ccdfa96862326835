// The Aerwin masters over Bluetooth LE: the base driver (options, the
// advertisement filter, master lookup and discovery) and the master driver
// (GATT link with supervision and unlimited reconnection, the command
// exchange on the command characteristic, process data and streaming on the
// process-data characteristic).  Every operation that reaches the air is a
// coroutine on the shared loop; the central's classes are the module globals
// of `_PortdevBase`, read at each use.
#include <exception>

#include "families/aerwin/aerwin_internal.hpp"
#include "families/aerwin/engine/aerwin_frames.hpp"
#include "framework/driver/base_driver.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/coroutine.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::aerwin {

using namespace velkor::host;
namespace fw = velkor::framework;
namespace engine = velkor::aerwin;
using fw::master_core::equal;
using fw::master_core::less;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

// Builds the two Python classes of the Bluetooth driver and implements their operations as
// coroutines that call each other through Python attributes. A command passes through _writeCmdEx,
// which holds the exchange lock, writes the frame and waits; the reply arrives in the notification
// callback, which stores it in _ret and sets _write_received to wake the waiter. Events on the
// same characteristic are split off before they can wake it. Process data comes over a second
// characteristic and goes from its callback into the stream buffer. Connecting must set _client
// and switch notifications on before the first command, and failures after the link is up lead to
// drop_link.
velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
nb::object registry() { return get_attr(fw::types().IoddBaseDriver, ID("commonDrivers")); }
nb::object central(const char *name) { return get_attr(fw::types().module, nb::str(name)); }
nb::object asyncio(const char *name) { return nb::getattr(host_module("asyncio"), name); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }
// Looked up on the driver class at each call, so a changed class attribute takes effect at the
// next use. An attribute set on an instance or a subclass is not seen here.
nb::object rw_uuid() { return get_attr(classes().AerwinBleBaseDriver, ID("RW_UUID")); }
nb::object pd_uuid() { return get_attr(classes().AerwinBleBaseDriver, ID("R_PD_IN_UUID")); }

// The advertisement filter compares this as text, so its spelling, lower case included, has to
// match the form in which the central reports service UUIDs.
const char kService[] = "82d3bd6c-e61e-4c82-f343-77126cdcf903";
const char kDriverName[] = "aerwin-BLE";

// True for the time-out of a wait and for the central's device-not-found
// error (by the name of its class or of one of its bases).
bool is_timeout(nb::handle err) {
    // In older Python releases asyncio.TimeoutError is a class of its own and not the built-in
    // one, so both are checked.
    return is_instance(err, nb::handle(PyExc_TimeoutError)) || is_instance(err, asyncio("TimeoutError"));
}

bool not_reachable(nb::handle err) {
    if (is_timeout(err)) return true;
    // Matching by name along the whole __mro__ needs no reference to the central's exception class
    // and still accepts classes derived from it.
    nb::object mro = get_attr(nb::handle((PyObject *) Py_TYPE(err.ptr())), ID("__mro__"));
    for (nb::handle cls : mro)
        if (equal(get_attr(cls, ID("__name__")), nb::str("BleakDeviceNotFoundError"))) return true;
    return false;
}

// ---------------------------------------------------------------- base driver

void ble_base_init(nb::handle self, nb::handle driverPaths, nb::handle optionsArg, nb::handle portNumbering) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    // Set before the base initialiser runs, so the attribute exists even on a driver that is
    // refused or fails halfway. It turns true only after the registry check has passed.
    set_attr(self, ID("_active"), Py_False);
    get_attr(fw::types().BleBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    nb::handle cls = nb::handle((PyObject *) Py_TYPE(self.ptr()));
    // This check comes after the base initialiser, which is why a refusal has something to give
    // back before it raises.
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(cls))) {
        // a refused driver gives its use of the shared loop back
        set_attr(self, ID("_loopUse"), Py_False);
        fw::unregister_loop();
        raise(tk().DriverException, concat(self.attr(ID("driverName"))(), nb::str(" already active.")));
    }
    // The dict is created inside the loop, so the four attributes do not share one object.
    // _hasConnErr is a dict here, while the master driver keeps a plain flag under the same name.
    for (auto name : {"_readBuffer", "_hasConnErr", "lastConnTime", "_masterThreadLocks"})
        set_attr(self, nb::str(name), nb::dict());
    set_attr(self, ID("_version"), nb::str("1.9.2"));
    set_attr(self, ID("_build"), nb::str("0001"));
    set_attr(self, ID("_datum"), nb::str("2026/02/01"));
    set_attr(self, ID("_lastEventCheckTime"), nb::dict());
    set_attr(self, ID("_eventCheckDisabled"), nb::dict());
    set_attr(self, ID("_active"), Py_True);
    self.attr(ID("refreshOptions"))(options);
    // Registration is the last step: a driver whose options could not be applied raises above and
    // does not enter the registry.
    registry().attr(ID("addBaseDriver"))(self);
}

CoTask get_master_task(nb::object self, nb::object target, nb::object options, nb::object connect) {
    nb::object opts = velkor::framework::master_options(self, options);
    try {
        nb::object master = co_await classes().AerwinBleMasterDriver.attr(ID("create"))(self, target, opts, connect);
        co_return master;
    } catch (nb::python_error &e) {
        // Only ordinary exceptions that mean time-out or device not found are translated.
        // Cancellation and KeyboardInterrupt derive from BaseException and pass unchanged, as do
        // other errors.
        if (!e.matches(PyExc_Exception) || !not_reachable(e.value())) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

// Returns the pair (info, master). A registered master is asked directly if it is connected;
// otherwise it is connected for a moment, its info taken, and disconnected again. An address that
// is not registered goes through getMaster, which creates and registers the master.
CoTask master_info_task(nb::object self, nb::object address, nb::object options) {
    if (truthy(registry().attr(ID("checkMasterDriver"))(address))) {
        nb::object master = registry().attr(ID("getMasterDriver"))(address);
        // Compares object identity: a master that belongs to another base driver instance is
        // refused, even if that driver is of the same class.
        if (get_attr(master, ID("baseDrv")).ptr() != self.ptr())
            raise(tk().CouldNotOpenMasterException, "Occupied by another driver");
        nb::object info;
        if (truthy(master.attr(ID("connected"))())) {
            info = co_await master.attr(ID("getMasterInfo"))();
        } else {
            co_await master.attr(ID("connect"))(options, nb::arg("check") = true);
            // No further exchange is needed here, because connect has just read the master info
            // and left it in _masterInfo.
            info = get_attr(master, ID("_masterInfo"));
            co_await master.attr(ID("disconnect"))();
        }
        co_return nb::make_tuple(info, master);
    }
    // The connect argument stays at its default of false, so create_task brings the link up just
    // long enough to fill _masterInfo and closes it again. The return below reads that stored
    // info, not the device.
    nb::object master = co_await self.attr(ID("getMaster"))(address, options);
    self.attr(ID("_registerMasterIp"))(address);
    co_return nb::make_tuple(get_attr(master, ID("_masterInfo")), master);
}

CoTask get_master_info_task(nb::object self, nb::object address) {
    nb::object pair = co_await self.attr(ID("_getMasterInfo"))(address, nb::none());
    co_return nb::object(pair[0]);
}

// ---------------------------------------------------------------- master: link

nb::object connect_timeout(nb::handle self) {
    nb::object scan = get_attr(get_attr(self, ID("baseDrv")), ID("_discoverTimeout"));
    nb::object minimum = get_attr(fw::types().BleMasterDriver, ID("_minConnectTimeout"));
    // The longer of the two wins: with a minimum of 10, a discovery time-out of 5 gives 10 and one
    // of 20 gives 20.
    return less(minimum, scan) ? scan : minimum;
}

void ble_master_init(nb::handle self, nb::handle baseDrv, nb::handle addressArg, nb::handle options,
                     nb::handle connect) {
    nb::object address = nb::borrow(addressArg);
    // The caller may pass a discovered device object instead of a string; its address attribute is
    // then used from here on.
    if (!PyUnicode_Check(address.ptr())) address = get_attr(address, ID("address"));
    // The three bases are initialised by separate explicit calls. The attributes below are set
    // afterwards, so a base cannot overwrite them during its own initialisation.
    get_attr(classes().AerwinMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(fw::types().BleMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    get_attr(fw::types().UsbCommDriver, ID("__init__"))(self);
    set_attr(self, ID("_commAddr"), address);
    set_attr(self, ID("_write_received"), asyncio("Event")());
    // A one-slot mailbox between rw_handler and the waiting exchange: the callback stores a reply
    // here and then sets the event. A newer reply overwrites an older one.
    set_attr(self, ID("_ret"), Py_None);
    // How many of the next process-data notifications pd_handler still has to skip; 0 means that
    // the next one is kept.
    set_attr(self, ID("_streamDiscard"), nb::int_(0));
    // rw_handler passes events on with port number 0, hence the counter under this key.
    get_attr(self, ID("eventCounters"))[nb::int_(0)] = 0;
    set_attr(self, ID("minEventcheckTime"), nb::float_(1.0));
    // one exchange per master at a time, from its write to its reply
    set_attr(self, ID("_exchangeLock"), asyncio("Lock")());
}

// Returns a master only after its link has come up once. With connect false the link is opened as
// a check and closed again; with connect true it stays open. The registry gets the master only
// after this succeeded, so an unreachable address leaves no entry.
CoTask create_task(nb::object cls, nb::object baseDrv, nb::object address, nb::object options, bool connect) {
    nb::object master = cls(baseDrv, address, options);
    std::exception_ptr failure;
    // C++ does not allow co_await inside a catch block. The error is therefore stored, the
    // awaiting clean-up runs after the block, and the error is thrown again. connect_task uses the
    // same pattern several times.
    try {
        co_await master.attr(ID("connect"))(options, nb::arg("check") = !connect);
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!connect && truthy(get_attr(master, ID("_connected"))))
            co_await master.attr(ID("disconnect"))(options, nb::arg("check") = true);
        std::rethrow_exception(failure);
    }
    if (!connect && truthy(get_attr(master, ID("_connected"))))
        co_await master.attr(ID("disconnect"))(options, nb::arg("check") = true);
    // The address is read back from the master, since the one passed in may have been a device
    // object that the constructor reduced to its address.
    registry().attr(ID("addMasterDriver"))(address_of(master), master);
    co_return master;
}

// Gives up a link that came up but did not become a connection.
CoTask drop_link(nb::object self, nb::object client) {
    // An ordinary error while disconnecting is swallowed, so that the caller can go on to raise
    // the error that made it give the link up. Cancellation still passes through.
    try {
        co_await client.attr(ID("disconnect"))();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // With the client cleared, a later command raises MasterNotConnectedException instead of
    // writing to a link that was given up.
    set_attr(self, ID("_client"), Py_None);
    co_return nb::none();
}

// Goes through fixed stages: link, characteristic lookup, notifications and master info,
// registration, connected flag. A failure in a stage after the link undoes what came before and
// then raises the first error again.
CoTask connect_task(nb::object self, nb::object options, bool checkOnly) {
    nb::object address = address_of(self);
    if (truthy(self.attr(ID("connected"))()))
        raise(tk().DriverException, concat(concat(nb::str("Master "), nb::str(address)), nb::str(" already connected.")));
    // Taken before the link is requested, so the connect statistic covers the lookup and the
    // reading of the master info as well as the radio link.
    double t0 = velkor::toolkin::monotonic_seconds();
    fw::master_core::ConnectUndo undo(self);
    // The callback is installed before the link exists, but it ignores a loss while _connected is
    // false. A link that drops during this set-up therefore ends in an error here and does not
    // start a reconnection from the callback.
    nb::object client = central("BleakClient")(address, nb::arg("timeout") = connect_timeout(self),
                                               nb::arg("disconnected_callback") = self.attr(ID("_devDisconnectedCb")));
    co_await client.attr(ID("connect"))();
    bool found = false;
    std::exception_ptr lookupFailed;
    try {
        nb::object services = get_attr(client, ID("services"));
        // Both characteristics must be present. If either is missing the peer counts as not being
        // such a master, and the link is dropped further down with a not-found error.
        found = !services.attr(ID("get_characteristic"))(rw_uuid()).is_none() &&
                !services.attr(ID("get_characteristic"))(pd_uuid()).is_none();
    } catch (nb::python_error &) {
        lookupFailed = std::current_exception();
    }
    if (lookupFailed) {
        // The client need not have a close method. If it has one, the method may be plain or
        // return an awaitable, and both forms are handled.
        nb::object close = get_attr_opt(client, ID("close"));
        if (close.is_valid()) {
            try {
                nb::object r = close();
                // The awaitable is scheduled and not awaited, so closing runs beside drop_link and
                // does not hold it up.
                if (!r.is_none() && nb::hasattr(r, "__await__")) asyncio("ensure_future")(r);
            } catch (nb::python_error &inner) {
                // Reported without being raised, so a failing close does not hide the lookup error
                // that is thrown below.
                inner.discard_as_unraisable(self);
            }
        }
        // the link is up: give it up too, or the master refuses every other central
        co_await host_coroutine(drop_link(self, client));
        std::rethrow_exception(lookupFailed);
    }
    nb::object info = nb::none();
    if (found) {
        // Must be set before the next two awaits: getMasterInfo and the commands beneath it take
        // the client from this attribute and raise if it is None.
        set_attr(self, ID("_client"), client);
        std::exception_ptr failure;
        try {
            // Notifications have to be on before the master info is read, because the replies to
            // its commands arrive as notifications. In the other order the first command would
            // wait until its time-out.
            co_await self.attr(ID("_initAfterConnect"))(client);
            info = co_await self.attr(ID("getMasterInfo"))();
        } catch (nb::python_error &) {
            failure = std::current_exception();
        }
        if (failure) {
            // the link is up: close it, or the master refuses every other central
            co_await host_coroutine(drop_link(self, client));
            std::rethrow_exception(failure);
        }
    }
    // Reached both when a characteristic is missing and when the info came back empty. In either
    // case the radio link is still up and has to be dropped before the error is raised.
    if (!found || info.is_none() || !truthy(info)) {
        co_await host_coroutine(drop_link(self, client));
        raise(tk().DriverException,
              concat(concat(self.attr(ID("driverName"))(), nb::str(" master not found at ")), nb::str(address)));
    }
    std::exception_ptr refused;
    try {
        // The registry can refuse the master, for which reason this is done before _connected is
        // set; a refusal then only has the link to undo.
        registry().attr(ID("addActiveMasterDriver"))(address, self);
    } catch (nb::python_error &) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await host_coroutine(drop_link(self, client));
        std::rethrow_exception(refused);
    }
    std::exception_ptr late;
    try {
        // A mere check does not enter the connect statistic.
        if (!checkOnly) self.attr(ID("_connectStat"))(velkor::toolkin::monotonic_seconds() - t0);
        set_attr(self, ID("_connected"), Py_True);
    } catch (nb::python_error &) {
        late = std::current_exception();
    }
    if (late) {
        // registered, yet not connected (Ctrl-C): neither stays
        undo({});
        co_await host_coroutine(drop_link(self, client));
        std::rethrow_exception(late);
    }
    co_return nb::none();
}

CoTask disconnect_task(nb::object self, nb::object options, nb::object force, nb::object removeDriverOrigin,
                       nb::object check) {
    nb::object address = address_of(self);
    // A master that is already disconnected is accepted only with removeDriverOrigin, so that its
    // registration can still be removed.
    if (!truthy(self.attr(ID("connected"))()) && !truthy(removeDriverOrigin))
        raise(tk().DriverException,
              concat(concat(nb::str("Master "), nb::str(address)), nb::str(" already disconnected.")));
    // First pass, with checkOnly; the real call follows below. An error raised at this point
    // leaves notifications, flag and link as they were.
    self.attr(ID("_disconnectMaster"))(options, force, nb::arg("checkOnly") = true);
    nb::object client = get_attr(self, ID("_client"));
    // Notifications are stopped while the link is still up, since unsubscribing needs the client.
    if (!client.is_none()) co_await self.attr(ID("_cleanupBeforeDisonnect"))(client);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    // Cleared before the client disconnects: dev_disconnected_cb then sees an intended end and
    // returns, instead of starting to reconnect.
    set_attr(self, ID("_connected"), Py_False);
    self.attr(ID("_disconnectMaster"))(options, force, removeDriverOrigin);
    if (truthy(get_attr(self, ID("_reconnectRunning")))) {
        log(logger(), LogOp::info, "%s: Disconnecting: waiting for reconnect to stop...", address);
        // Bounds the wait for a running reconnection. With a connect time-out of 10 it sleeps at
        // most ten times for one second, and ends early once the flag is cleared; after that it
        // goes on regardless.
        long steps = velkor::host::as_int64(fw::master_core::to_int(connect_timeout(self)));
        for (long i = 0; i < steps && truthy(get_attr(self, ID("_reconnectRunning"))); ++i)
            co_await asyncio("sleep")(1.0);
    }
    // Read again, because a reconnection that ran during the wait may have put a new client in
    // place of the one read above.
    client = get_attr(self, ID("_client"));
    if (!client.is_none()) {
        try {
            co_await client.attr(ID("disconnect"))();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A failed disconnect is only logged, and the client is forgotten all the same, so the
            // master object ends up disconnected either way.
            log(logger(), LogOp::warning, "Failed to disconnect BLE client: %s", velkor::toolkin::peer_text(e.value()));
        }
        set_attr(self, ID("_client"), Py_None);
    }
    co_return nb::none();
}

void dev_disconnected_cb(nb::handle self, nb::handle client) {
    // Two cases are ignored: a loss during a running reconnection, which would otherwise start a
    // second one, and a loss while not connected, as during set-up or after an intended
    // disconnect.
    if (truthy(get_attr(self, ID("_reconnectRunning"))) || !truthy(get_attr(self, ID("_connected")))) return;
    // Stays set until the next command gets its reply; write_cmd_ex_task clears it then.
    set_attr(self, ID("_hasConnErr"), Py_True);
    log(logger(), LogOp::warning, "%s: Connection lost: master out of range or no power. Try reconnecting...",
        address_of(self));
    if (!truthy(get_attr(self, ID("_reconnectRunning")))) {
        // The callback is a plain function and cannot await, so the reconnection is started as a
        // task on the shared loop. The value -1 asks for retries without a limit.
        nb::object coro = self.attr(ID("reconnect"))(nb::arg("retries") = -1);
        asyncio("ensure_future")(coro, nb::arg("loop") = get_attr(fw::types().IoddBaseDriver, ID("_loop")));
    }
}

CoTask init_after_connect_task(nb::object self, nb::object client) {
    co_await client.attr(ID("start_notify"))(rw_uuid(), self.attr(ID("_rwHandler")));
    // If streaming is still marked active, as after a lost link, the new client has to subscribe
    // to process data as well; otherwise the stream would stay silent after the connection is
    // back.
    if (truthy(self.attr(ID("isStreamingActive"))()))
        co_await client.attr(ID("start_notify"))(pd_uuid(), self.attr(ID("_pdHandler")));
    co_return nb::none();
}

CoTask cleanup_task(nb::object self, nb::object client) {
    co_await client.attr(ID("stop_notify"))(rw_uuid());
    // Mirrors the subscription at connect: process data is unsubscribed only if streaming is
    // active.
    if (truthy(self.attr(ID("isStreamingActive"))())) co_await client.attr(ID("stop_notify"))(pd_uuid());
    co_return nb::none();
}

// ---------------------------------------------------------------- master: exchange

nb::object stat_add(nb::handle stat, nb::handle name, double value) {
    return get_attr(stat, name).attr(ID("add"))(value);
}

// Runs one complete exchange and returns the checked raw reply. rw_handler does not compare a
// reply with the command that was sent, so the pairing rests on the lock: from the clearing of the
// event to the reading of _ret no other command may be on its way.
CoTask write_cmd_ex_task(nb::object self, nb::object cmd, nb::object stat, nb::object value) {
    // Built before the lock is taken, so a bad argument fails without making other commands wait.
    nb::object frame = get_attr(classes().AerwinMasterDriver, ID("_genCmd"))(cmd, value);
    nb::object lock = get_attr(self, ID("_exchangeLock"));
    co_await lock.attr(ID("acquire"))();
    // Gives the lock back on every way out, including errors and a cancellation that surfaces at a
    // co_await. It is constructed only after acquire has finished, so a cancelled wait for the
    // lock releases nothing.
    struct Release {
        nb::object lock;
        ~Release() {
            PyObject *t, *v, *tb;
            // The destructor may run while a Python error is pending. The error is set aside for
            // the call to release and restored afterwards, because Python code must not be called
            // with an error set.
            PyErr_Fetch(&t, &v, &tb);
            try {
                lock.attr(ID("release"))();
            } catch (nb::python_error &e) {
                e.discard_as_unraisable(lock);
            }
            PyErr_Restore(t, v, tb);
        }
    } release{lock};
    nb::object event = get_attr(self, ID("_write_received"));
    // A late reply to an earlier, timed-out command may have left the event set, and the wait
    // would then return at once with old data. Clearing after the write instead could wipe out the
    // signal of a quick reply.
    event.attr(ID("clear"))();
    double t0 = velkor::toolkin::monotonic_seconds();
    // Read only once the lock is held, since a disconnect or reconnect may have changed the client
    // while this command was queued.
    nb::object client = get_attr(self, ID("_client"));
    if (client.is_none()) raise(tk().MasterNotConnectedException);
    // With response set, the write completes only when the peer has acknowledged it. The time-out
    // below therefore covers just the wait for the notification and not this write.
    co_await client.attr(ID("write_gatt_char"))(rw_uuid(), frame, nb::arg("response") = true);
    double t1 = velkor::toolkin::monotonic_seconds();
    try {
        co_await asyncio("wait_for")(event.attr(ID("wait"))(), get_attr(get_attr(self, ID("baseDrv")), ID("_bleTimeout")));
    } catch (nb::python_error &e) {
        if (is_timeout(e.value())) set_attr(self, ID("_hasConnErr"), Py_True);
        throw;
    }
    // Cleared before the reply is checked: an answer that reports an error still proves that the
    // link works.
    set_attr(self, ID("_hasConnErr"), Py_False);
    if (!stat.is_none()) {
        // If the acknowledged write takes 30 ms and the reply another 20 ms, receiveDuration gets
        // 0.02 and sendReceiveDuration 0.05. Time spent waiting for the lock is in neither.
        stat_add(stat, ID("receiveDuration"), velkor::toolkin::monotonic_seconds() - t1);
        stat_add(stat, ID("sendReceiveDuration"), velkor::toolkin::monotonic_seconds() - t0);
    }
    // Fetched while the lock is still held, because the next exchange may overwrite _ret.
    nb::object ret = get_attr(self, ID("_ret"));
    check_cmd_ret(ret, cmd);
    co_return ret;
}

nb::object write_cmd_ex(nb::handle self, nb::handle cmd, nb::handle stat, nb::handle value) {
    return host_coroutine(write_cmd_ex_task(nb::borrow(self), nb::borrow(cmd), nb::borrow(stat), nb::borrow(value)));
}

CoTask write_cmd_task(nb::object self, nb::object cmd, nb::object stat, nb::object value) {
    nb::object ret = co_await self.attr(ID("_writeCmdEx"))(cmd, stat, value);
    // This is the difference from _writeCmdEx: the reply also passes through process_cmd_ret.
    // Parameter reads and writes skip this step and hand the raw reply to process_isdu_ret.
    co_return process_cmd_ret(ret, cmd);
}

CoTask read_cmd_str_task(nb::object self, nb::object cmd, nb::object stat) {
    nb::object data = co_await self.attr(ID("_writeCmd"))(cmd, stat, nb::bytes("", 0));
    // Decoding is strict, so a reply that is not valid UTF-8 raises UnicodeDecodeError.
    co_return data.attr(ID("decode"))("utf-8");
}

// Runs in the Bluetooth library's notification callback: a cut frame is
// dropped with a debug line, never raised into the library's loop.
void rw_handler(nb::handle self, nb::handle characteristic, nb::handle data) {
    std::string frame = bytes_arg(data);
    const engine::Datagram kind = engine::classify(frame);
    const bool cutEvent = kind == engine::Datagram::Event && !engine::event_complete(frame);
    if (kind == engine::Datagram::Event && !cutEvent) {
        // A complete event is handled here and returns without touching _ret or _write_received,
        // so an event that arrives in the middle of an exchange is not taken for the reply.
        self.attr(ID("_processEvent"))(0, nb::bytes(frame.data(), frame.size()), address_of(self),
                                       get_attr(classes().AerwinMasterDriver, ID("_parseAerwinRawEvent")),
                                       self.attr(ID("_processMasterEventsState")), false);
        return;
    }
    // Not every short frame is cut. An empty one, one that begins with kFramePd and the single
    // byte kDiscoveryAnswer pass on as replies. When another short frame is dropped, the waiting
    // command goes on waiting and times out if no further reply comes.
    const bool cutReply = kind == engine::Datagram::Short && !frame.empty() && frame[0] != char(engine::kFramePd) &&
                          frame != std::string(1, char(engine::kDiscoveryAnswer));
    if (cutEvent || cutReply) {
        log(logger(), LogOp::debug, "%s %s: dropped short %s: %s", nb::str(kDriverName), address_of(self),
            nb::str(cutEvent ? "event" : "reply"), nb::str(engine::hex_bytes(frame).c_str()));
        return;
    }
    // The reply is stored before the event is set, so the exchange that wakes up finds it in
    // place.
    set_attr(self, ID("_ret"), nb::bytes(frame.data(), frame.size()));
    get_attr(self, ID("_write_received")).attr(ID("set"))();
}

nb::object stat_for(nb::handle self, nb::handle stat, nb::handle port) {
    return stat.is_none() ? self.attr(ID("_getStat"))(port) : nb::borrow(stat);
}

// Keeps only the low eight bits, so 300 would be sent as 44; callers have to stay within one byte.
nb::bytes one_byte(long v) {
    char c = char(v);
    return nb::bytes(&c, 1);
}

// Index 0 is the direct parameter page and is collected through command 1, possibly in several
// replies. Every other index is sent as one request frame through command 4.
CoTask read_task(nb::object self, nb::object port, nb::object index, nb::object subIdx, nb::object statArg,
                 nb::object iodd) {
    nb::object stat = stat_for(self, statArg, port);
    long idx = int_arg(index), sub = int_arg(subIdx);
    if (idx == 0) {
        // Subindex 0 asks for the whole page of 16 bytes, any other subindex for a single byte.
        std::size_t wanted = sub == 0 ? 16 : 1;
        std::string page;
        int empty = 0;
        double t0 = velkor::toolkin::monotonic_seconds();
        while (page.size() < wanted) {
            // The number of bytes already collected is the offset of the next request. If the
            // first reply brings 10 bytes, the second address is computed from offset 10.
            long addr = frame_step([&] { return engine::page_address(sub, page.size()); });
            // No statistic is passed for the single parts; the duration of the whole read is added
            // once after the loop.
            nb::object data = co_await self.attr(ID("_writeCmd"))(1, nb::none(), one_byte(addr));
            std::string d = bytes_arg(data);
            if (d.empty()) {
                // Keeps the loop finite when the master answers without data. The counter is not
                // reset by a good reply, so the sixteenth empty answer of the whole read raises,
                // wherever it falls.
                if (++empty >= 16)
                    raise(tk().DriverException, percent_format(nb::str("No data from direct parameter page at address %d"),
                                                               nb::make_tuple(addr)));
                continue;
            }
            page += d;
        }
        if (!stat.is_none()) stat_add(stat, ID("sendReceiveDuration"), velkor::toolkin::monotonic_seconds() - t0);
        // The last reply may bring more than was needed: two replies of 10 bytes make 20, of which
        // the first 16 are returned.
        co_return to_bytes(page.substr(0, wanted));
    }
    std::string req = frame_step([&] { return engine::isdu_request(idx, sub, {}, true); });
    nb::object ret = co_await self.attr(ID("_writeCmdEx"))(4, stat, to_bytes(req));
    co_return process_isdu_ret(ret, index, subIdx, iodd);
}

CoTask write_task(nb::object self, nb::object port, nb::object index, nb::object subIdx, nb::object data,
                  nb::object statArg, nb::object iodd) {
    nb::object stat = stat_for(self, statArg, port);
    long idx = int_arg(index), sub = int_arg(subIdx);
    std::string value = bytes_arg(data);
    std::string req = frame_step([&] { return engine::isdu_request(idx, sub, value, false); });
    nb::object ret = co_await self.attr(ID("_writeCmdEx"))(4, stat, to_bytes(req));
    nb::object result = process_isdu_ret(ret, index, subIdx, iodd);
    co_return nb::int_(truthy(result) ? 1 : 0);
}

// Reads the page through the public read and parses it. A failure is raised as a DriverException,
// or with noneIfException gives a tuple of four None values, so callers can unpack the result in
// both cases. Cancellation is not turned into either.
CoTask read_page1_task(nb::object self, nb::object port, nb::object iodd, bool noneIfException) {
    nb::object page;
    try {
        page = co_await self.attr(ID("read"))(port, 0, 0, self.attr(ID("_getStat"))(port), iodd);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!noneIfException) raise(tk().DriverException, concat(nb::str("Device not found: "), to_str(e.value())));
        page = nb::none();
    }
    if (page.is_none()) co_return nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none());
    co_return get_attr(fw::types().Portdev, ID("parseDirectParameterPage"))(page);
}

CoTask master_info_read_task(nb::object self) {
    nb::object stat = self.attr(ID("_getStat"))(-1);
    nb::object client = get_attr(self, ID("_client"));
    if (client.is_none()) raise(tk().MasterNotConnectedException);
    nb::object appTag;
    nb::object table = get_attr(get_attr(client, ID("services")), ID("characteristics"));
    // Bleak keys this table by the integer handle of the characteristic. Without an entry at 21,
    // get returns None and the client's name serves as the tag.
    nb::object tagChar = table.attr(ID("get"))(21);
    if (!tagChar.is_none()) {
        nb::object value = co_await client.attr(ID("read_gatt_char"))(tagChar);
        appTag = check(velkor::host::host_call([&] {
            return PyObject_CallMethod(value.ptr(), "decode", "s", "utf-8");
        }));
    } else {
        appTag = to_str(get_attr(client, ID("name")));
    }
    // The serial number is kept as the processed reply, while the four values after it are decoded
    // to text. The commands run one after another, and if one fails the error ends the method
    // before _masterInfo is changed.
    nb::object serial = co_await self.attr(ID("_writeCmd"))(32, stat, nb::bytes("", 0));
    nb::object product = co_await self.attr(ID("_readCmdStr"))(33, stat);
    nb::object vendor = co_await self.attr(ID("_readCmdStr"))(34, stat);
    nb::object stack = co_await self.attr(ID("_readCmdStr"))(35, stat);
    nb::object firmware = co_await self.attr(ID("_readCmdStr"))(36, stat);
    nb::dict info = master_info(address_of(self), serial, product, vendor, stack, firmware, appTag);
    // Stored as well as returned, because master_info_task takes the info from here after the link
    // has been closed again.
    set_attr(self, ID("_masterInfo"), info);
    co_return info;
}

// ---------------------------------------------------------------- master: process data

CoTask read_pd_task(nb::object self, nb::object stat) {
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::object client = get_attr(self, ID("_client"));
    if (client.is_none()) raise(tk().MasterNotConnectedException);
    // A direct read of the characteristic, whose value comes back from the call itself. No
    // notification is involved, so it needs neither the exchange lock nor _ret.
    nb::object value = co_await client.attr(ID("read_gatt_char"))(pd_uuid());
    if (!stat.is_none()) stat_add(stat, ID("sendReceiveDuration"), velkor::toolkin::monotonic_seconds() - t0);
    co_return value;
}

CoTask write_pd_task(nb::object self, nb::object pdOut, nb::object stat) {
    std::string out = bytes_arg(pdOut);
    // The length travels in a single byte, so 255 bytes are the most that fit; 256 would wrap to 0
    // in the cast below.
    if (out.size() > 0xFF) raise(nb::handle(PyExc_OverflowError), "int too big to convert");
    // A zero byte, the length, then the data: the two output bytes AB CD become 00 02 AB CD.
    std::string field = std::string(1, '\0') + char(out.size()) + out;
    nb::object data = co_await self.attr(ID("_writeCmd"))(6, stat, to_bytes(field));
    co_return nb::int_(truthy(data) ? 1 : 0);
}

CoTask transfer_pd_task(nb::object self, nb::object ports, nb::object pdOut, nb::object stat) {
    // Two separate operations, inputs first. The returned data dates from before the write, and
    // other tasks can run between the two.
    nb::object read = co_await self.attr(ID("readProcessData"))(ports, stat);
    co_await self.attr(ID("writeProcessData"))(ports, pdOut, stat);
    co_return read;
}

CoTask pd_valid_task(nb::object self, nb::object port, nb::object pdValid) {
    nb::object data = co_await self.attr(ID("_writeCmd"))(8, self.attr(ID("_getStat"))(port),
                                                          one_byte(truthy(pdValid) ? 0x98 : 0x99));
    co_return nb::int_(truthy(data) ? 1 : 0);
}

CoTask stream_start_task(nb::object self, nb::object sampleTimeMs, nb::object timedSampling) {
    // the streaming limits read (minDt, scale, maxDt, minDtTimedMs): hardware 250 ms to 250 s
    nb::object limits = self.attr(ID("getStreamingSpec"))();
    // The check takes the scale before the minimum, so the limits are not passed in the order of
    // their tuple.
    nb::object setup = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, limits[1], limits[0], limits[2], limits[3], timedSampling);
    // The first two results multiply to the sample time in milliseconds, for example 25 and 10 to
    // 250. Python's own multiplication is used, so integers and floats both keep their type.
    nb::object sample = check(PyNumber_Multiply(nb::object(setup[0]).ptr(), nb::object(setup[1]).ptr()));
    // The check can end the start here: the caller gets -1 with the sample time, the buffer keeps
    // its content and nothing is subscribed.
    if (truthy(setup[2])) co_return nb::make_tuple(-1, sample);
    self.attr(ID("clearStreamBuffer"))();
    set_attr(self, ID("_streamDiscard"), nb::int_(0));
    // The buffer, the skip counter and the sample time are set before the subscription, because
    // pd_handler uses them from the first notification on.
    set_attr(self, ID("_pdSampleTimeMs"), sample);
    co_await get_attr(self, ID("_client")).attr(ID("start_notify"))(pd_uuid(), self.attr(ID("_pdHandler")));
    co_return nb::make_tuple(0, sample);
}

CoTask stream_stop_task(nb::object self) {
    // Only the subscription ends here. Samples already in the buffer stay readable until the next
    // start clears them.
    co_await get_attr(self, ID("_client")).attr(ID("stop_notify"))(pd_uuid());
    co_return nb::none();
}

void pd_handler(nb::handle self, nb::handle characteristic, nb::handle data) {
    // Thins the stream to the wanted sample time by counting notifications, not by reading a
    // clock. If discard_after gives 3, the next three notifications are dropped and the fourth is
    // stored, after which the count starts again.
    long discard = int_arg(get_attr(self, ID("_streamDiscard")));
    if (discard > 0) {
        set_attr(self, ID("_streamDiscard"), nb::int_(discard - 1));
        return;
    }
    self.attr(ID("getStreamBuffer"))().attr(ID("put"))(data);
    long ms = int_arg(fw::master_core::to_int(get_attr(self, ID("_pdSampleTimeMs"))));
    set_attr(self, ID("_streamDiscard"), nb::int_(engine::discard_after(ms)));
}

nb::object ble_has_data(nb::handle self) {
    nb::object buffer = self.attr(ID("getStreamBuffer"))();
    // Never waits: an empty buffer gives (0, b''). Otherwise one item is taken out and returned
    // with its length, so each successful call consumes a sample.
    if (truthy(buffer.attr(ID("empty"))())) return nb::make_tuple(0, nb::bytes("", 0));
    nb::object item = buffer.attr(ID("get_nowait"))();
    return nb::make_tuple(nb::len(item), item);
}

// Turns the borrowed handles into owned references before the coroutine starts, because it
// outlives the binding call whose arguments they are. Bindings whose coroutine takes a bool call
// host_coroutine themselves, since a bool cannot be borrowed.
template <typename Task, typename... A>
nb::object co(Task task, A... a) {
    return host_coroutine(task(nb::borrow(a)...));
}

}  // namespace

void define_ble(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object empty = nb::bytes("", 0);
    {
        ClassBuilder c(m, "AerwinBleBaseDriver", {classes().AerwinBaseDriver, fw::types().BleBaseDriver},
                       "aer-win Bluetooth LE base driver.");
        // release hands the reference over to classes(), so the class stays reachable for the
        // functions above after this builder is gone.
        classes().AerwinBleBaseDriver = c.type().release();
        c.attr("RW_UUID", nb::str("309bafc8-8203-4782-0d4a-7f33a3d1dbc9"));
        c.attr("R_PD_IN_UUID", nb::str("35163022-af20-20ae-164a-c8d66593bf13"));
        c.def("__init__", &ble_base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
              nb::arg("portNumbering") = 0);
        c.def("refreshOptions", [](nb::handle self, nb::handle options) {
            get_attr(fw::types().BleBaseDriver, ID("refreshOptions"))(self, options.is_none() ? nb::object(nb::dict())
                                                                                          : nb::borrow(options));
        }, nb::arg("options"));
        c.def("_processDiscoverAdv", [](nb::handle, nb::handle adv) {
            nb::object uuids = get_attr(adv, ID("service_uuids"));
            // One matching service is enough; an advertisement that lists no services is rejected.
            for (nb::handle u : uuids)
                if (equal(u, nb::str(kService))) return true;
            return false;
        }, nb::arg("adv"));
        c.def("_checkAndStopStreaming", [](nb::handle, nb::handle) {}, nb::arg("stat"));
        c.def_static("isAsync", [] { return true; });
        c.def_static("driverName", [] { return nb::str(kDriverName); });
        // The class is looked up when the method is called, so it can name the master class that
        // is defined only further down.
        c.def_static("getMasterDriverType", [] { return nb::borrow(classes().AerwinBleMasterDriver); });
        c.def("getMaster", [](nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
            return co(get_master_task, self, target, options, connect);
        }, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
        c.def("getMasterInfo", [](nb::handle self, nb::handle address, nb::handle stat, nb::handle noLock) {
            return co(get_master_info_task, self, address);
        }, nb::arg("address"), nb::arg("stat"), nb::arg("noLock") = false);
        c.def("_getMasterInfo", [](nb::handle self, nb::handle address, nb::handle options, nb::handle noLock) {
            return co(master_info_task, self, address, options);
        }, nb::arg("address"), nb::arg("options") = none, nb::arg("noLock") = false);
        c.def("discover", [](nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
            nb::object coro = self.attr(ID("_bleDiscover"))(address, options, match);
            // Unlike the two methods wrapped below, discover passes its coroutine to the shared
            // loop itself.
            return fw::run_on_shared_loop(coro, nb::str("discover"));
        }, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
        fw::wrap_hybrid(c, "getMaster");
        fw::wrap_hybrid(c, "getMasterInfo");
    }
    ClassBuilder c(m, "AerwinBleMasterDriver",
                   {fw::types().BleMasterDriver, fw::types().UsbCommDriver, classes().AerwinMasterDriver},
                   "aer-win Bluetooth LE master.");
    classes().AerwinBleMasterDriver = c.type().release();
    c.def("__init__", &ble_master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = false);
    // Taken from the Aerwin base explicitly, because the other two bases come first in the lookup
    // order and would win if they had an attribute of this name.
    c.attr("_processMasterEventsState", get_attr(classes().AerwinMasterDriver, ID("_processMasterEventsState")));
    c.def_class("create", [](nb::handle cls, nb::handle baseDrv, nb::handle address, nb::handle options,
                             nb::handle connect) {
        return host_coroutine(create_task(nb::borrow(cls), nb::borrow(baseDrv), nb::borrow(address), nb::borrow(options),
                                          truthy(connect)));
    }, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none, nb::arg("connect") = false,
       "The correct way to init + connect.");
    c.def("connect", [](nb::handle self, nb::handle options, nb::handle check, nb::handle) {
        return host_coroutine(connect_task(nb::borrow(self), nb::borrow(options), truthy(check)));
    }, nb::arg("options") = none, nb::arg("check") = false, nb::arg("activatePorts") = true);
    c.def("disconnect", [](nb::handle self, nb::handle options, nb::handle force, nb::handle origin, nb::handle check) {
        return co(disconnect_task, self, options, force, origin, check);
    }, nb::arg("options") = none, nb::arg("force") = false, nb::arg("removeDriverOrigin") = false,
       nb::arg("check") = false);
    c.def("disableEventChecking", [](nb::handle) {});
    c.def("enableEventChecking", [](nb::handle) {});
    c.def("_devDisconnectedCb", &dev_disconnected_cb, nb::arg("client"));
    c.def("_initAfterConnect", [](nb::handle self, nb::handle client) { return co(init_after_connect_task, self, client); },
          nb::arg("client"));
    c.def("_cleanupBeforeDisonnect", [](nb::handle self, nb::handle client) { return co(cleanup_task, self, client); },
          nb::arg("client"));
    c.def_static("getMinEventCheckPeriod", [] { return 0; });
    c.def_static("driverName", [] { return nb::str(kDriverName); });
    c.def_static("getBaseDriverType", [] { return nb::borrow(classes().AerwinBleBaseDriver); });
    c.def_static("getDriverType", [] { return nb::borrow(classes().AerwinBle); });

    c.def("read", [](nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                     nb::handle iodd, nb::handle) { return co(read_task, self, port, index, subIdx, stat, iodd); },
          nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none, nb::arg("iodd") = none,
          nb::arg("noLock") = false);
    c.def("write", [](nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                      nb::handle stat, nb::handle iodd) { return co(write_task, self, port, index, subIdx, data, stat, iodd); },
          nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("stat"), nb::arg("iodd") = none);
    c.def("readPage1", [](nb::handle self, nb::handle port, nb::handle iodd, nb::handle noneIfException, nb::handle) {
        return host_coroutine(read_page1_task(nb::borrow(self), nb::borrow(port), nb::borrow(iodd), truthy(noneIfException)));
    }, nb::arg("port"), nb::arg("iodd") = none, nb::arg("noneIfException") = false, nb::arg("noLock") = false);
    c.def("getMasterInfo", [](nb::handle self) { return co(master_info_read_task, self); });
    c.def("_writeCmdEx", &write_cmd_ex, nb::arg("cmd"), nb::arg("stat"), nb::arg("value") = empty);
    c.def("_writeCmd", [](nb::handle self, nb::handle cmd, nb::handle stat, nb::handle value) {
        return co(write_cmd_task, self, cmd, stat, value);
    }, nb::arg("cmd"), nb::arg("stat"), nb::arg("value") = empty);
    c.def("_readCmdStr", [](nb::handle self, nb::handle cmd, nb::handle stat) { return co(read_cmd_str_task, self, cmd, stat); },
          nb::arg("cmd"), nb::arg("stat"));
    c.def("_rwHandler", &rw_handler, nb::arg("characteristic"), nb::arg("data"));

    c.def("readProcessData", [](nb::handle self, nb::handle, nb::handle stat, nb::handle) {
        return co(read_pd_task, self, stat);
    }, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("writeProcessData", [](nb::handle self, nb::handle, nb::handle pdOut, nb::handle stat) {
        return co(write_pd_task, self, pdOut, stat);
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("transferProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        return co(transfer_pd_task, self, ports, pdOut, stat);
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle port, nb::handle pdValid) {
        return co(pd_valid_task, self, port, pdValid);
    }, nb::arg("port"), nb::arg("pdValid"));
    c.def("streamProcessDataStartCmd", [](nb::handle self, nb::handle, nb::handle sampleTimeMs, nb::handle timed) {
        return co(stream_start_task, self, sampleTimeMs, timed);
    }, nb::arg("port"), nb::arg("sampleTimeMs") = 100, nb::arg("timedSampling") = none);
    c.def("streamProcessDataStopCmd", [](nb::handle self) { return co(stream_stop_task, self); });
    c.def("_hasData", &ble_has_data);
    c.def("_pdHandler", &pd_handler, nb::arg("characteristic"), nb::arg("data"));
    // The wrapper takes methods by name, so this has to follow their definitions. The underscore
    // methods are left out and stay plain coroutines, which the code above awaits directly.
    for (const char *op : {"connect", "disconnect", "read", "write", "readPage1", "getMasterInfo", "readProcessData",
                           "writeProcessData", "transferProcessData", "setWriteProcessDataValid",
                           "streamProcessDataStartCmd", "streamProcessDataStopCmd"})
        fw::wrap_hybrid(c, op);
}

}  // namespace velkor::families::aerwin
