#include "host/thread_exit.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/classes.hpp"

namespace velkor::host {

namespace {

// How long the exit hook lets workers finish the step they are in.
constexpr std::chrono::seconds kStepBound{2};

// Never destroyed: parked threads outlive every static destructor.
//
// The workers' own steps touch only the two atomics: a worker counts itself
// in before it looks at `exiting`, and the exit hook sets `exiting` before it
// looks at the count, so either the worker sees the exit and parks, or the
// hook sees the worker and waits for it to leave the GIL.  The mutex only
// pairs the hook's wait with the notice of the last worker out.
struct ExitState {
    std::mutex m;
    std::condition_variable idle;
    std::atomic<bool> exiting{false};
    std::atomic<long> active{0};  // workers holding or awaiting the GIL
};
ExitState &state() {
    static ExitState *s = new ExitState();
    return *s;
}

// One worker fewer; the waiting exit hook hears of the last one.
void worker_out(ExitState &s) {
    if (s.active.fetch_sub(1) != 1 || !s.exiting.load()) return;
    std::lock_guard<std::mutex> lk(s.m);
    s.idle.notify_all();
}

std::atomic<unsigned long> exiting_thread{0};
std::atomic<bool> hook_registered{false};
thread_local int worker_depth = 0;

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void park() noexcept {
    for (;;) ::pause();
}

void exit_hook() {
    ExitState &s = state();
    exiting_thread.store(PyThread_get_thread_ident());
    s.exiting.store(true);
    PyThreadState *ts = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lk(s.m);
        s.idle.wait_for(lk, kStepBound, [&] { return s.active == 0; });
    }
    PyEval_RestoreThread(ts);
}

void register_exit_hook() {
    if (hook_registered.exchange(true)) return;
    try {
        host_module("atexit").attr("register")(nb::cpp_function(&exit_hook, nb::name("_quiesce_workers")));
    } catch (nb::python_error &) {
        // An interpreter that no longer takes exit hooks is exiting already;
        // the finalising check covers it.
        hook_registered.store(false);
        PyErr_Clear();
    }
}

}  // namespace

bool interpreter_exiting() noexcept {
    return finalizing() || state().exiting.load();
}

PyThreadState *leave_gil() noexcept {
    if (worker_depth > 0) worker_out(state());
    return PyEval_SaveThread();
}

void rejoin_gil(PyThreadState *ts) {
    ExitState &s = state();
    bool worker = worker_depth > 0;
    if (worker) s.active.fetch_add(1);
    if ((s.exiting.load() || finalizing()) && PyThread_get_thread_ident() != exiting_thread.load()) {
        if (worker) worker_out(s);
        park();
    }
    PyEval_RestoreThread(ts);
}

WorkerScope::WorkerScope() {
    register_exit_hook();
    if (worker_depth++ > 0) return;
    state().active.fetch_add(1);
}

WorkerScope::~WorkerScope() {
    if (--worker_depth > 0) return;
    worker_out(state());
}

void note_main_thread() {
    // Until the exit hook names the thread that exits, it is the main thread.
    if (exiting_thread.load() != 0) return;
    nb::object main = host_module("threading").attr("main_thread")();
    exiting_thread.store(nb::cast<unsigned long>(main.attr("ident")));
}

}  // namespace velkor::host
