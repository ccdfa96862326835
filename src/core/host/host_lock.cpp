#include "host/host_lock.hpp"

#include <pythread.h>

#include <cxxabi.h>
#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

#include "host/classes.hpp"
#include "host/thread_exit.hpp"
#include "transport/fork_child.hpp"
#include "transport/interrupt.hpp"

namespace velkor::host {

namespace {

// The host's plain lock object: its native lock and the flag its `locked`
// reports.  The layout is confirmed once on a real lock before it is used.
struct PlainLock {
    PyObject_HEAD
    PyThread_type_lock lock;
    PyObject *weakrefs;
    char locked;
};

PyTypeObject *plain_type = nullptr;

// True when the host's native lock is a POSIX semaphore (1 free, 0 held).
// Its non-blocking try is then sem_trywait itself: the host's own try reads
// the monotonic clock first, for a deadline that a try without wait never
// uses.
bool semaphore_locks = false;

int semaphore_value(PyThread_type_lock lock) {
    int v = -1;
    return sem_getvalue(static_cast<sem_t *>(lock), &v) == 0 ? v : -1;
}

bool layout_confirmed(nb::handle probe) {
    auto *raw = reinterpret_cast<PlainLock *>(probe.ptr());
    if (Py_TYPE(probe.ptr())->tp_basicsize < (Py_ssize_t) sizeof(PlainLock) || !raw->lock || raw->locked) return false;
    bool freeOne = semaphore_value(raw->lock) == 1;
    nb::object got = probe.attr("acquire")(false);
    if (!truthy(got)) return false;
    bool heldZero = semaphore_value(raw->lock) == 0;
    bool held = raw->locked == 1 && PyThread_acquire_lock(raw->lock, NOWAIT_LOCK) == 0;
    probe.attr("release")();
    if (!held || raw->locked != 0) return false;
    if (PyThread_acquire_lock(raw->lock, NOWAIT_LOCK) != 1) return false;
    PyThread_release_lock(raw->lock);
    semaphore_locks = freeOne && heldZero && semaphore_value(raw->lock) == 1;
    return true;
}

// One try without waiting, as the host's own try.
bool try_take(PyThread_type_lock lock) {
    if (!semaphore_locks) return PyThread_acquire_lock_timed(lock, 0, 0) == PY_LOCK_ACQUIRED;
    int r;
    do r = sem_trywait(static_cast<sem_t *>(lock));
    while (r != 0 && errno == EINTR);
    return r == 0;
}

PyTypeObject *plain_lock_type() {
    static PyTypeObject *type = [] () -> PyTypeObject * {
#if PY_VERSION_HEX < 0x030D0000
        try {
            nb::object probe = nb::borrow(host_class("_thread", "allocate_lock"))();
            if (layout_confirmed(probe)) return Py_TYPE(probe.ptr());
        } catch (nb::python_error &) {
            PyErr_Clear();
        }
#endif
        return nullptr;
    }();
    return type;
}

PlainLock *plain(nb::handle lock) {
    PyTypeObject *t = plain_lock_type();
    return t && Py_TYPE(lock.ptr()) == t ? reinterpret_cast<PlainLock *>(lock.ptr()) : nullptr;
}

// The wait of a busy lock, as the host's lock waits: in slices that end
// when a signal interrupts it, whose handlers run before the wait goes on
// (the error of one that raises ends it).
bool wait_for(PlainLock *l, double timeout) {
    using clock = std::chrono::steady_clock;
    PY_TIMEOUT_T left = timeout < 0 ? -1 : (PY_TIMEOUT_T) std::ceil(timeout * 1e6);
    clock::time_point deadline = clock::now() + std::chrono::microseconds(left > 0 ? left : 0);
    for (;;) {
        PyLockStatus r;
        {
            ReleasedGil release;
            r = PyThread_acquire_lock_timed(l->lock, left, 1);
        }
        if (r != PY_LOCK_INTR) return r == PY_LOCK_ACQUIRED;
        velkor::transport::HandlersRun handlers;
        if (Py_MakePendingCalls() < 0) throw nb::python_error();
        if (left > 0) {
            auto rest = std::chrono::ceil<std::chrono::microseconds>(deadline - clock::now()).count();
            if (rest <= 0) return false;
            left = (PY_TIMEOUT_T) rest;
        }
    }
}

// ---- turns

// A thread waiting for its turn: woken through its own semaphore, so that
// a signal interrupts its wait as it interrupts a lock's.
struct TurnWaiter {
    sem_t woken;
    bool given = false;  // the turn is its own now
};

// The turns of one lock: whether a thread has it, and who waits, in order.
struct Turns {
    bool taken = false;
    std::deque<TurnWaiter *> waiting;
};

using TurnTable = std::unordered_map<PyObject *, Turns>;

struct TurnsLock;
std::mutex &turns_mutex() { return velkor::transport::process_lock<TurnsLock>(); }

// A lock's entry lives while a thread has its turn or waits for it.  A
// forked child starts with none: the turns and waiters recorded are the
// parent's threads', which are not in the child.
TurnTable &turn_table() {
    // Never freed: threads may pass their turns on as the process ends.
    static TurnTable *table = [] {
        auto *t = new TurnTable;
        velkor::transport::renew_in_forked_child(t, [](void *p) { new (p) TurnTable; });
        return t;
    }();
    return *table;
}

// Gives the turn of `lock` to its next waiter, or frees it; the caller holds
// turns_mutex.  The waiter is woken under the mutex: it leaves (and its
// semaphore ends) only once it has taken the mutex after the wake.
void give_turn_on(PyObject *lock) noexcept {
    TurnTable &table = turn_table();
    auto it = table.find(lock);
    if (it == table.end()) return;
    Turns &turns = it->second;
    if (turns.waiting.empty()) {
        table.erase(it);
        return;
    }
    TurnWaiter *next = turns.waiting.front();
    turns.waiting.pop_front();
    next->given = true;
    sem_post(&next->woken);
}

// `w` stops waiting: a turn given to it meanwhile goes on to the next
// waiter, else it leaves the line.
void leave_line(PyObject *lock, TurnWaiter &w) noexcept {
    std::lock_guard<std::mutex> hold(turns_mutex());
    if (w.given) {
        give_turn_on(lock);
        return;
    }
    auto it = turn_table().find(lock);
    if (it == turn_table().end()) return;
    auto &line = it->second.waiting;
    for (auto at = line.begin(); at != line.end(); ++at)
        if (*at == &w) {
            line.erase(at);
            break;
        }
}

// Waits for `w` to be given its turn.  A handler that raises ends the wait
// (and so does the end of the thread), and `w` leaves the line.
void wait_for_turn(PyObject *lock, TurnWaiter &w) {
    for (;;) {
        int r;
        {
            ReleasedGil release;
            do r = sem_wait(&w.woken);
            while (r != 0 && errno != EINTR);
        }
        if (r == 0) {
            std::lock_guard<std::mutex> hold(turns_mutex());  // the giver has left sem_post
            return;
        }
        try {
            velkor::transport::HandlersRun handlers;
            if (Py_MakePendingCalls() < 0) throw nb::python_error();
        } catch (abi::__forced_unwind &) {
            leave_line(lock, w);
            throw;
        } catch (...) {
            leave_line(lock, w);
            throw;
        }
    }
}

}  // namespace

bool take_turn(nb::handle lock, bool wait) {
    TurnWaiter w;
    {
        std::lock_guard<std::mutex> hold(turns_mutex());
        Turns &turns = turn_table()[lock.ptr()];
        if (!turns.taken) {
            turns.taken = true;
            return true;
        }
        if (!wait) return false;
        sem_init(&w.woken, 0, 0);
        turns.waiting.push_back(&w);
    }
    struct Ends {
        sem_t &s;
        ~Ends() { sem_destroy(&s); }
    } ends{w.woken};
    wait_for_turn(lock.ptr(), w);
    return true;
}

void pass_turn(nb::handle lock) noexcept {
    std::lock_guard<std::mutex> hold(turns_mutex());
    give_turn_on(lock.ptr());
}

bool is_plain_lock(nb::handle lock) { return plain(lock) != nullptr; }

bool is_plain_lock_type(nb::handle lock) {
    // Never freed: no destructor may run after the interpreter has ended.
    static PyObject *type = [] {
        return nb::borrow(host_class("_thread", "LockType")).release().ptr();
    }();
    return Py_TYPE(lock.ptr()) == (PyTypeObject *) type;
}

bool lock_acquire(nb::handle lock, double timeout) {
    PlainLock *l = plain(lock);
    if (!l || std::isnan(timeout) || timeout > 1e9) {
        // Its own wait runs the handlers: their takes must not wait while
        // this thread holds a lock of the system.
        velkor::transport::HandlersRun handlers;
        nb::object got = timeout < 0 ? lock.attr(ID("acquire"))() : lock.attr(ID("acquire"))(true, timeout);
        int r = PyObject_IsTrue(got.ptr());
        if (r < 0) throw nb::python_error();
        return r != 0;
    }
    bool got = try_take(l->lock);
    if (!got && timeout != 0) got = wait_for(l, timeout);
    if (got) l->locked = 1;
    return got;
}

bool release_held_plain(nb::handle lock) {
    PlainLock *l = plain(lock);
    if (!l || !l->locked) return false;
    l->locked = 0;
    PyThread_release_lock(l->lock);
    return true;
}

void lock_release(nb::handle lock) {
    if (release_held_plain(lock)) return;
    // Any other lock, or an unlocked one: its own release (which reports it).
    PyObject *r = host_call([&] { return PyObject_CallMethodNoArgs(lock.ptr(), ID("release").ptr()); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

#if PY_VERSION_HEX >= 0x030D0000
namespace {

// The host's method lookup (what `obj.name(...)` calls without making a bound
// method), through the public API: the class's entry along the MRO when it is
// a method descriptor that no instance attribute shadows.  1 with the entry
// (a new reference), 0 when the read is not that plain (a class's own
// attribute hook, any other class attribute, an instance attribute, a
// replaced `__dict__` of another type, a missing name), -1 with the error set.
int class_method(PyObject *obj, PyObject *name, PyObject **found) {
    *found = nullptr;
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name) || !type->tp_mro) return 0;
    PyObject *mro = type->tp_mro;
    PyObject *entry = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && !entry; ++i) {
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) return 0;
        if (!PyDict_CheckExact(dict)) {
            Py_DECREF(dict);
            return 0;
        }
        int r = PyDict_GetItemRef(dict, name, &entry);
        Py_DECREF(dict);
        if (r < 0) return -1;
    }
    if (!entry) return 0;
    nb::object held = nb::steal(entry);
    if (!PyType_HasFeature(Py_TYPE(entry), Py_TPFLAGS_METHOD_DESCRIPTOR)) return 0;
    if (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
        if (!dict) return -1;
        int shadowed = PyDict_CheckExact(dict) ? PyDict_Contains(dict, name) : 1;
        Py_DECREF(dict);
        if (shadowed != 0) return shadowed < 0 ? -1 : 0;
    }
    *found = held.release().ptr();
    return 1;
}

}  // namespace
#endif

