/*
 * Keeps one process-wide count of driver threads that are running Python, guarded by a mutex, and
 * a closed flag that stops them from coming back. DriverThread counts its thread in for its scope,
 * and each GateRelease inside it counts the thread out for a wait and in again afterwards. The
 * exit hook sets the flag, then waits on the condition variable until the count reaches zero or
 * kExitWait runs out.
 */
#include "host/exit_gate.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/classes.hpp"

namespace velkor::host {

namespace {

// How long the exit hook waits for driver threads to finish their step.
constexpr std::chrono::seconds kExitWait{3};

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    long inside = 0;  // driver threads running Python (not in their wait)
    bool closed = false;
    bool hooked = false;
};

// Never destroyed: parked threads may still refer to it while the process
// ends.
Gate &gate() {
    static Gate *g = new Gate();
    return *g;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void close_gate() {
    Gate &g = gate();
    // Declared before the lock, so the mutex is unlocked before the GIL is taken back.
    nb::gil_scoped_release release;
    std::unique_lock<std::mutex> lk(g.m);
    g.closed = true;
    g.cv.wait_for(lk, kExitWait, [&] { return g.inside <= 0; });
}

}  // namespace

DriverThread::DriverThread() {
    Gate &g = gate();
    bool hook;
    {
        std::lock_guard<std::mutex> lk(g.m);
        ++g.inside;
        hook = !g.hooked;
        g.hooked = true;
    }
    if (hook) {
        try {
            host_module("atexit").attr("register")(
                nb::cpp_function([] { close_gate(); }, nb::name("_closeDriverThreads")));
        } catch (...) {
            // A constructor that throws gets no destructor call, so the count is undone here;
            // clearing the flag lets the next driver thread register the hook.
            std::lock_guard<std::mutex> lk(g.m);
            --g.inside;
            g.hooked = false;
            throw;
        }
    }
}

DriverThread::~DriverThread() {
    Gate &g = gate();
    std::lock_guard<std::mutex> lk(g.m);
    if (--g.inside <= 0) g.cv.notify_all();
}

GateRelease::GateRelease() {
    Gate &g = gate();
    {
        std::lock_guard<std::mutex> lk(g.m);
        if (--g.inside <= 0) g.cv.notify_all();
    }
    state_ = PyEval_SaveThread();
}

GateRelease::~GateRelease() {
    Gate &g = gate();
    bool exiting;
    {
        // Test and count share one lock: either the hook sees this thread counted, or the thread
        // sees the gate closed.
        std::lock_guard<std::mutex> lk(g.m);
        exiting = g.closed || finalizing();
        if (!exiting) ++g.inside;
    }
    if (exiting) park_forever();
    PyEval_RestoreThread(state_);
}

bool interpreter_exiting() {
    Gate &g = gate();
    std::lock_guard<std::mutex> lk(g.m);
    return g.closed || finalizing();
}

void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace velkor::host
