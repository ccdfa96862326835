// RepeatTimer from C++: the periodic worker thread that event polling,
// streaming, keep-alive and the simulator run on.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace velkor::toolkin {

namespace nb = nanobind;

// A new, not yet started RepeatTimer: calls function(*args, **kwargs) every
// `interval` seconds, the first call one period after start.  `name` may be
// empty (the thread keeps its default name); `logger` (or None) receives the
// overrun warning.  `args` is a tuple and `kwargs` a dict; either may be empty
// handles for "none".
nb::object make_repeat_timer(nb::handle name, nb::handle interval, nb::handle function,
                             nb::handle logger, nb::handle args = nb::handle(),
                             nb::handle kwargs = nb::handle());

// The same with positional arguments for `function` given in place.
template <typename... Args>
nb::object make_repeat_timer_with(nb::handle name, nb::handle interval, nb::handle function,
                                  nb::handle logger, Args &&...args) {
    return make_repeat_timer(name, interval, function, logger,
                             nb::make_tuple(std::forward<Args>(args)...));
}

// timer.start() and timer.cancel(), called through the object.  cancel does
// not wait for the thread; is_alive tells when it has ended.  A start that
// raises after its thread was spawned (Ctrl-C in the host's wait for the
// thread to begin) cancels and joins the timer before the error goes on, so
// the timer the caller drops runs no more.
void start_timer(nb::handle timer);

// After a thread's start() raised: whether the thread was spawned all the
// same (it has begun, or begins within a bounded wait).  Runs no host code,
// so a pending signal's handler does not run inside it.
bool runs_after_failed_start(nb::handle thread);

// Waits (a bounded time) for a cancelled timer's thread to end; returns at
// once for None, a timer never started and a call from the timer itself.
// Call it holding no lock that the timer's function takes.
void join_timer(nb::handle timer);

// A new period for a running timer, keeping its schedule: the next call
// comes one new period after the last call began (after the start before
// the first call), at once when that moment has passed; a timer running its
// function waits the rest after it.  The same period again changes nothing.
// The timer's thread stays the same.
void retime_timer(nb::handle timer, nb::handle interval);

// Takes a cancelled RepeatTimer whose thread has not ended back into
// service with a new period, as retime_timer gives one: the thread that
// runs (or is about to end after) its function goes on calling it on its
// schedule.  False when the thread has ended or decided to end (or never
// started): the timer stays cancelled, a thread that was ending has ended
// (within join_timer's bound: it runs no function any more and takes no
// lock of the caller), and a new timer is needed.
bool revive_timer(nb::handle timer, nb::handle interval);
void cancel_timer(nb::handle timer);
bool timer_alive(nb::handle timer);

}  // namespace velkor::toolkin