nb::object method_function(nb::handle obj, nb::handle name) {
    PyObject *found = nullptr;
#if PY_VERSION_HEX < 0x030D0000
    int unbound = _PyObject_GetMethod(obj.ptr(), name.ptr(), &found);
#else
    int unbound = class_method(obj.ptr(), name.ptr(), &found);
#endif
    if (!found) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object f = nb::steal(found);
    return unbound == 1 ? f : nb::object();
}

nb::object method_or_attribute(nb::handle obj, nb::handle name, bool &unbound) {
    PyObject *found = nullptr;
#if PY_VERSION_HEX < 0x030D0000
    unbound = _PyObject_GetMethod(obj.ptr(), name.ptr(), &found) != 0;
#else
    int r = class_method(obj.ptr(), name.ptr(), &found);
    if (r < 0) throw nb::python_error();
    unbound = r == 1;
    if (!unbound) found = PyObject_GetAttr(obj.ptr(), name.ptr());
#endif
    if (!found) throw nb::python_error();
    return nb::steal(found);
}

nb::object plain_attr(nb::handle obj, nb::handle name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    return plain_generic_attr(obj, name);
}

nb::object plain_generic_attr(nb::handle obj, nb::handle name) {
    // Without a descriptor of the class under the name the generic read
    // takes the instance's value or the class's, and calls nothing.  Read
    // so, an instance's attributes stay where they are (no dictionary is
    // made for them).
    PyObject *inClass = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
    if (inClass && Py_TYPE(inClass)->tp_descr_get) return nb::object();
    PyObject *v = PyObject_GenericGetAttr(obj.ptr(), name.ptr());
    if (!v) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

}  // namespace velkor::host
