#include "host/thread_exit.hpp"

#include "host/errors.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

#include "host/classes.hpp"

namespace velkor::host {

namespace {

// How long the exit hook lets counted threads leave the GIL, and how often
// it looks whether they have.
constexpr std::chrono::seconds kStepBound{2};
constexpr std::chrono::milliseconds kLook{1};

// The counts.  `inside` (threads inside this system's code that hold the
// GIL) changes only with the GIL held, and the exit hook reads it with the
// GIL: the GIL orders them, so a call pays no atomic step.  `arriving`
// counts threads between their look at `exiting` and the GIL they then
// take: each counts itself in before it looks, and the hook sets `exiting`
// before it looks at the count, so either the thread sees the exit and
// parks, or the hook sees the thread and waits until it has the GIL (and
// is in `inside`).  Plain globals without destructors: parked threads
// outlive every static destructor.
long inside = 0;
std::atomic<long> arriving{0};
std::atomic<bool> exiting{false};
std::atomic<unsigned long> exiting_thread{0};
std::atomic<bool> hook_registered{false};
// Scopes that count the thread (WorkerScope, HeldGil) it is inside.
thread_local int worker_depth = 0;

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool exiting_here() noexcept {
    return PyThread_get_thread_ident() == exiting_thread.load();
}

// The calling thread holds the GIL (the host's own check answers yes
// whenever its checking is off).
bool holds_gil() noexcept {
    PyThreadState *mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
    return mine && PyThreadState_GetUnchecked() == mine;
#else
    return mine && _PyThreadState_UncheckedGet() == mine;
#endif
}

// For a thread without the GIL that would take it: false (nothing taken)
// while the interpreter exits, unless it is the exiting thread; otherwise
// `take` takes it, and a `counted` thread is in `inside` on return.  Should
// the interpreter begin finalising between the look and the take, the host
// ends the thread inside the take: it parks there (host_call).
template <typename Take>
bool take_gil_unless_exiting(bool counted, Take &&take) {
    if (!counted) {
        if ((exiting.load() || finalizing()) && !exiting_here()) return false;
        host_call(take);
        return true;
    }
    arriving.fetch_add(1);
    if ((exiting.load() || finalizing()) && !exiting_here()) {
        arriving.fetch_sub(1);
        return false;
    }
    host_call(take);
    ++inside;
    arriving.fetch_sub(1);
    return true;
}

void exit_hook() {
    exiting_thread.store(PyThread_get_thread_ident());
    exiting.store(true);
    // The hook itself may run inside this system's code (atexit run by hand).
    long mine = worker_depth > 0 ? 1 : 0;
    auto deadline = std::chrono::steady_clock::now() + kStepBound;
    while ((inside > mine || arriving.load() > 0) && std::chrono::steady_clock::now() < deadline) {
        PyThreadState *ts = PyEval_SaveThread();
        std::this_thread::sleep_for(kLook);
        PyEval_RestoreThread(ts);
    }
}

// A process forked from a thread inside this system's code keeps only that
// thread: its counts start again from it.
void counts_after_fork() {
    inside = worker_depth > 0 ? 1 : 0;
    arriving.store(0);
}

void register_exit_hook() {
    if (hook_registered.exchange(true)) return;
    pthread_atfork(nullptr, nullptr, &counts_after_fork);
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
    return finalizing() || exiting.load();
}

void park_for_exit() noexcept {
    for (;;) ::pause();
}

PyThreadState *leave_gil() noexcept {
    if (worker_depth > 0) --inside;
    return PyEval_SaveThread();
}

void rejoin_gil(PyThreadState *ts) {
    if (!take_gil_unless_exiting(worker_depth > 0, [ts] { PyEval_RestoreThread(ts); })) park_for_exit();
}

HeldGil::HeldGil(AtExit atExit) {
    if (holds_gil()) {
        // Held already (a callback run where the GIL was never given up):
        // counted as the thread is.
        state_ = PyGILState_Ensure();
        held_ = true;
        return;
    }
    if (!take_gil_unless_exiting(true, [this] { state_ = PyGILState_Ensure(); })) {
        if (atExit == kPark) park_for_exit();
        return;
    }
    held_ = counted_ = true;
    ++worker_depth;
}

HeldGil::~HeldGil() {
    if (counted_) {
        --worker_depth;
        --inside;
    }
    if (held_) PyGILState_Release(state_);
}

WorkerScope::WorkerScope() : depth_(worker_depth) {
    if (depth_++ > 0) return;
    // The thread holds the GIL, which no thread but the exiting one gets
    // once the interpreter finalises: the exit hook's mark is all to look at.
    if (!exiting.load(std::memory_order_relaxed) || exiting_here()) {
        ++inside;
        return;
    }
    depth_ = 0;
    PyEval_SaveThread();
    park_for_exit();
}

WorkerScope::~WorkerScope() {
    if (--depth_ == 0) --inside;
}

// The binding library's call operators (`obj(args...)`, `obj.attr(name)(...)`)
// end in these two functions of its own library; the library is linked so
// that this system's calls of them reach the wrappers below instead
// (--wrap, see CMakeLists.txt), which call the originals inside host_call.
// The declarations share the originals' names and types, so the linker's
// names are the same.
namespace {
using nb::detail::call_arg;
using nb::detail::nb_internals;
using VectorcallFn = PyObject *(nb_internals *, PyObject *, PyObject *const *, size_t, uint64_t, uint32_t);
using VectorcallExFn = PyObject *(nb_internals *, PyObject *, call_arg *, size_t, uint32_t);
static_assert(std::is_same_v<decltype(nb::detail::obj_vectorcall), VectorcallFn>);
static_assert(std::is_same_v<decltype(nb::detail::obj_vectorcall_ex), VectorcallExFn>);
}  // namespace

// The originals live in the binding library: declared visible, as any
// symbol another library defines.
extern "C++" {
__attribute__((visibility("default"))) VectorcallFn real_obj_vectorcall __asm__("__real__ZN8nanobind6detail14obj_vectorcallEPNS0_12nb_internalsEP7_objectPKS4_mmj");
__attribute__((visibility("default"))) VectorcallExFn real_obj_vectorcall_ex __asm__(
    "__real__ZN8nanobind6detail17obj_vectorcall_exEPNS0_12nb_internalsEP7_objectPNS0_8call_argEmj");
VectorcallFn wrapped_obj_vectorcall __asm__("__wrap__ZN8nanobind6detail14obj_vectorcallEPNS0_12nb_internalsEP7_objectPKS4_mmj");
VectorcallExFn wrapped_obj_vectorcall_ex __asm__(
    "__wrap__ZN8nanobind6detail17obj_vectorcall_exEPNS0_12nb_internalsEP7_objectPNS0_8call_argEmj");
}

PyObject *wrapped_obj_vectorcall(nb_internals *ctx, PyObject *base, PyObject *const *args, size_t nargsf,
                                 uint64_t owned, uint32_t flags) {
    return host_call([&] { return real_obj_vectorcall(ctx, base, args, nargsf, owned, flags); });
}

PyObject *wrapped_obj_vectorcall_ex(nb_internals *ctx, PyObject *base, call_arg *args, size_t n, uint32_t flags) {
    return host_call([&] { return real_obj_vectorcall_ex(ctx, base, args, n, flags); });
}

void note_main_thread() {
    register_exit_hook();
    // Until the exit hook names the thread that exits, it is the main thread.
    if (exiting_thread.load() != 0) return;
    nb::object main = host_module("threading").attr("main_thread")();
    exiting_thread.store(nb::cast<unsigned long>(main.attr("ident")));
}

}  // namespace velkor::host
