// Threads that leave the GIL and come back, across interpreter exit.
//
// Once the interpreter is being finalised, the host ends any other thread
// that takes the GIL by unwinding its stack (pthread_exit); an unwind that
// meets a C++ frame unable to pass it (a noexcept destructor, a catch-all of
// the binding layer) ends the whole process.  So a thread of ours that waited
// without the GIL checks, before taking it back, whether the interpreter is
// exiting, and if so parks for good: it holds nothing, touches no host object,
// and the process ends around it, as it would around a daemon thread.
//
// Worker threads (the repeating timers) also say when they hold or await the
// GIL.  An exit hook, run after the host has joined its ordinary threads and
// before finalisation begins, marks the interpreter as exiting and lets every
// worker caught in a step finish it (for a bounded time) before it returns,
// so no worker is left waiting for the GIL when finalisation begins.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// True once the exit hook has run or the interpreter is finalising.  Safe
// without the GIL.
bool interpreter_exiting() noexcept;

// Leaves the GIL; the caller holds it.
PyThreadState *leave_gil() noexcept;

// Takes the GIL back after leave_gil.  While the interpreter exits, a thread
// other than the exiting one never returns from here (see above).  Not
// noexcept: should the host end the thread from inside anyway, the unwind
// passes.
void rejoin_gil(PyThreadState *state);

// The GIL released for a scope, with rejoin_gil at its end.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(leave_gil()) {}
    ~ReleasedGil() noexcept(false) { rejoin_gil(state_); }
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;

private:
    PyThreadState *state_;
};

// Marks the calling thread, which holds the GIL, as a worker while the object
// lives.  The first worker registers the exit hook.
class WorkerScope {
public:
    WorkerScope();
    ~WorkerScope();
    WorkerScope(const WorkerScope &) = delete;
    WorkerScope &operator=(const WorkerScope &) = delete;
};

// Notes the interpreter's main thread (the one that finalises it); called
// while the module loads.
void note_main_thread();

}  // namespace velkor::host
