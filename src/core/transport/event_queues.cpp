// Host types of the event queue and the stream buffer (see event_queues.hpp),
// made with the host's own type machinery: the C++ engines sit inside the
// objects, so the fast paths reach them without any host call.
#include "transport/event_queues.hpp"

#include <structmember.h>

#include <new>

#include "host/classes.hpp"
#include "host/gil.hpp"
#include "transport/event_ring.hpp"
#include "host/thread_exit.hpp"

namespace velkor::transport {

namespace {

using Ring = EventRing<PyObject *>;

// Null until define_event_queue_types fills them; the strong references then stay for the life of
// the process. The exact-type tests below compare against these pointers, and new_event_ring
// dereferences ring_type unchecked.
PyTypeObject *ring_type = nullptr;
PyTypeObject *stream_type = nullptr;

// ---- EventRing

struct RingObject {
    // tp_alloc zero-fills the object, so ring and weakrefs start as null. The object owns the
    // ring, and the ring owns one reference to each entry it holds.
    PyObject_HEAD
    Ring *ring;
    PyObject *weakrefs;
};

// No type or null check: callers must pass an object that ring_new has finished building.
Ring &ring_of(PyObject *self) { return *reinterpret_cast<RingObject *>(self)->ring; }

// Gives back the references that ring_push took, one per entry.
void ring_drop_all(Ring &ring) {
    ring.drain([](PyObject *v) { Py_XDECREF(v); });
}

// A capacity is only a bound: the ring allocates as events come in, so any
// non-negative size the host can index is accepted, as for its deque.
PyObject *ring_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *names[] = {"maxlen", nullptr};
    Py_ssize_t maxlen = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n", const_cast<char **>(names), &maxlen)) return nullptr;
    if (maxlen < 0) {
        PyErr_SetString(PyExc_ValueError, "maxlen must be non-negative");
        return nullptr;
    }
    // The new object is already tracked by the collector here while its ring is still null, which
    // is why ring_traverse tests for null.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // The nothrow form turns a failed allocation into null; the DECREF below then runs
    // ring_dealloc, which skips the missing ring.
    reinterpret_cast<RingObject *>(self)->ring = new (std::nothrow) Ring(static_cast<size_t>(maxlen));
    if (!reinterpret_cast<RingObject *>(self)->ring) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// Reports the type, because an instance of a heap type owns a reference to it, and then the
// entries. An event that refers back to its own queue can so be found as a cycle.
int ring_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (Ring *r = reinterpret_cast<RingObject *>(self)->ring)
        for (size_t i = 0; i < r->size(); ++i) Py_VISIT(r->at(i));
    return 0;
}

// Breaks a cycle by dropping the entries only. The ring itself stays, so the object can still be
// used until ring_dealloc deletes it.
int ring_clear_slot(PyObject *self) {
    if (Ring *r = reinterpret_cast<RingObject *>(self)->ring) ring_drop_all(*r);
    return 0;
}

void ring_dealloc(PyObject *self) {
    // Kept in a local because it is needed after tp_free, when self can no longer be read.
    PyTypeObject *type = Py_TYPE(self);
    // Untracked first: releasing entries can run host code and start a collection, which must not
    // traverse a ring that is being taken apart.
    PyObject_GC_UnTrack(self);
    auto *obj = reinterpret_cast<RingObject *>(self);
    if (obj->weakrefs) PyObject_ClearWeakRefs(self);
    if (obj->ring) {
        ring_drop_all(*obj->ring);
        delete obj->ring;
        obj->ring = nullptr;
    }
    type->tp_free(self);
    // Gives back the type reference that the instance held, last because tp_free is read from the
    // type.
    Py_DECREF(type);
}

// 1 when the ring was full and dropped its oldest entry to take `value`, 0
// when not, -1 with MemoryError set when the ring cannot grow to take it.
int ring_push(PyObject *self, PyObject *value) {
    // The value stays borrowed until push has succeeded, so the failure path has no reference to
    // undo. With maxlen 2 and entries A, B, pushing C hands A back in `dropped`, leaves B, C and
    // returns 1.
    PyObject *dropped = nullptr;
    try {
        if (ring_of(self).push(value, dropped)) {
            // The new entry gets its reference before the old one loses its own. Dropping the old
            // one may run a finalizer that uses this ring, and both may be the same object.
            Py_INCREF(value);
            Py_DECREF(dropped);
            return 1;
        }
        Py_INCREF(value);
    } catch (const std::exception &) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Does not tell the host whether an entry was dropped; event_ring_append does.
PyObject *ring_append(PyObject *self, PyObject *value) {
    if (ring_push(self, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The ring's reference passes to the caller, so there is no INCREF. An empty ring raises
// IndexError with the same text as the host's deque.
PyObject *ring_popleft(PyObject *self, PyObject *) {
    PyObject *out = nullptr;
    if (!ring_of(self).pop(out)) {
        PyErr_SetString(PyExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    return out;
}

PyObject *ring_clear(PyObject *self, PyObject *) {
    ring_drop_all(ring_of(self));
    Py_RETURN_NONE;
}

Py_ssize_t ring_len(PyObject *self) { return static_cast<Py_ssize_t>(ring_of(self).size()); }

// Entry i counted from the oldest; the host has already added the length to
// a negative index.
PyObject *ring_item(PyObject *self, Py_ssize_t i) {
    Ring &r = ring_of(self);
    // With 3 entries, index -1 arrives here as 2 and is valid, while -4 arrives as -1 and is
    // refused.
    if (i < 0 || static_cast<size_t>(i) >= r.size()) {
        PyErr_SetString(PyExc_IndexError, "deque index out of range");
        return nullptr;
    }
    PyObject *v = r.at(static_cast<size_t>(i));
    Py_INCREF(v);
    return v;
}

// The entries oldest first, as a new list.
PyObject *ring_list(PyObject *self) {
    Ring &r = ring_of(self);
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(r.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < r.size(); ++i) {
        // PyList_SET_ITEM steals a reference, so the list needs one of its own beside the ring's.
        Py_INCREF(r.at(i));
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), r.at(i));
    }
    return list;
}

// Iterates over a snapshot, so changes during the iteration do not disturb it.
PyObject *ring_iter(PyObject *self) {
    PyObject *list = ring_list(self);
    if (!list) return nullptr;
    PyObject *it = PyObject_GetIter(list);
    // The iterator holds its own reference and keeps the snapshot alive.
    Py_DECREF(list);
    return it;
}

// A ring of maxlen 8 holding 1 and 2 reads "EventRing([1, 2], maxlen=8)"; _PyType_Name gives the
// part of the type name after the last dot.
PyObject *ring_repr(PyObject *self) {
    PyObject *list = ring_list(self);
    if (!list) return nullptr;
    PyObject *r = PyUnicode_FromFormat("%s(%R, maxlen=%zd)", _PyType_Name(Py_TYPE(self)), list,
                                       static_cast<Py_ssize_t>(ring_of(self).capacity()));
    Py_DECREF(list);
    return r;
}

PyObject *ring_maxlen(PyObject *self, void *) {
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(ring_of(self).capacity()));
}

PyMethodDef ring_methods[] = {
    {"append", (PyCFunction) ring_append, METH_O, "Add an event at the newest end; a full queue drops its oldest."},
    {"popleft", (PyCFunction) ring_popleft, METH_NOARGS, "Remove and return the oldest event."},
    {"clear", (PyCFunction) ring_clear, METH_NOARGS, "Remove all events."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ring_getset[] = {
    {"maxlen", ring_maxlen, nullptr, "Capacity of the queue.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads this special member to find the weak reference list. Without it the host
// refuses weak references to a ring.
PyMemberDef ring_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(RingObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Defining a length makes an empty ring false in a host condition, so test for None explicitly.
// Rings cannot be hashed.
PyType_Slot ring_slots[] = {
    {Py_tp_doc, (void *) "Event queue of one port: bounded by its maxlen, the oldest event dropped when full; it takes memory only for the events it holds."},
    {Py_tp_new, (void *) ring_new},
    {Py_tp_dealloc, (void *) ring_dealloc},
    {Py_tp_traverse, (void *) ring_traverse},
    {Py_tp_clear, (void *) ring_clear_slot},
    {Py_tp_iter, (void *) ring_iter},
    {Py_tp_repr, (void *) ring_repr},
    {Py_tp_methods, ring_methods},
    {Py_tp_getset, ring_getset},
    {Py_tp_members, ring_members},
    {Py_sq_length, (void *) ring_len},
    {Py_sq_item, (void *) ring_item},
    {Py_tp_hash, (void *) PyObject_HashNotImplemented},
    {0, nullptr},
};

// The GC flag obliges the type to have its traverse slot and the untracking in ring_dealloc.
// Without the base type flag no subclass can exist, so comparing exact types is enough to
// recognise a ring.
PyType_Spec ring_spec = {"velkor.base._PortdevBase.EventRing", sizeof(RingObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, ring_slots};

// ---- StreamBuffer

struct StreamObject {
    PyObject_HEAD
    StreamEngine *engine;
    PyObject *weakrefs;
};

// Unchecked like ring_of. The engine's calls that end in _locked expect its mutex to be held,
// except where the object has no other user.
StreamEngine &engine_of(PyObject *self) { return *reinterpret_cast<StreamObject *>(self)->engine; }

// Call this without the mutex: releasing an object may run host code that comes back to the same
// buffer and locks it again. Messages that carry bytes have a null object, hence XDECREF.
void dispose(std::deque<StreamMessage> &&messages) {
    for (StreamMessage &m : messages) Py_XDECREF(m.object);
}

PyObject *stream_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // Unexpected keywords leave no error set by the parser, so the TypeError is set here; an error
    // the parser did set is kept.
    if (!PyArg_ParseTuple(args, ":StreamBuffer") || (kwds && PyDict_GET_SIZE(kwds))) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "StreamBuffer() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    try {
        reinterpret_cast<StreamObject *>(self)->engine = new StreamEngine();
    } catch (const std::exception &) {
        // The engine is still null here, and stream_dealloc skips it.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// There is no untracking as in ring_dealloc, because this type is made without the GC flag.
void stream_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    auto *obj = reinterpret_cast<StreamObject *>(self);
    if (obj->weakrefs) PyObject_ClearWeakRefs(self);
    if (obj->engine) {
        // No other reference exists: nobody else holds the lock.
        dispose(obj->engine->clear_locked());
        delete obj->engine;
        obj->engine = nullptr;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *stream_put(PyObject *self, PyObject *message) {
    // The queue's reference is taken before the message becomes visible, since another thread may
    // remove it as soon as the mutex is free.
    Py_INCREF(message);
    try {
        StreamEngine &q = engine_of(self);
        velkor::host::GilSafeLock<std::mutex> hold(q.mutex());
        q.put_locked(StreamMessage{message, {}});
    } catch (const std::exception &) {
        // The lock guard has already been unwound here, so a finalizer that uses this buffer can
        // take the mutex.
        Py_DECREF(message);
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject *stream_get_nowait(PyObject *self, PyObject *) {
    StreamMessage m;
    bool got;
    {
        StreamEngine &q = engine_of(self);
        velkor::host::GilSafeLock<std::mutex> hold(q.mutex());
        got = q.try_get_locked(m);
    }
    // Handled after the lock's scope has ended, so that looking up queue.Empty does not run under
    // the mutex.
    if (!got) {
        PyErr_SetNone(velkor::host::host_class("queue", "Empty").ptr());
        return nullptr;
    }
    // A message is either a host object, whose reference passes to the caller, or raw bytes,
    // copied into a new bytes object.
    if (m.object) return m.object;
    return PyBytes_FromStringAndSize(m.bytes.data(), static_cast<Py_ssize_t>(m.bytes.size()));
}

// The number is a snapshot. With several consumers, get_nowait can still raise Empty after empty()
// returned False.
size_t pending(PyObject *self) {
    StreamEngine &q = engine_of(self);
    velkor::host::GilSafeLock<std::mutex> hold(q.mutex());
    return q.size_locked();
}

PyObject *stream_empty(PyObject *self, PyObject *) { return PyBool_FromLong(pending(self) == 0); }

PyObject *stream_qsize(PyObject *self, PyObject *) {
    return PyLong_FromSize_t(pending(self));
}

PyObject *stream_repr(PyObject *self) {
    return PyUnicode_FromFormat("<%s with %zu messages>", _PyType_Name(Py_TYPE(self)), pending(self));
}

PyMethodDef stream_methods[] = {
    {"put", (PyCFunction) stream_put, METH_O, "Append a stream message; never blocks, never discards."},
    {"get_nowait", (PyCFunction) stream_get_nowait, METH_NOARGS,
     "Remove and return the oldest message; raises queue.Empty when none is pending."},
    {"empty", (PyCFunction) stream_empty, METH_NOARGS, "True when no message is pending."},
    {"qsize", (PyCFunction) stream_qsize, METH_NOARGS, "Number of pending messages."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef stream_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StreamObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Has no length slot, so a buffer is true in a host condition even when nothing is pending; ask
// empty or qsize instead.
PyType_Slot stream_slots[] = {
    {Py_tp_doc, (void *) "Process-data stream queue of one master: unbounded, thread-safe, first in first out."},
    {Py_tp_new, (void *) stream_new},
    {Py_tp_dealloc, (void *) stream_dealloc},
    {Py_tp_repr, (void *) stream_repr},
    {Py_tp_methods, stream_methods},
    {Py_tp_members, stream_members},
    {0, nullptr},
};

PyType_Spec stream_spec = {"velkor.base._PortdevBase.StreamBuffer", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT, stream_slots};

}  // namespace

// Must run before any ring or buffer is made. A repeated call keeps the existing types, so objects
// made earlier still pass the type tests; after a failure, a new call makes only what is missing.
void define_event_queue_types(nb::handle) {
    if (!ring_type) {
        ring_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&ring_spec));
        if (!ring_type) throw nb::python_error();
    }
    if (!stream_type) {
        stream_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&stream_spec));
        if (!stream_type) throw nb::python_error();
    }
}

// Calls ring_new directly, so its checks apply here too: a negative capacity comes out as a
// ValueError.
nb::object new_event_ring(Py_ssize_t capacity) {
    nb::object args = nb::steal(Py_BuildValue("(n)", capacity));
    if (!args.is_valid()) throw nb::python_error();
    PyObject *r = ring_new(ring_type, args.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool is_event_ring(nb::handle obj) { return Py_TYPE(obj.ptr()) == ring_type; }

// True when the ring was full and lost its oldest entry. The type is not checked, so test with
// is_event_ring first.
bool event_ring_append(nb::handle ring, nb::handle event) {
    int r = ring_push(ring.ptr(), event.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// An empty ring throws the host's IndexError.
nb::object event_ring_popleft(nb::handle ring) {
    PyObject *r = ring_popleft(ring.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object new_stream_buffer() {
    nb::object r = nb::steal(velkor::host::host_call([&] {
        return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(stream_type));
    }));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

bool is_stream_buffer(nb::handle obj) { return Py_TYPE(obj.ptr()) == stream_type; }

// The reference is valid only while the buffer object lives, and the caller must lock the engine's
// mutex itself.
StreamEngine &stream_engine(nb::handle buffer) { return engine_of(buffer.ptr()); }

void clear_stream_buffer(nb::handle buffer) {
    // Takes the messages out under the mutex and releases them after it, for the reason given at
    // dispose.
    std::deque<StreamMessage> removed;
    {
        StreamEngine &q = engine_of(buffer.ptr());
        velkor::host::GilSafeLock<std::mutex> hold(q.mutex());
        removed = q.clear_locked();
    }
    dispose(std::move(removed));
}

}  // namespace velkor::transport
