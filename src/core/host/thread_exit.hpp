// Threads that run this system's code, across interpreter exit.
//
// Once the interpreter is being finalised, the host ends any other thread
// that takes the GIL by unwinding its stack (pthread_exit).  Inside this
// system's code that unwind does harm wherever it goes: the destructors of
// the frames it passes release host objects without the GIL while the
// exiting thread finalises them, and the binding layer's dispatcher cannot
// let it pass.  So no thread is left inside this system's code, holding or
// awaiting the GIL, when finalisation begins:
//
// * A thread that runs this system's code (every call of a binding, through
//   the builder's guard; a repeating timer's run) is counted while it holds
//   or awaits the GIL, and counted out while it waits with the GIL released.
// * An exit hook, registered when the first module loads and so run after
//   the host has joined its ordinary threads and before finalisation begins,
//   marks the interpreter as exiting and waits (for a bounded time) until no
//   counted thread is left.
// * From then on, a thread other than the exiting one that would take the
//   GIL back in this system's code, or enter it from outside, parks for
//   good instead: it holds nothing, touches no host object, and the process
//   ends around it, as it would around a daemon thread waiting for the GIL.
//   A daemon thread outside this system's code ends as the host ends it.
// * Host code that this system's C++ calls (a callback, the front-end's
//   logger, a method of a caller's object) can give the GIL up and take it
//   back; should the host end the thread there once the exit hook has given
//   up waiting, the unwind stops where the host code returns into C++
//   (host_call, and the binding library's call operators, which the library
//   links through the same catch): the thread parks there for good, before
//   any destructor of ours runs without the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

namespace velkor::host {

namespace nb = nanobind;

// True once the exit hook has run or the interpreter is finalising.  Safe
// without the GIL.
bool interpreter_exiting() noexcept;

// Waits without end, holding nothing: while the interpreter exits, the
// calling thread has nothing more to do.
[[noreturn]] void park_for_exit() noexcept;

// Returns call() (a call into host code, whose result is a plain value such
// as the host's new reference or its -1).  Should the host end the thread
// inside it, the thread parks here instead of unwinding the caller's frames.
// Keep `call` free of objects with destructors: the unwind passes them.
template <typename Call>
inline auto host_call(Call &&call) -> decltype(call()) {
    try {
        return call();
    } catch (abi::__forced_unwind &) {
        park_for_exit();
    }
}

// Leaves the GIL; the caller holds it.
PyThreadState *leave_gil() noexcept;

// Takes the GIL back after leave_gil.  While the interpreter exits, a thread
// other than the exiting one never returns from here (see above), also when
// the host ends it inside the take.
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

// The GIL taken for a scope by a thread that does not hold it: an engine's
// callback inside a released scope, a thread of an engine's own.  The only
// way code outside this layer takes the GIL.  The thread is counted while it
// holds it.  While the interpreter exits, a thread other than the exiting
// one parks in the constructor, as in rejoin_gil; constructed with
// `kSkipAtExit` it returns instead without the GIL (held() false), for a
// thread that the exit itself waits for.
class HeldGil {
public:
    enum AtExit { kPark, kSkipAtExit };
    explicit HeldGil(AtExit atExit = kPark);
    ~HeldGil();
    HeldGil(const HeldGil &) = delete;
    HeldGil &operator=(const HeldGil &) = delete;
    bool held() const noexcept { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
    bool counted_ = false;
};

// Counts the calling thread, which holds the GIL, as running this system's
// code while the object lives (the guard of every binding; a timer's run).
// Entered from outside while the interpreter exits, by a thread other than
// the exiting one, it gives the GIL up and parks instead.
class WorkerScope {
public:
    WorkerScope();
    ~WorkerScope();
    WorkerScope(const WorkerScope &) = delete;
    WorkerScope &operator=(const WorkerScope &) = delete;

private:
    int &depth_;  // the thread's count of such scopes
};

// Notes the interpreter's main thread (the one that finalises it) and
// registers the exit hook; called while the first module loads.
void note_main_thread();

}  // namespace velkor::host
