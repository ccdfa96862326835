// The host side of a simulated master's state and its per-port views.
#include "sim/master_host_state.hpp"

#include <stdexcept>

#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::sim {

using namespace velkor::host;
namespace fw = velkor::framework;

// The engine goes first because it can refuse. On false neither vector has been touched, so all
// three keep the same length, and an index that port_index accepts against numPorts() also fits
// pdOutRefs and dataStorage.
bool HostMaster::resize(std::size_t n) {
    if (!state.resize(n)) return false;
    // New entries are null objects, which pd_out_value reads as "the value is in the engine". The
    // data-storage entries below start as None instead, since they are handed to host code as they
    // are.
    pdOutRefs.resize(n);
    dataStorage.resize(n, nb::none());
    return true;
}

namespace {

// Runs when the last reference to the capsule goes, whether the master, its driver or a view held
// it. Deleting the state also drops the host references in its vectors.
void destroy_host_master(PyObject *capsule) {
    delete static_cast<HostMaster *>(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace

// The capsule owns the state from the moment it exists; until then a failure has to delete it
// here. It is created without a name, so the pointer is fetched with a null name everywhere.
nb::object new_host_master() {
    auto *h = new HostMaster();
    PyObject *capsule = PyCapsule_New(h, nullptr, &destroy_host_master);
    if (!capsule) {
        delete h;
        throw nb::python_error();
    }
    // The address differs between all live states, so cancelling delayed events by this key
    // reaches those of this master alone.
    h->owner = reinterpret_cast<std::uintptr_t>(h);
    return nb::steal(capsule);
}

// The capsules carry no name, so the destructor's address serves as the type tag: a capsule made
// elsewhere is refused before its pointer is cast. The returned reference is borrowed and is valid
// only while the capsule lives.
HostMaster &host_master_of_capsule(nb::handle capsule) {
    if (!PyCapsule_CheckExact(capsule.ptr()) ||
        PyCapsule_GetDestructor(capsule.ptr()) != &destroy_host_master) {
        // Drops an error the destructor query may have set, so that the TypeError is raised on a
        // clean error state.
        PyErr_Clear();
        raise(PyExc_TypeError, "no simulated master state");
    }
    return *static_cast<HostMaster *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
}

HostMaster &host_master(nb::handle obj) { return host_master_of_capsule(get_attr(obj, ID("_sim"))); }

// With 4 ports, -1 becomes 3, while 4 and -5 (which becomes -1) raise IndexError. Values without
// __index__, such as floats, raise TypeError, and integers too large for Py_ssize_t raise
// IndexError as well.
std::size_t port_index(const HostMaster &h, nb::handle port) {
    Py_ssize_t n = static_cast<Py_ssize_t>(h.state.numPorts());
    Py_ssize_t p = PyNumber_AsSsize_t(check(PyNumber_Index(port.ptr())).ptr(), PyExc_IndexError);
    // -1 is both a valid index and the error marker, so only a pending error tells them apart.
    if (p == -1 && PyErr_Occurred()) throw nb::python_error();
    if (p < 0) p += n;
    if (p < 0 || p >= n) raise(PyExc_IndexError, "list index out of range");
    return static_cast<std::size_t>(p);
}

// Takes whatever offers __index__, so integer enumeration members and bools pass as their value
// and floats are refused with TypeError.
std::int64_t int_of(nb::handle value) {
    nb::object i = check(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // The conversion reports overflow through the flag and sets no exception, so the error has to
    // be raised here; otherwise -1 would be stored as if it were the value.
    if (overflow) raise(PyExc_OverflowError, "value too large for a port setting");
    return v;
}

namespace {

nb::object member_or_int(nb::handle enumClass, std::int64_t v) {
    // The few enumerations of the port columns keep their value maps for the
    // process: looked up once each.
    static PyObject *classes[8] = {}, *maps[8] = {};
    // Doubles as the result: a number the enumeration has no member for comes back as a plain int
    // instead of failing the read.
    nb::object key = nb::int_(v);
    PyObject *map = nullptr;
    // Slots fill from the front and are matched by class identity, so the first empty slot means
    // the class is new. The callers pass eight enumerations, five from column_value and three from
    // event_tuple, which the table just holds.
    for (int k = 0; k < 8; ++k) {
        if (classes[k] == enumClass.ptr()) {
            map = maps[k];
            break;
        }
        if (!classes[k]) {
            // The map is fetched before the class is recorded: if the lookup throws, the slot
            // stays empty and the next call tries again. The released reference is never dropped,
            // which keeps the raw pointer valid.
            maps[k] = get_attr(enumClass, ID("_value2member_map_")).release().ptr();
            classes[k] = enumClass.ptr();
            map = maps[k];
            break;
        }
    }
    // Used once all slots are taken by other classes: the map is then looked up on each call, and
    // this keeps it alive until the search is done.
    nb::object holder;
    if (!map) {
        holder = get_attr(enumClass, ID("_value2member_map_"));
        map = holder.ptr();
    }
    nb::object member = find_item(map, key);
    return member.is_valid() ? member : key;
}

}  // namespace

nb::object column_value(Column c, std::int64_t v) {
    fw::Types &t = fw::types();
    switch (c) {
        case Column::cfgPortMode: return member_or_int(t.Mode, v);
        case Column::cfgDioMode: return member_or_int(t.DioMode, v);
        case Column::cfgDsMode: return member_or_int(t.DataStorageCfg, v);
        case Column::cfgIolRev: return member_or_int(t.IolVersion, v);
        case Column::cfgInspLevel: return member_or_int(t.InspectionLevel, v);
        case Column::eventAvailable:
        case Column::pdOutValid: return nb::bool_(v != 0);
        default: return nb::int_(v);
    }
}

// A kept host object wins over the engine's bytes and is returned itself. Otherwise each read
// builds a new object, so changing a returned bytearray in place does not change the stored
// output; it has to be assigned back.
nb::object pd_out_value(const HostMaster &h, std::size_t port) {
    const nb::object &ref = h.pdOutRefs.at(port);
    if (ref.is_valid()) return ref;
    const PdOut &pd = h.state.pdOut(port);
    PyObject *r = pd.mutableBytes ? PyByteArray_FromStringAndSize(pd.data.data(), pd.data.size())
                                  : PyBytes_FromStringAndSize(pd.data.data(), pd.data.size());
    return check(r);
}

// Only exact bytes and bytearray go to the engine, which copies them along with their mutability.
// Subclasses and other objects are kept by reference, so they read back with their type and
// identity. Storing a byte string must clear the port's reference, or pd_out_value would go on
// returning the old object.
void set_pd_out(HostMaster &h, std::size_t port, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBytes_CheckExact(v)) {
        h.state.setPdOut(port, PdOut{std::string(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v)), false});
        h.pdOutRefs[port] = nb::object();
    } else if (PyByteArray_CheckExact(v)) {
        h.state.setPdOut(port, PdOut{std::string(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v)), true});
        h.pdOutRefs[port] = nb::object();
    } else {
        h.state.pdOut(port);  // range check
        // The engine's own bytes for the port stay as they were; the reference merely hides them
        // from pd_out_value.
        h.pdOutRefs[port] = nb::borrow(value);
    }
}

// The field order is shared with record_of, which reads the first six back, so a tuple read from
// `events` can be assigned again. The seventh field is always None.
nb::object event_tuple(const EventRecord &r) {
    fw::Types &t = fw::types();
    return nb::make_tuple(nb::int_(r.code), member_or_int(t.EventType, r.type),
                          member_or_int(t.EventMode, r.mode), member_or_int(t.EventSource, r.source),
                          nb::int_(r.counter), nb::float_(r.time), nb::none());
}

namespace {

// Fields after the sixth are ignored. Enumeration members and plain integers are both accepted for
// type, mode and source, as int_of reduces them to numbers.
EventRecord record_of(nb::handle tuple) {
    nb::object t = check(PySequence_Tuple(tuple.ptr()));
    if (PyTuple_GET_SIZE(t.ptr()) < 6) raise(PyExc_ValueError, "an event has at least six fields");
    auto f = [&](int i) { return nb::handle(PyTuple_GET_ITEM(t.ptr(), i)); };
    EventRecord r;
    r.code = int_of(f(0));
    r.type = static_cast<int>(int_of(f(1)));
    r.mode = static_cast<int>(int_of(f(2)));
    r.source = static_cast<int>(int_of(f(3)));
    r.counter = int_of(f(4));
    r.time = PyFloat_AsDouble(f(5).ptr());
    // -1.0 can be a real time, so it counts as a failure only with an error pending.
    if (r.time == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// ---------------------------------------------------------------- views

struct ViewRef {
    // An owned reference: it keeps the state behind `h` alive while host code runs during an
    // access, even if that code replaces the view's `_sim`.
    nb::object capsule;
    ViewKind kind;
    Column column;
    HostMaster *h;
};

ViewRef view_of(nb::handle self) {
    nb::object capsule = get_attr(self, ID("_sim"));
    ViewRef v{capsule, static_cast<ViewKind>(velkor::host::as_int(get_attr(self, ID("_kind")))),
              static_cast<Column>(velkor::host::as_int(get_attr(self, ID("_column")))), nullptr};
    v.h = &host_master_of_capsule(capsule);
    return v;
}

// The result stores the port number and no flag values, so writes pass through:
// `evPdOutStatus[2][0] = True` sets eventAvailable of port 2 in the engine.
nb::object flags_view(nb::handle capsule, std::size_t port) {
    nb::object v = nb::handle(types().PortFlags)();
    set_attr(v, ID("_sim"), capsule);
    set_attr(v, ID("_port"), nb::int_(port));
    return v;
}

nb::object element(const ViewRef &v, std::size_t p) {
    HostMaster &h = *v.h;
    switch (v.kind) {
        case ViewKind::column: return column_value(v.column, h.state.get(v.column, p));
        case ViewKind::pdOut: return pd_out_value(h, p);
        case ViewKind::evPdOutStatus: return flags_view(v.capsule, p);
        case ViewKind::events: {
            // A port without a queue reads as None, which is distinct from an empty queue; assign
            // keeps the same distinction.
            if (!h.state.hasQueue(p)) return nb::none();
            nb::list items;
            for (const EventRecord &r : h.state.queue(p)) items.append(event_tuple(r));
            // A new deque on each read, bounded like the engine's queue. Appending to it does not
            // reach the engine; only assigning the element does.
            return host_class("collections", "deque")(items, MasterState::kEventQueueSize);
        }
        case ViewKind::eventCounters: return nb::int_(h.state.counter(p));
        case ViewKind::dataStorage: return h.dataStorage.at(p);
    }
    return nb::none();
}

void assign(const ViewRef &v, std::size_t p, nb::handle value) {
    HostMaster &h = *v.h;
    switch (v.kind) {
        case ViewKind::column: h.state.set(v.column, p, int_of(value)); return;
        case ViewKind::pdOut: set_pd_out(h, p, value); return;
        case ViewKind::evPdOutStatus: {
            nb::object t = check(PySequence_Tuple(value.ptr()));
            if (PyTuple_GET_SIZE(t.ptr()) != 2) raise(PyExc_ValueError, "a port's status is a pair of flags");
            // Both truth values are taken before either column is written, so a value whose truth
            // test raises leaves the pair unchanged.
            bool a = truthy(PyTuple_GET_ITEM(t.ptr(), 0)), b = truthy(PyTuple_GET_ITEM(t.ptr(), 1));
            h.state.set(Column::eventAvailable, p, a);
            h.state.set(Column::pdOutValid, p, b);
            return;
        }
        case ViewKind::events: {
            if (value.is_none()) {
                h.state.setQueue(p, std::nullopt);
                return;
            }
            std::deque<EventRecord> q;
            // The new queue is completed before it replaces the old one, so a malformed event
            // raises with the port's queue intact.
            for (nb::handle item : value) q.push_back(record_of(item));
            h.state.setQueue(p, std::move(q));
            return;
        }
        case ViewKind::eventCounters: h.state.setCounter(p, int_of(value)); return;
        case ViewKind::dataStorage: h.dataStorage.at(p) = nb::borrow(value); return;
    }
}

// Takes a snapshot as a plain list. Slicing, iteration, comparison and repr work on it, so they
// behave as for a list but do not follow later changes to the state.
nb::list as_list(nb::handle self) {
    ViewRef v = view_of(self);
    nb::list out;
    for (std::size_t p = 0; p < v.h->state.numPorts(); ++p) out.append(element(v, p));
    return out;
}

// Checked ahead of port_index so that a wrong index type gives the wording a list would use. This
// is also what refuses assignment to a slice, as view_setitem has no slice branch.
std::size_t index_arg(const ViewRef &v, nb::handle index) {
    if (!PyIndex_Check(index.ptr()))
        raise(PyExc_TypeError, "list indices must be integers or slices");
    return port_index(*v.h, index);
}

nb::object view_getitem(nb::handle self, nb::handle index) {
    if (PySlice_Check(index.ptr())) return check(PyObject_GetItem(as_list(self).ptr(), index.ptr()));
    ViewRef v = view_of(self);
    return element(v, index_arg(v, index));
}

void view_setitem(nb::handle self, nb::handle index, nb::handle value) {
    ViewRef v = view_of(self);
    assign(v, index_arg(v, index), value);
}

Py_ssize_t view_len(nb::handle self) { return static_cast<Py_ssize_t>(view_of(self).h->state.numPorts()); }

// Returns the comparison's own result, which need not be a bool. When `b` is a view too, the list
// on the left cannot compare with it, and the host then asks that view's method, which turns
// itself into a list.
nb::object rich_eq(nb::handle a, nb::handle b, bool equal) {
    return check(PyObject_RichCompare(a.ptr(), b.ptr(), equal ? Py_EQ : Py_NE));
}

// ---- one port's pair of flags (evPdOutStatus)

struct FlagsRef {
    HostMaster *h;
    std::size_t port;
};

// A flags object can be kept while the master is resized, so its port is checked on every access
// and not just when it is made.
FlagsRef flags_of(nb::handle self) {
    FlagsRef f{&host_master_of_capsule(get_attr(self, ID("_sim"))),
               velkor::host::as_uint64(get_attr(self, ID("_port")))};
    f.h->state.get(Column::eventAvailable, f.port);  // the port still exists
    return f;
}

// Index 0 or -2 is the event flag and 1 or -1 the output-valid flag; 2 or -3 raises IndexError.
// flags_list and assign rely on the same order.
Column flag_column(nb::handle index) {
    Py_ssize_t i = PyNumber_AsSsize_t(check(PyNumber_Index(index.ptr())).ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (i < 0) i += 2;
    if (i == 0) return Column::eventAvailable;
    if (i == 1) return Column::pdOutValid;
    raise(PyExc_IndexError, "list index out of range");
}

nb::list flags_list(nb::handle self) {
    FlagsRef f = flags_of(self);
    nb::list out;
    out.append(nb::bool_(f.h->state.get(Column::eventAvailable, f.port) != 0));
    out.append(nb::bool_(f.h->state.get(Column::pdOutValid, f.port) != 0));
    return out;
}

// ---- the stream buffer

SampleQueue &stream_of(nb::handle self) {
    HostMaster &h = host_master_of_capsule(get_attr(self, ID("_sim")));
    // Created on first use from either side, so polling before a stream has started finds an empty
    // queue.
    if (!h.stream) h.stream = std::make_shared<SampleQueue>();
    return *h.stream;
}

}  // namespace

// `column` matters only for ViewKind::column; the other kinds store it and never read it. The
// class must exist already, so define_views has to run first.
nb::object make_view(nb::handle capsule, ViewKind kind, Column column) {
    nb::object v = nb::handle(types().PortList)();
    set_attr(v, ID("_sim"), capsule);
    set_attr(v, ID("_kind"), nb::int_(static_cast<int>(kind)));
    set_attr(v, ID("_column"), nb::int_(static_cast<int>(column)));
    return v;
}

nb::object make_stream_view(nb::handle capsule) {
    nb::object v = nb::handle(types().SampleQueue)();
    set_attr(v, ID("_sim"), capsule);
    return v;
}

void define_views(nb::module_ &m) {
    // Takes the class name out of the module again once types() holds its own reference; instances
    // are then made through make_view, flags_view and make_stream_view.
    auto hide = [&](const char *name) { PyObject_DelAttrString(m.ptr(), name); };

    ClassBuilder list(m, "PortList", {}, "Per-port values of a simulated master.",
                      {{"__slots__", nb::make_tuple("_sim", "_kind", "_column")}});
    list.def("__len__", &view_len);
    list.def("__getitem__", &view_getitem, nb::arg("index"));
    list.def("__setitem__", &view_setitem, nb::arg("index"), nb::arg("value"));
    list.def("__iter__", [](nb::handle self) { return check(PyObject_GetIter(as_list(self).ptr())); });
    list.def("__eq__", [](nb::handle self, nb::handle other) { return rich_eq(as_list(self), other, true); },
             nb::arg("other"));
    list.def("__ne__", [](nb::handle self, nb::handle other) { return rich_eq(as_list(self), other, false); },
             nb::arg("other"));
    list.def("__repr__", [](nb::handle self) { return velkor::host::repr(as_list(self)); });
    // Views compare by their changing contents, so they are unhashable, as lists are.
    list.attr("__hash__", nb::none());
    types().PortList = list.type().release();
    hide("PortList");

    ClassBuilder flags(m, "PortFlags", {}, "Event-available and process-data-valid flags of a port.",
                       {{"__slots__", nb::make_tuple("_sim", "_port")}});
    // flags_of is called for its check alone: the length is fixed, but a port that no longer
    // exists raises.
    flags.def("__len__", [](nb::handle self) { flags_of(self); return 2; });
    flags.def("__getitem__", [](nb::handle self, nb::handle index) {
        FlagsRef f = flags_of(self);
        return nb::bool_(f.h->state.get(flag_column(index), f.port) != 0);
    }, nb::arg("index"));
    flags.def("__setitem__", [](nb::handle self, nb::handle index, nb::handle value) {
        FlagsRef f = flags_of(self);
        f.h->state.set(flag_column(index), f.port, truthy(value) ? 1 : 0);
    }, nb::arg("index"), nb::arg("value"));
    flags.def("__iter__", [](nb::handle self) { return check(PyObject_GetIter(flags_list(self).ptr())); });
    flags.def("__eq__", [](nb::handle self, nb::handle other) { return rich_eq(flags_list(self), other, true); },
              nb::arg("other"));
    flags.def("__ne__", [](nb::handle self, nb::handle other) { return rich_eq(flags_list(self), other, false); },
              nb::arg("other"));
    flags.def("__repr__", [](nb::handle self) { return velkor::host::repr(flags_list(self)); });
    flags.attr("__hash__", nb::none());
    types().PortFlags = flags.type().release();
    hide("PortFlags");

    ClassBuilder queue(m, "SampleQueue", {}, "Stream samples of a simulated master.",
                       {{"__slots__", nb::make_tuple("_sim")}});
    queue.def("qsize", [](nb::handle self) { return stream_of(self).size(); });
    queue.def("empty", [](nb::handle self) { return stream_of(self).size() == 0; });
    queue.def("get_nowait", [](nb::handle self) -> nb::object {
        std::optional<std::string> item;
        // Two levels of emptiness: take() returning false means nothing is queued and raises
        // Empty, while a queued item without a string is a None that was put.
        if (!stream_of(self).take(item)) raise(host_class("queue", "Empty"));
        if (!item) return nb::none();
        return nb::bytes(item->data(), item->size());
    });
    queue.def("put", [](nb::handle self, nb::handle item) {
        if (item.is_none()) {
            stream_of(self).put(std::nullopt);
            return;
        }
        if (!PyBytes_Check(item.ptr())) raise(PyExc_TypeError, "stream samples are byte strings");
        // Copied with its explicit size, so zero bytes inside a sample survive. A bytes subclass
        // is accepted but comes back as plain bytes.
        stream_of(self).put(std::string(PyBytes_AS_STRING(item.ptr()), PyBytes_GET_SIZE(item.ptr())));
    }, nb::arg("item"));
    types().SampleQueue = queue.type().release();
    hide("SampleQueue");
}

}  // namespace velkor::sim
