// The shared asynchronous event loop and `hybrid_method`.
//
// One host asyncio loop serves the whole process, run by a daemon thread
// named "loop" that the first registered user starts and the last one stops.
// A hybrid method lets plain threads call a coroutine method: the coroutine
// is handed to the shared loop and the caller waits (without the GIL) for its
// result; on the loop thread itself the coroutine is returned to be awaited.
//
// No caller waits on a stopped loop.  The stop cancels the loop's unfinished
// tasks and gives them a second to end, then stops the loop; every caller
// that still waits then fails with a DriverException that names the stopped
// loop, and a call made while the loop stops fails at once.
#include <memory>
#include <mutex>

#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/coroutine.hpp"
#include "host/errors.hpp"
#include "host/gil.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"
#include "transport/fork_child.hpp"

namespace velkor::framework {

using namespace velkor::host;
using velkor::toolkin::LogOp;

namespace {

// Start and stop of the loop are serialised: two first users must not make
// two loops, and a stop must not race a start.
struct LoopLock;
std::mutex &loop_mutex() { return velkor::transport::process_lock<LoopLock>(); }

nb::handle asyncio_fn(const char *name) { return host_class("asyncio", name); }

void log_debug(const char *text) {
    nb::object iodd = get_attr(velkor::toolkin::types().CommonDriverManager, ID("iodd"));
    if (iodd.is_none()) return;
    velkor::toolkin::log(get_attr(iodd, ID("_logger")), LogOp::debug, text);
}

nb::object shared_loop() { return get_attr(base_class(), ID("_loop")); }

// The stop of one loop, shared by the callers that wait on it.  `stopped`
// (a concurrent future) is done once the stop is over; `stopping` is set
// when it begins.  Read and written with the GIL held.
struct LoopStop {
    nb::object loop;
    nb::object stopped;
    bool stopping = false;
};

// The stop of the loop that registerLoop made last (empty before the first).
std::shared_ptr<LoopStop> &current_stop() {
    static auto *s = new std::shared_ptr<LoopStop>();  // outlives the interpreter's exit
    return *s;
}

// Runs on the loop as its last task: cancels every other task, waits up to
// a second for them to end (their clean-up runs meanwhile), stops the loop.
constexpr double kCancelGrace = 1.0;

CoTask cancel_and_stop(nb::object loop) {
    nb::object tasks = asyncio_fn("all_tasks")(loop);
    tasks.attr(ID("discard"))(asyncio_fn("current_task")(loop));
    for (nb::handle t : tasks) t.attr(ID("cancel"))();
    if (truthy(tasks))
        co_await asyncio_fn("wait")(tasks, nb::arg("timeout") = kCancelGrace);
    loop.attr(ID("stop"))();
    co_return nb::none();
}

[[noreturn]] void raise_stopped(nb::handle what) {
    raise(velkor::toolkin::types().DriverException,
          nb::str("Async event loop stopped while waiting for {}.").format(what));
}

nb::object add(nb::handle a, long b) {
    PyObject *r = PyNumber_Add(a.ptr(), nb::int_(b).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---- the wrapping method made by hybrid_method

// True when the calling thread runs an event loop and is the loop thread.
bool on_loop_thread() {
    nb::object running = asyncio_fn("_get_running_loop")();
    if (running.is_none()) return false;
    nb::object thread = get_attr(base_class(), ID("_thread"));
    return !thread.is_none() && host_class("threading", "current_thread")().is(thread);
}

nb::object hybrid_call(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object func = get_attr(self, ID("func"));
    PyObject *made = velkor::host::host_call([&] { return PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()); });
    if (!made) throw nb::python_error();
    nb::object coro = nb::steal(made);
    if (on_loop_thread()) return coro;
    return run_on_shared_loop(coro, get_attr(func, ID("__name__")));
}

nb::object hybrid_get(nb::handle self, nb::handle obj, nb::handle objtype) {
    (void) objtype;
    if (obj.is_none()) return nb::borrow(self);
    return host_class("types", "MethodType")(self, obj);
}

nb::handle &wrapper_class() {
    static nb::handle cls;
    return cls;
}

nb::object hybrid_method(nb::handle func) {
    nb::object wrapper = nb::borrow(wrapper_class())();
    set_attr(wrapper, ID("func"), func);
    nb::getattr(host_module("functools"), "update_wrapper")(wrapper, func);
    return wrapper;
}

}  // namespace

nb::object run_on_shared_loop(nb::object coro, nb::handle what) {
    nb::object loop = shared_loop();
    std::shared_ptr<LoopStop> stop = current_stop();
    if (stop && !stop->loop.is(loop)) stop.reset();  // a loop made elsewhere: waited for as it is
    if (loop.is_none() || (stop && stop->stopping)) {
        coro.attr(ID("close"))();
        if (loop.is_none()) raise(velkor::toolkin::types().DriverException, "Async event loop not running.");
        raise_stopped(what);
    }
    nb::object future;
    try {
        future = asyncio_fn("run_coroutine_threadsafe")(coro, loop);
    } catch (nb::python_error &e) {
        // closed between the look above and the hand-over
        if (!e.matches(PyExc_RuntimeError) || !truthy(loop.attr(ID("is_closed"))())) throw;
        coro.attr(ID("close"))();
        raise_stopped(what);
    }
    // The host's waits on concurrent futures release the GIL.
    if (!stop) return future.attr(ID("result"))();
    nb::handle futures = host_module("concurrent.futures");
    nb::getattr(futures, "wait")(nb::make_tuple(future, stop->stopped),
                                 nb::arg("return_when") = nb::getattr(futures, "FIRST_COMPLETED"));
    // A result that came in time counts; an end that the stop caused (the
    // cancellation, or an error of a coroutine that met it), or no end at
    // all, is the stop's.
    if (truthy(future.attr(ID("done"))()) &&
        (!stop->stopping || (!truthy(future.attr(ID("cancelled"))()) && future.attr(ID("exception"))().is_none())))
        return future.attr(ID("result"))();
    raise_stopped(what);
}

// ---- IoddBaseDriver's loop operations

namespace {

// Makes the shared loop and starts its thread; a failure at any step (no
// descriptors for the loop's selector, no thread) leaves no loop, stop or
// thread behind: the next user starts one.
void start_shared_loop(nb::handle base) {
    log_debug("Starting async event loop");
    set_attr(base, ID("_loop"), asyncio_fn("new_event_loop")());
    try {
        auto stop = std::make_shared<LoopStop>();
        stop->loop = shared_loop();
        stop->stopped = nb::getattr(host_module("concurrent.futures"), "Future")();
        current_stop() = stop;
        nb::object thread = host_class("threading", "Thread")(
            nb::arg("target") = get_attr(base, ID("_run_event_loop")), nb::arg("name") = "loop",
            nb::arg("daemon") = true);
        set_attr(base, ID("_thread"), thread);
        thread.attr(ID("start"))();
    } catch (nb::python_error &) {
        current_stop().reset();
        nb::object loop = shared_loop();
        set_attr(base, ID("_loop"), nb::none());
        set_attr(base, ID("_thread"), nb::none());
        loop.attr(ID("close"))();
        throw;
    }
}

}  // namespace

// A user that the registration refuses, at any step, holds no use of the
// loop: the count stays as it was, so the last real user's close stops it.
void register_loop() {
    GilSafeLock<std::mutex> guard(loop_mutex());
    nb::handle base = base_class();
    nb::object before = get_attr(base, ID("_loop_uses"));
    set_attr(base, ID("_loop_uses"), add(before, 1));
    if (!shared_loop().is_none()) return;
    try {
        start_shared_loop(base);
    } catch (nb::python_error &) {
        set_attr(base, ID("_loop_uses"), before);
        throw;
    }
}

void unregister_loop() {
    GilSafeLock<std::mutex> guard(loop_mutex());
    nb::handle base = base_class();
    nb::object loop = shared_loop();
    if (loop.is_none()) return;
    nb::object uses = add(get_attr(base, ID("_loop_uses")), -1);
    set_attr(base, ID("_loop_uses"), uses);
    bool none_left = velkor::host::compare(uses, nb::int_(0), Py_LE);
    if (!none_left || !truthy(loop.attr(ID("is_running"))())) return;
    log_debug("Stopping async event loop");
    std::shared_ptr<LoopStop> stop = current_stop();
    if (stop && !stop->loop.is(loop)) stop.reset();
    if (stop) stop->stopping = true;
    asyncio_fn("run_coroutine_threadsafe")(host_coroutine(cancel_and_stop(loop)), loop);
    get_attr(base, ID("_thread")).attr(ID("join"))(2);
    // Whatever the loop thread did: nobody waits on this loop any more.
    if (stop) stop->stopped.attr(ID("set_result"))(nb::none());
    loop.attr(ID("close"))();
    set_attr(base, ID("_loop"), nb::none());
}

void run_event_loop() {
    nb::object loop = shared_loop();
    asyncio_fn("set_event_loop")(loop);
    loop.attr(ID("run_forever"))();
}

// A process forked from one that runs the shared loop has no loop thread:
// a call handed to the inherited loop would wait for good, and its stop
// would wait for a thread that is not there.  The child forgets that loop
// (kept unclosed and unfreed to the process's end: there it still counts as
// running, and its selector is the parent's too, so closing it would take
// the parent's registrations out); callers then fail at once with the loop
// not running, and the child's next user starts a loop and thread of its
// own.  The users' count is kept, so each inherited driver still gives its
// use back once.
void forget_loop_in_child() {
    nb::handle base = base_class();
    nb::object loop = shared_loop();
    if (loop.is_none()) return;
    loop.inc_ref();
    current_stop().reset();
    set_attr(base, ID("_loop"), nb::none());
    set_attr(base, ID("_thread"), nb::none());
}

void define_hybrid_method(nb::module_ &m) {

    // The wrapping methods are objects of a small descriptor class of their
    // own, which is not part of the module's namespace.
    ClassBuilder w(m, "hybrid_method", {}, "Method running a coroutine method on the shared loop.");
    w.def("__get__", &hybrid_get, nb::arg("obj"), nb::arg("objtype") = nb::none());
    w.def("__call__", &hybrid_call, nb::arg("args"), nb::arg("kwargs"));
    wrapper_class() = w.type().release();
    if (PyObject_DelAttrString(m.ptr(), "hybrid_method") != 0) throw nb::python_error();

    nb::object fn = def_function(m, "hybrid_method", &hybrid_method, nb::arg("func"),
                                 "Run a coroutine method on the shared event loop and wait for its result.");
    m.attr("hybrid_method") = fn;
    types().hybrid_method = fn.release();
}

}  // namespace velkor::framework
