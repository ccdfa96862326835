// Host locks taken from C++, and the function an operation resolves to.
//
// A lock of the host's plain type (`_thread.lock`, what `threading.Lock` and
// the framework's lock factory make) is taken and released here with the
// steps of its own `acquire` and `release`: try first, and only when it is
// busy wait with the GIL released, running the pending signal handlers when
// the wait is interrupted.  Any other lock object (a debug lock, a test's
// own lock) is called through its `acquire` and `release` methods.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// True when `lock` is a plain host lock that C++ takes directly.
bool is_plain_lock(nb::handle lock);
// True when `lock` is of the host's plain lock type (`_thread.LockType`),
// whether C++ takes it directly or through its methods: a lock that its
// holder cannot take again.
bool is_plain_lock_type(nb::handle lock);

// lock.acquire(True, timeout); timeout < 0 waits without end.  True when
// the lock was obtained.
bool lock_acquire(nb::handle lock, double timeout = -1);
// lock.release().
void lock_release(nb::handle lock);
// Releases a held plain host lock (a step that cannot fail) and answers
// true; false, doing nothing, for any other lock or an unlocked one.
bool release_held_plain(nb::handle lock);

// The turns of the threads that take one lock through take_turn: a thread
// that asks while another has its turn waits behind every thread that asked
// before it, first come first served.  The host's lock alone lets a thread
// that lets the lock go and asks again at once (a loop of exchanges, each
// as long as its time-outs) overtake the threads that waited for it, since
// they still have to be woken; in turn, a waiter is overtaken by none of the
// takers that come after it.  The lock itself is taken after the turn, as
// before (a taker outside this road, such as Python code, meets it there).
//
// take_turn with `wait`: waits with the GIL released, running the pending
// signal handlers when the wait is interrupted; the error of one that
// raises ends the wait (the turn is not taken, nor kept from the others).
// Without `wait`: true when the turn is free at once, else false.
// pass_turn hands the turn to the next waiter, or frees it.
bool take_turn(nb::handle lock, bool wait);
void pass_turn(nb::handle lock) noexcept;

// The function object that `obj.name(...)` would call with `obj` as first
// argument: the class's entry when the attribute is a method of the class
// that no instance attribute shadows.  Empty otherwise (an instance
// attribute, a plain class attribute, a property, a missing name).
nb::object method_function(nb::handle obj, nb::handle name);

// What `obj.name` reads when the read runs no code of the program's: a plain
// instance attribute, or a plain class attribute (no attribute hook of the
// class, no descriptor); invalid otherwise, a missing name included.
nb::object plain_attr(nb::handle obj, nb::handle name);
// The same read as the generic attribute read takes it (PyObject_GenericGetAttr),
// whatever hook the class has for names it does not find.
nb::object plain_generic_attr(nb::handle obj, nb::handle name);

// What `obj.name(...)` calls, found once: the class's function (`unbound`
// set: call it with `obj` first) or the attribute itself.  Raises as the
// attribute read does when the name is missing.
nb::object method_or_attribute(nb::handle obj, nb::handle name, bool &unbound);

}  // namespace velkor::host
