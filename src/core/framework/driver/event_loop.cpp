// The shared asynchronous event loop and `hybrid_method`.
//
// One host asyncio loop serves the whole process, run by a daemon thread
// named "loop" that the first registered user starts and the last one stops.
// A hybrid method lets plain threads call a coroutine method: the coroutine
// is handed to the shared loop and the caller waits (without the GIL) for its
// result; on the loop thread itself the coroutine is returned to be awaited.
#include <mutex>

#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/gil.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;
using velkor::toolkin::LogOp;

namespace {

// Start and stop of the loop are serialised: two first users must not make
// two loops, and a stop must not race a start.
std::mutex &loop_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

nb::handle asyncio_fn(const char *name) { return host_class("asyncio", name); }

void log_debug(const char *text) {
    nb::object iodd = get_attr(velkor::toolkin::types().CommonDriverManager, ID("iodd"));
    if (iodd.is_none()) return;
    velkor::toolkin::log(get_attr(iodd, ID("_logger")), LogOp::debug, text);
}

nb::object shared_loop() { return get_attr(base_class(), ID("_loop")); }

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
    PyObject *made = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
    if (!made) throw nb::python_error();
    nb::object coro = nb::steal(made);
    if (on_loop_thread()) return coro;
    nb::object loop = shared_loop();
    if (loop.is_none()) {
        coro.attr(ID("close"))();
        raise(velkor::toolkin::types().DriverException, "Async event loop not running.");
    }
    nb::object future = asyncio_fn("run_coroutine_threadsafe")(coro, loop);
    // The host's wait on the concurrent future releases the GIL.
    return future.attr(ID("result"))();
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

// ---- IoddBaseDriver's loop operations

void register_loop() {
    GilSafeLock<std::mutex> guard(loop_mutex());
    nb::handle base = base_class();
    set_attr(base, ID("_loop_uses"), add(get_attr(base, ID("_loop_uses")), 1));
    if (!shared_loop().is_none()) return;
    log_debug("Starting async event loop");
    set_attr(base, ID("_loop"), asyncio_fn("new_event_loop")());
    nb::object thread = host_class("threading", "Thread")(
        nb::arg("target") = get_attr(base, ID("_run_event_loop")), nb::arg("name") = "loop",
        nb::arg("daemon") = true);
    set_attr(base, ID("_thread"), thread);
    thread.attr(ID("start"))();
}

void unregister_loop() {
    GilSafeLock<std::mutex> guard(loop_mutex());
    nb::handle base = base_class();
    nb::object loop = shared_loop();
    if (loop.is_none()) return;
    nb::object uses = add(get_attr(base, ID("_loop_uses")), -1);
    set_attr(base, ID("_loop_uses"), uses);
    int none_left = PyObject_RichCompareBool(uses.ptr(), nb::int_(0).ptr(), Py_LE);
    if (none_left < 0) throw nb::python_error();
    if (!none_left || !truthy(loop.attr(ID("is_running"))())) return;
    log_debug("Stopping async event loop");
    loop.attr(ID("call_soon_threadsafe"))(loop.attr(ID("stop")));
    get_attr(base, ID("_thread")).attr(ID("join"))(2);
    loop.attr(ID("close"))();
    set_attr(base, ID("_loop"), nb::none());
}

void run_event_loop() {
    nb::object loop = shared_loop();
    asyncio_fn("set_event_loop")(loop);
    loop.attr(ID("run_forever"))();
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
