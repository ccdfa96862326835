// PortmastDriver events: the per-port event collections with their arrival
// order and FIFO read cursors, the collection sizes, the order record of
// buffered events, and the registration of event callbacks.
//
// State (the master's attributes): `_eventCollectionSizes` (one size, or one
// per port), `_eventCollections` (None, or per port None or a list of
// (event, dioEvent) pairs, oldest first), `eventCollectionOrder` (a deque with
// one port number per collected entry, in arrival order),
// `eventCollectionFifo` (None, or per port the index of its next unread
// entry) and `eventOrder` (ports of events buffered for readEvent).  The k-th
// occurrence of a port in the order record stands for the k-th entry of its
// collection; every step below keeps that so.
#include <algorithm>

#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "toolkin/rendering.hpp"

namespace velkor::framework::events {

using namespace velkor::host;

namespace {

// The records are fetched from the master anew in each operation, because clearing sets the
// collections and the cursors to None and the next event makes new lists.
nb::object collections_of(nb::handle self) { return get_attr(self, ID("_eventCollections")); }
nb::object order_of(nb::handle self) { return get_attr(self, ID("eventCollectionOrder")); }
nb::object fifo_of(nb::handle self) { return get_attr(self, ID("eventCollectionFifo")); }

Py_ssize_t as_index(nb::handle v) {
    // A number too large for an index raises OverflowError here instead of being clipped to the
    // limit.
    Py_ssize_t i = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    // -1 is a possible value as well as the error mark, so the pending exception decides.
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return i;
}

// Removes the first `count` occurrences of `port` from the order record.
void drop_from_order(nb::handle order, nb::handle port, Py_ssize_t count) {
    // The deque's remove takes the leftmost match, which is the port's oldest entry: dropping two
    // of port 0 from 0, 1, 0, 0 leaves 1, 0. It raises ValueError when the port is no longer
    // there, so count must not exceed the entries the port really has.
    nb::object remove = order.attr(ID("remove"));
    for (Py_ssize_t i = 0; i < count; ++i) remove(port);
}

// Moves a read cursor back by `count`, not below 0.
void move_cursor_back(nb::handle fifo, nb::handle port, Py_ssize_t count) {
    if (!truthy(fifo)) return;
    Py_ssize_t cursor = as_index(item(fifo, port));
    // With two entries dropped, a cursor of 3 becomes 1 and still points at the same entry. A
    // cursor of 1 becomes 0, as the entry it pointed at is gone and the oldest one left is next.
    set_item(fifo, port, nb::int_(std::max<Py_ssize_t>(cursor - count, 0)));
}

// Keeps the newest `size` entries of the port's collection (none for a size
// of 0 or below).
void trim(nb::handle collections, nb::handle order, nb::handle fifo, nb::handle port, Py_ssize_t size) {
    nb::object coll = item(collections, port);
    if (coll.is_none()) return;
    // Five entries with a size of 2 drop three. A negative size is raised to 0 first; otherwise
    // drop would exceed the entries held and the order record would run out of matches.
    Py_ssize_t drop = length(coll) - std::max<Py_ssize_t>(size, 0);
    if (drop <= 0) return;
    // Entries, order record and cursor must all move by the same drop, or the occurrences of the
    // port no longer match its entries.
    if (PySequence_DelSlice(coll.ptr(), 0, drop) != 0) throw nb::python_error();
    drop_from_order(order, port, drop);
    move_cursor_back(fifo, port, drop);
}

// ---- sizes

nb::object get_size(nb::handle self, nb::handle port) {
    nb::object sizes = get_attr(self, ID("_eventCollectionSizes"));
    // A single size holds for every port, so it answers for whichever port is asked. Without a
    // port the stored value is returned as it is, be it a number or the whole list.
    if (port.is_none() || !PyList_Check(sizes.ptr())) return sizes;
    return item(sizes, port);
}

nb::object get_size_locked(nb::handle self, nb::handle port) {
    // The underscore method takes no lock itself; this wrapper adds it for callers that do not
    // hold it yet.
    HeldLock held(self);
    return self.attr(ID("_getEventCollectionSize"))(port);
}

nb::object to_int(nb::handle v) { return check(PyNumber_Long(v.ptr())); }

void set_size(nb::handle self, nb::handle port, nb::handle size) {
    // The old size is read before anything is stored, since it fills the slots of the other ports
    // if a per-port list has to be made below.
    nb::object old = self.attr(ID("_getEventCollectionSize"))(port);
    // A list of sizes is accepted only when no port is named; together with a port it would fail
    // in the conversion to a number.
    bool perPortList = port.is_none() && velkor::toolkin::is_list(size);
    nb::object value;
    if (perPortList) {
        value = check(PyList_New(0));
        for (nb::handle s : size) value.attr(ID("append"))(to_int(s));
    } else {
        value = to_int(size);
    }

    if (port.is_none()) {
        set_attr(self, ID("_eventCollectionSizes"), value);
    } else if (!compare(value, old, Py_EQ)) {
        nb::object sizes = get_attr(self, ID("_eventCollectionSizes"));
        // A single size becomes a per-port list the first time one port differs: size 10 on 4
        // ports with port 2 set to 5 gives [10, 10, 5, 10]. Setting an equal value leaves the
        // single size in place.
        if (!PyList_Check(sizes.ptr())) sizes = repeated(old, num_ports(self));
        set_item(sizes, port, value);
        set_attr(self, ID("_eventCollectionSizes"), sizes);
    }

    nb::object collections = collections_of(self);
    if (!truthy(collections)) return;
    nb::object order = order_of(self), fifo = fifo_of(self);
    if (!port.is_none()) {
        // A smaller size takes effect on the entries already held and not just on later events; a
        // larger one changes nothing here.
        trim(collections, order, fifo, port, as_index(value));
        return;
    }
    Py_ssize_t n = num_ports(self);
    for (Py_ssize_t p = 0; p < n; ++p) {
        Py_ssize_t portSize = as_index(perPortList ? item(value, p) : nb::borrow(value));
        trim(collections, order, fifo, nb::int_(p), portSize);
    }
}

void set_size_locked(nb::handle self, nb::handle port, nb::handle size) {
    HeldLock held(self);
    self.attr(ID("_setEventCollectionSize"))(port, size);
    // The timer setup comes after the size is stored and still under the lock, so it works with
    // the new value.
    self.attr(ID("_setupEventTimer"))();
}

// ---- reading

nb::object no_event(nb::handle port) { return nb::make_tuple(port, nb::none(), nb::none()); }

// The port's next unread entry as (port, event, dioEvent), moving its
// cursor; empty when everything of the port has been read.
nb::object take_unread(nb::handle collections, nb::handle fifo, nb::handle port) {
    nb::object coll = item(collections, port);
    // An invalid object, not None, tells the caller that nothing is unread.
    if (!truthy(coll)) return {};
    Py_ssize_t cursor = as_index(item(fifo, port));
    // The cursor is the index of the next unread entry, so a cursor equal to the length means all
    // of them have been read.
    if (cursor >= length(coll)) return {};
    nb::object entry = unpack(item(coll, cursor), 2);
    // Reading only moves the cursor. The entry stays in the collection, where getEventCollection
    // still lists it, until it is trimmed, pushed out or cleared.
    set_item(fifo, port, nb::int_(cursor + 1));
    return nb::make_tuple(port, at(entry, 0), at(entry, 1));
}

nb::object pop_event_fifo(nb::handle self, nb::handle port) {
    HeldLock held(self);
    nb::object fifo = fifo_of(self);
    // Without cursors nothing has been collected since the start or the last full clear; the port
    // in the result is then None even if one was asked for.
    if (!truthy(fifo)) return no_event(nb::none());
    nb::object collections = collections_of(self);
    if (!port.is_none()) {
        nb::object got = truthy(collections) ? take_unread(collections, fifo, port) : nb::object();
        return got.is_valid() ? got : no_event(port);
    }
    if (!truthy(collections)) return no_event(nb::none());
    for (nb::handle p : order_of(self)) {
        nb::object got = take_unread(collections, fifo, p);
        if (got.is_valid()) return got;
    }
    return no_event(nb::none());
}

nb::object get_event_collection(nb::handle self, nb::handle port) {
    HeldLock held(self);
    nb::object collections = collections_of(self);
    if (!truthy(collections)) return nb::list();
    if (!port.is_none()) {
        nb::object coll = item(collections, port);
        // The caller gets a new list, so changing it does not disturb the collection. Its items
        // are (event, dioEvent) pairs, while the result for all ports below has the port in front.
        return coll.is_none() ? nb::list() : check(PySequence_List(coll.ptr()));
    }
    Py_ssize_t n = length(collections);
    std::vector<Py_ssize_t> seen(n, 0);
    nb::list out;
    for (nb::handle p : order_of(self)) {
        // The counter holds how many occurrences of the port have passed, which is the index of
        // the matching entry. For the order 1, 0, 1 this takes entry 0 of port 1, entry 0 of port
        // 0 and then entry 1 of port 1.
        nb::object entry = unpack(item(item(collections, p), seen.at(as_index(p))++), 2);
        out.append(nb::make_tuple(p, at(entry, 0), at(entry, 1)));
    }
    return out;
}

void clear_event_collection(nb::handle self, nb::handle port) {
    HeldLock held(self);
    nb::object fifo = fifo_of(self);
    // Clearing one port sets its cursor back to 0, while clearing all drops the cursors
    // altogether; collect_event makes them again with the next event.
    if (PyList_Check(fifo.ptr()) && truthy(fifo)) {
        if (port.is_none())
            set_attr(self, ID("eventCollectionFifo"), nb::none());
        else
            set_item(fifo, port, nb::int_(0));
    }
    nb::object collections = collections_of(self);
    if (!PyList_Check(collections.ptr()) || !truthy(collections)) return;
    if (port.is_none()) {
        set_attr(self, ID("_eventCollections"), nb::none());
        order_of(self).attr(ID("clear"))();
        return;
    }
    nb::object coll = item(collections, port);
    if (!truthy(coll)) return;
    // The count has to be taken before the entries are deleted, since the order record must lose
    // just as many occurrences of the port.
    Py_ssize_t held_entries = length(coll);
    if (PySequence_DelSlice(coll.ptr(), 0, held_entries) != 0) throw nb::python_error();
    drop_from_order(order_of(self), port, held_entries);
}

// ---- the order record of buffered events

void add_event_order(nb::handle self, nb::handle port) {
    get_attr(self, ID("eventOrder")).attr(ID("append"))(port);
}

nb::object remove_event_order(nb::handle self, nb::handle port) {
    nb::object order = get_attr(self, ID("eventOrder"));
    // Without a port the oldest record is taken and its port returned; popleft raises IndexError
    // when there is none.
    if (port.is_none()) return order.attr(ID("popleft"))();
    // Removes the oldest record of this port and raises ValueError if the port has none.
    order.attr(ID("remove"))(port);
    return nb::borrow(port);
}

// ---- callbacks

void set_event_callback(nb::handle self, nb::handle port, nb::handle callback, nb::handle iodd) {
    bool given = truthy(callback);
    // A false callback such as None stores None, which removes the registration; iodd is then
    // ignored.
    nb::object entry = given ? nb::object(nb::make_tuple(callback, iodd)) : nb::none();
    if (port.is_none()) {
        set_attr(self, ID("_eventCallback"), entry);
        return;
    }
    // The check comes before the table is touched, so a rejected callback leaves the registrations
    // as they were.
    if (given && !PyCallable_Check(callback.ptr())) {
        PyErr_SetString(PyExc_TypeError, "Not a callable");
        throw nb::python_error();
    }
    nb::object callbacks = get_attr(self, ID("_eventCallbacks"));
    Py_ssize_t n = num_ports(self);
    if (callbacks.is_none()) {
        callbacks = repeated(nb::none(), n);
        set_attr(self, ID("_eventCallbacks"), callbacks);
    } else if (PyList_Check(callbacks.ptr())) {
        // A table made while the port count was still unknown grows to it.
        for (Py_ssize_t i = length(callbacks); i < n; ++i) callbacks.attr(ID("append"))(nb::none());
    }
    set_item(callbacks, port, entry);
}

void set_event_callback_locked(nb::handle self, nb::handle port, nb::handle callback, nb::handle iodd) {
    HeldLock held(self);
    self.attr(ID("_setEventCallback"))(port, callback, iodd);
    // As with the sizes, the timer setup runs once the new entry is stored and before the lock is
    // released.
    self.attr(ID("_setupEventTimer"))();
}

nb::object get_event_callback(nb::handle self, nb::handle port) {
    HeldLock held(self);
    nb::object entry;
    if (port.is_none()) {
        entry = get_attr(self, ID("_eventCallback"));
    } else {
        nb::object callbacks = get_attr(self, ID("_eventCallbacks"));
        entry = truthy(callbacks) ? item(callbacks, port) : nb::none();
    }
    // Entries are (callback, iodd) pairs, of which only the callback is returned. A port without
    // its own registration gives None; the general callback is not used in its place.
    return entry.is_none() ? entry : item(entry, Py_ssize_t(0));
}

}  // namespace

bool collect_event(nb::handle self, nb::handle port, nb::handle event, nb::handle dioEvent,
                   nb::handle size) {
    // Entry, order record and cursor change one after the other and no lock is taken here, so the
    // caller has to hold it. The result tells whether the event was stored or its port refused.
    Py_ssize_t n = num_ports(self);
    nb::object collections = collections_of(self);
    // The per-port tables are made with the first event, and again after a full clear has set them
    // to None.
    if (!truthy(collections)) {
        collections = repeated(nb::none(), n);
        set_attr(self, ID("_eventCollections"), collections);
    }
    nb::object fifo = fifo_of(self);
    if (!truthy(fifo)) {
        fifo = repeated(nb::int_(0), n);
        set_attr(self, ID("eventCollectionFifo"), fifo);
    }
    // Negative ports are refused too: they would land in another port's list.
    Py_ssize_t p = port_index(port, length(collections));
    if (p < 0) return false;
    nb::object coll = item(collections, p);
    if (coll.is_none()) {
        coll = nb::list();
        set_item(collections, port, coll);
    }
    coll.attr(ID("append"))(nb::make_tuple(event, dioEvent));
    nb::object order = order_of(self);
    // The port is recorded together with its entry, so the newest occurrence stands for the newest
    // entry.
    order.attr(ID("append"))(port);
    // Each call adds one entry, so removing one is enough; set_size trims when the size itself
    // shrinks. At size 3 a fourth entry pushes out the oldest, and at size 0 the new entry is
    // removed again at once.
    if (compare(nb::int_(length(coll)), size, Py_GT)) {
        if (PySequence_DelItem(coll.ptr(), 0) != 0) throw nb::python_error();
        order.attr(ID("remove"))(port);
        Py_ssize_t cursor = as_index(item(fifo, port));
        // A cursor of 2 becomes 1 and still points at the same entry. At 0 the dropped entry was
        // itself unread, and the cursor now stands at the next oldest.
        if (cursor > 0) set_item(fifo, port, nb::int_(cursor - 1));
    }
    return true;
}

// The public methods registered here take the lock, and those with a leading underscore do not.
void fill_event_collections(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("getEventCollectionSize", &get_size_locked, nb::arg("port") = none);
    c.def("_getEventCollectionSize", &get_size, nb::arg("port") = none);
    c.def("setEventCollectionSize", &set_size_locked, nb::arg("port"), nb::arg("size"));
    c.def("_setEventCollectionSize", &set_size, nb::arg("port"), nb::arg("size"));
    c.def("popEventFifo", &pop_event_fifo, nb::arg("port") = none);
    c.def("getEventCollection", &get_event_collection, nb::arg("port") = none);
    c.def("clearEventCollection", &clear_event_collection, nb::arg("port") = none);
    c.def("_addEventOrder", &add_event_order, nb::arg("port"));
    c.def("_removeEventOrder", &remove_event_order, nb::arg("port") = none);
}

void fill_event_callbacks(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("getEventCallback", &get_event_callback, nb::arg("port") = none);
    c.def("setEventCallback", &set_event_callback_locked, nb::arg("port") = none,
          nb::arg("callback") = none, nb::arg("iodd") = none);
    // This variant only stores the entry; the lock and the timer setup are left to its caller.
    c.def("_setEventCallback", &set_event_callback, nb::arg("port") = none, nb::arg("callback") = none,
          nb::arg("iodd") = none);
}

}  // namespace velkor::framework::events
