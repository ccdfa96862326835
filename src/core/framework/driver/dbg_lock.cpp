// The lock factory and DbgThreadingLock, a lock that writes one numbered
// line per operation to "lock_dbg_<n>.txt" in the working directory.
//
// Every debug lock of the process shares the log file and the line counter
// (class attributes `_logFile` and `_cnt`).  Raising the counter, opening the
// file and writing a line happen under one process-wide mutex, so each
// number is used once, each line stays whole and only one file is opened.
#include <cxxabi.h>
#include <sys/time.h>

#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/gil.hpp"
#include "proto/number_text.hpp"
#include "transport/fork_child.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

struct LogLock;
std::mutex &log_mutex() { return velkor::transport::process_lock<LogLock>(); }

nb::handle lock_class() { return types().DbgThreadingLock; }

nb::object plain_lock() { return host_class("_thread", "allocate_lock")(); }

// ---- caller text

nb::object frame_name(PyFrameObject *frame) {
    nb::object code = nb::steal((PyObject *) PyFrame_GetCode(frame));
    return get_attr(code, ID("co_name"));
}

// Function names of the Python frames from `frame` outward, at most `count`.
std::vector<nb::object> names_from(PyFrameObject *frame, size_t count) {
    std::vector<nb::object> names;
    nb::object keep = nb::borrow((PyObject *) frame);
    while (frame && names.size() < count) {
        names.push_back(frame_name(frame));
        PyFrameObject *back = PyFrame_GetBack(frame);
        keep = nb::steal((PyObject *) back);
        frame = back;
    }
    return names;
}

// The four names outermost first, joined by "." (fewer when the stack is
// shallower); None when there is no frame at all.
nb::object join_names(const std::vector<nb::object> &inner_first) {
    if (inner_first.empty()) return nb::none();
    nb::list outer_first;
    for (auto it = inner_first.rbegin(); it != inner_first.rend(); ++it) outer_first.append(*it);
    return nb::str(".").attr(ID("join"))(outer_first);
}

// The caller text of a lock operation made in C++: the innermost Python frame
// is the direct caller of the operation.
nb::object caller_text() { return join_names(names_from(PyEval_GetFrame(), 4)); }

// The caller text for the operation `name`, found on the Python stack.
nb::object get_name(nb::handle name) {
    PyFrameObject *frame = PyEval_GetFrame();
    nb::object keep;
    while (frame) {
        if (frame_name(frame).equal(name)) {
            PyFrameObject *back = PyFrame_GetBack(frame);
            nb::object hold = nb::steal((PyObject *) back);
            return join_names(names_from(back, 4));
        }
        PyFrameObject *back = PyFrame_GetBack(frame);
        keep = nb::steal((PyObject *) back);
        frame = back;
    }
    return nb::none();
}

// ---- the log

// The last line was refused (reported already); a new log starts afresh.
// The GIL guards it.
bool g_refusing = false;

std::string time_of_day() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &lt);
    return velkor::proto::clock_text(lt.tm_hour, lt.tm_min, lt.tm_sec) + '.' +
           velkor::proto::padded(std::uint64_t(tv.tv_usec / 1000), 3);
}

