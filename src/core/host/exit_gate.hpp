// Driver threads and the interpreter's exit.
//
// A driver thread spends its life waiting with the GIL released (a stream's
// sample clock) and takes the GIL back for each step.  Once the interpreter
// finalises, taking the GIL back ends the thread by a forced unwind, which
// the C++ frames between the wait and the thread's start do not survive
// (destructors are noexcept, the bindings' dispatch catches everything).  So
// such a thread re-enters the interpreter only through this gate.  At exit
// a hook (registered with `atexit` at the first driver thread, run before
// the interpreter finalises) closes the gate and waits, for a bounded time
// and with the GIL released, until every driver thread has gone back to
// its wait; a thread that wakes after that stays in its wait until the
// process ends, touching no Python object.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// Marks the calling thread (GIL held) as a driver thread for the scope: it
// counts as running Python until it waits through a GateRelease.
class DriverThread {
public:
    DriverThread();
    ~DriverThread();
    DriverThread(const DriverThread &) = delete;
    DriverThread &operator=(const DriverThread &) = delete;
};

// The wait of a driver thread (inside a DriverThread scope): releases the
// GIL for the scope and takes it back through the gate.
class GateRelease {
public:
    GateRelease();
    ~GateRelease();
    GateRelease(const GateRelease &) = delete;
    GateRelease &operator=(const GateRelease &) = delete;

private:
    PyThreadState *state_;
};

// True once the interpreter exits (the gate closed, or finalisation begun).
bool interpreter_exiting();

// Waits until the process ends; for a thread that must not take the GIL
// back.
[[noreturn]] void park_forever();

}  // namespace velkor::host
