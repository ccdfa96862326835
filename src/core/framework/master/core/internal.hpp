// The master driver interface core, split by topic over the files of this folder:
// construction and identity, the connection lifecycle, port arguments and
// port configuration, device access and the vendor-ID table.  fill_master_core
// (framework.hpp) calls each part's filler on the declared PortmastDriver.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nanobind/nanobind.h>

#include <functional>

#include "framework/framework.hpp"
#include "host/attr_watch.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"

namespace velkor::framework::master_core {

namespace nb = nanobind;

void fill_identity(velkor::host::ClassBuilder &c);   // constructor, identity, connection state
void fill_lifecycle(velkor::host::ClassBuilder &c);  // reconnect, disconnect steps, statistics
void fill_ports(velkor::host::ClassBuilder &c);      // port arguments, modes and configuration
void fill_access(velkor::host::ClassBuilder &c);     // page 1, identification names, pin values
void fill_vendors(velkor::host::ClassBuilder &c);    // the vendor-ID table
void define_pinger_hook(nb::module_ &m);             // the hidden _setPinger of the module
// The callable installed by _setPinger, or an empty object while the ICMP
// pinger serves.
nb::object installed_pinger();

// The registry of the system, IoddBaseDriver.commonDrivers.
nb::object registry();

// A device driver's entry on a port of its master.  It is registered on the
// master's active entry: without one, the registry's own error ("No active
// master registered for ...") rather than a bare key error.  It is taken out
// only while it is this driver's: a stale driver (of an older master at the
// same address, or of a registry replaced since) leaves a newer driver's
// entry alone.
void register_port(nb::handle address, nb::handle port, nb::handle drv);
void unregister_port(nb::handle address, nb::handle port, nb::handle drv, nb::handle force);

// The front-end logger: the `_logger` of `iodd` when it is given (true), else
// that of CommonDriverManager.iodd; None when neither is set.
// With `watch`, the objects and classes it reads are watched first.
nb::object frontend_logger(nb::handle iodd = nb::handle(), velkor::host::AttrWatch *watch = nullptr);

// Sleeps through the host's time.sleep, looked up at each call (tests
// replace it; the host's sleep releases the GIL).
void sleep_seconds(double secs);

// a == b, a < b, a & b, int(value) and seq[i] as the host computes them.
using velkor::host::equal;
bool less(nb::handle a, nb::handle b);
nb::object bit_and(nb::handle a, nb::handle b);
nb::object to_int(nb::handle value);
nb::object item(nb::handle seq, Py_ssize_t i);

// PortmastDriver's own `_getStat`: the port's view of the global statistics.
nb::object get_stat(nb::handle self, nb::handle port);

// A family's own `readProcessData` as C++: the stream reader calls it
// directly, without a host dispatch, when the master's `readProcessData`
// resolves to the class entry it was registered with.
using ProcessDataReader = nb::object (*)(nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock);
void register_process_data_reader(nb::handle cls, ProcessDataReader reader);
// The reader registered for a class entry (a function object), or null.
ProcessDataReader process_data_reader(nb::handle function);
// Whether a registered reader's read of one port (a plain number) would
// call no code of the program's (a stand-in object, a replaced operation, a
// value function) and wait for nothing outside the process: a family that
// can tell registers its judgement; a reader without one calls code.
using PlainReadCheck = bool (*)(nb::handle self, nb::handle port);
void register_plain_read_check(ProcessDataReader reader, PlainReadCheck check);
bool read_runs_no_program_code(ProcessDataReader reader, nb::handle self, nb::handle port);

// A family's own `readEvent` and `hasConnectionError` as C++, likewise: the
// event timer's tick calls them directly when the master's entries resolve to
// the class entries they were registered with, and through the object
// otherwise (a subclass's step, or one set on the instance).
// An event reader reads for any port; a null timeout stands for its default.
using EventReader = nb::object (*)(nb::handle self, nb::handle timeout);
using ConnectionErrorCheck = nb::object (*)(nb::handle self);
void register_event_reader(nb::handle cls, EventReader reader);
void register_connection_error_check(nb::handle cls, ConnectionErrorCheck check);
// obj.readEvent(timeout=timeout) (obj.readEvent() for a null timeout) and
// obj.hasConnectionError().
nb::object read_event(nb::handle obj, nb::handle timeout);
nb::object has_connection_error(nb::handle obj);

// Ends the master's stream when one runs, as the locked part of a stream
// stop does (timer, family stop command, final read, file, plots, counters,
// event checking); false when none runs.  It takes the master's
// `_threadLock` for these steps and for `also` (may be empty), in one hold;
// the stream callback's calls for the final samples are made after the lock
// is released, as every user callback is.
bool end_running_stream(nb::handle self, const std::function<void()> &also = {});

// Waits, without any lock, until the master's event tick running now has
// ended (its `_eventTimerCbActive` flag), at most until `deadline` (the
// default: a disconnect's wait); a tick of the calling thread itself (a
// call from an event callback) is not waited for.
void await_event_tick(nb::handle self, std::chrono::steady_clock::time_point deadline);
void await_event_tick(nb::handle self);

// Takes back what a connect did before it failed, by whatever error (Ctrl-C
// included): the event timer is stopped and its thread joined, the master
// is marked disconnected, the active registration the connect made goes,
// and `closeLink` (may be empty) closes the family's link.  Made as the
// connect begins (a registration of the master that was there before is
// not the connect's); called while handling the connect's error, which is
// then rethrown: every step runs whatever the others raise, and their
// errors are dropped, for the connect's error is the one the caller sees.
class ConnectUndo {
public:
    explicit ConnectUndo(nb::handle self);
    void operator()(const std::function<void()> &closeLink) const;

private:
    nb::handle self_;
    bool wasActive_;
};

// True when the thread of the stream timer `timer` has ended by an error
// (the stream no longer runs, though not stopped); its text in `why`.
bool stream_died(nb::handle timer, std::string *why = nullptr);

// Marks the class's own `_checkUpdateEvents` as a poll that does nothing
// (a family whose masters push their events): the event-buffer readers skip
// the call when an owner's poll resolves to it.
void register_idle_event_poll(nb::handle cls);
bool is_idle_event_poll(nb::handle function);

// Holds a host lock (anything with acquire and release, such as the master's
// _threadLock) for a scope; acquire waits with the GIL released.  Without a
// time-out the threads take it in turn, first come first served
// (host/host_lock.hpp): one that lets it go and asks again at once waits
// behind those that waited meanwhile.  With a
// time-out the lock may not be obtained: `held()` says so, and nothing is
// released then.  Inside a signal handler that a wait of a thread holding a
// lock runs, it does not wait: a busy lock is refused at once (without a
// time-out: RuntimeError; with one: not obtained).  Every way out of the
// scope releases a held lock, a BaseException included.
class HeldLock {
public:
    explicit HeldLock(nb::handle lock);
    HeldLock(nb::handle lock, double timeout);
    ~HeldLock();
    bool held() const { return lock_.is_valid(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    void taken(bool once);
    nb::object lock_;
    bool turn_ = false;  // taken in turn (the wait without time-out)
};

// The one road of every close or reopen of a master's link (reconnect,
// disconnect, close, an options refresh, the reopen after a pulled cable),
// on every transport: `step` runs under the master's _threadLock (taken
// here unless the caller holds it already) once the exchange in flight on
// the link has ended, under the link's exchange lock (a USB master's serial
// line, a TCP master's link guard), so that no exchange has its link closed
// under it and no answer of a cut exchange reaches another request.  A
// thread that holds the exchange lock itself (a close from inside its own
// exchange) goes on without waiting for itself.
void beside_exchanges(nb::handle master, const std::function<void()> &step, bool threadLockHeld = false);

}  // namespace velkor::framework::master_core