// Opens the lowest free "lock_dbg_<n>.txt" unless a file is open; the log
// mutex is held.
void open_log_locked() {
    nb::handle cls = lock_class();
    if (!get_attr(cls, ID("_logFile")).is_none()) return;
    nb::handle open = host_class("builtins", "open");
    for (long n = 1;; ++n) {
        std::string name = "lock_dbg_" + std::to_string(n) + ".txt";
        try {
            // a text file in the platform's encoding, named so
            set_attr(cls, ID("_logFile"), open(name, "x", nb::arg("encoding") = "locale"));
            return;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

void initialize() {
    GilSafeLock<std::mutex> guard(log_mutex());
    open_log_locked();
}

void write_log(nb::handle self, nb::handle text) {
    nb::object inner = get_attr(self, ID("_lock"));
    nb::object lock_text = velkor::host::repr(inner).attr(ID("replace"))("_thread.lock object ", "");
    nb::object when = nb::str(time_of_day().c_str());
    nb::object owner = get_attr(get_attr(self, ID("ownerThread")), ID("name"));

    GilSafeLock<std::mutex> guard(log_mutex());
    nb::handle cls = lock_class();
    PyObject *raised = PyNumber_Add(get_attr(cls, ID("_cnt")).ptr(), nb::int_(1).ptr());
    if (!raised) throw nb::python_error();
    nb::object cnt = nb::steal(raised);
    set_attr(cls, ID("_cnt"), cnt);
    open_log_locked();
    static nb::handle fmt = nb::str("%4d %s <%s> %28s %s\n").release();
    nb::object line = percent_format(fmt, nb::make_tuple(cnt, when, owner, lock_text, text));
    nb::object file = get_attr(cls, ID("_logFile"));
    file.attr(ID("write"))(line);
    file.attr(ID("flush"))();
}

void close_log() {
    GilSafeLock<std::mutex> guard(log_mutex());
    g_refusing = false;
    nb::handle cls = lock_class();
    nb::object file = get_attr(cls, ID("_logFile"));
    if (file.is_none()) return;
    set_attr(cls, ID("_logFile"), nb::none());
    file.attr(ID("close"))();
}

// The operation text: `head` + caller (or "None") + `tail`.
nb::object op_text(const char *head, nb::handle caller, const char *tail = "") {
    static nb::handle fmt = nb::str("%s%s%s").release();
    return percent_format(fmt, nb::make_tuple(head, caller, tail));
}

// ---- the lock operations

void lock_init(nb::handle self) {
    set_attr(self, ID("_lock"), plain_lock());
    set_attr(self, ID("ownerThread"), host_class("threading", "current_thread")());
}

// A line the log refuses (a full disk, a size limit, a folder where no file
// can be made) never fails the lock operation, nor leaves a lock held: the
// operation completes and the line is lost.  The log's error goes to
// sys.unraisablehook, once for each run of refused lines (the first after a
// line was written).  An error of another kind (a signal handler's, during
// the write) is raised, the lock left as if the operation had not taken it
// (given back) or as it completed (released).
void log_line(nb::handle self, nb::handle text) {
    try {
        write_log(self, text);
        g_refusing = false;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!std::exchange(g_refusing, true)) e.discard_as_unraisable(self);
    }
}

// Writes the line after `inner` was taken; gives it back when that fails.
void log_taken(nb::handle self, nb::handle inner, nb::handle text) {
    try {
        log_line(self, text);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        inner.attr(ID("release"))();
        throw;
    }
}

// Writes the line, then lets go of `inner` by `let_go`, whatever the line did.
template <class LetGo>
auto log_then_let_go(nb::handle self, nb::handle text, LetGo &&let_go) {
    std::exception_ptr failed;
    try {
        log_line(self, text);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        failed = std::current_exception();
    }
    auto r = let_go();
    if (failed) std::rethrow_exception(failed);
    return r;
}

nb::object lock_acquire(nb::handle self, nb::handle blocking, nb::handle timeout) {
    nb::object caller = caller_text();
    nb::object inner = get_attr(self, ID("_lock"));
    nb::object taken = inner.attr(ID("acquire"))(blocking, timeout);
    if (truthy(taken)) log_taken(self, inner, op_text("acquired ", caller));
    return taken;
}

void lock_release(nb::handle self) {
    nb::object caller = caller_text();
    nb::object inner = get_attr(self, ID("_lock"));
    log_then_let_go(self, op_text("  released ", caller), [&] { return inner.attr(ID("release"))(); });
}

nb::object lock_locked(nb::handle self) { return get_attr(self, ID("_lock")).attr(ID("locked"))(); }

nb::object lock_enter(nb::handle self) {
    nb::object caller = caller_text();
    log_line(self, op_text("entering ", caller, " ..."));
    nb::object inner = get_attr(self, ID("_lock"));
    nb::object r = inner.attr(ID("__enter__"))();
    log_taken(self, inner, op_text("  entered ", caller));
    return r;
}

nb::object lock_exit(nb::handle self, nb::handle type, nb::handle value, nb::handle traceback) {
    nb::object caller = caller_text();
    nb::object inner = get_attr(self, ID("_lock"));
    return log_then_let_go(self, op_text("    exiting ", caller),
                           [&] { return inner.attr(ID("__exit__"))(type, value, traceback); });
}

}  // namespace

nb::object get_threading_lock() {
    if (truthy(get_attr(base_class(), ID("dbgLocks")))) return nb::borrow(lock_class())();
    return plain_lock();
}

void define_dbg_lock(nb::module_ &m) {
    ClassBuilder c(m, "DbgThreadingLock", {}, "Debug threading lock");
    c.attr("_logFile", nb::none());
    c.attr("_cnt", nb::int_(0));
    c.def("__init__", &lock_init);
    c.def("acquire", &lock_acquire, nb::arg("blocking") = true, nb::arg("timeout") = -1);
    c.def("release", &lock_release);
    c.def("locked", &lock_locked);
    c.def("__enter__", &lock_enter);
    c.def("__exit__", &lock_exit, nb::arg("type"), nb::arg("value"), nb::arg("traceback"));
    c.def("_writeLog", &write_log, nb::arg("text"));
    c.def_static("_initialize", &initialize);
    c.def_static("_getName", &get_name, nb::arg("name"));
    c.def_static("close", &close_log);
    types().DbgThreadingLock = c.type().release();
}

}  // namespace velkor::framework
