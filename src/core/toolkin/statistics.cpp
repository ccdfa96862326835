// Timing statistics: the running statistic and its kinds, the store and its
// master and device views.
//
// A statistic keeps its numbers in a C++ accumulator held in the hidden slot
// `_acc` (a capsule); `count`, `min`, `max`, `_sum` and `hist` are properties
// over it, `scale` and `format` plain attributes.  Adding a float or a 64-bit
// integer touches only the accumulator.  From the first value the accumulator
// cannot hold exactly (another number type, an integer sum beyond 64 bits)
// until the next `clear`, the statistic keeps host objects and host
// arithmetic instead, so every number type behaves as the host computes it.
#include "toolkin/statistics.hpp"

#include <structmember.h>

#include <array>
#include <initializer_list>

#include "host/own_operation.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "proto/stat_accumulator.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::toolkin {

using namespace velkor::host;
using proto::StatAccumulator;
using proto::StatNumber;

namespace {

// ---------------------------------------------------------------------------
// Host helpers

using velkor::host::check;

// The count passed includes the object itself, which the host takes from args[0]; the real
// arguments follow it. The offset flag lets the callee overwrite args[0] for the duration of the
// call, which is harmless because the array is a local one.
nb::object call_method(nb::handle obj, nb::handle name) {
    PyObject *args[] = {obj.ptr()};
    return check(velkor::host::host_call([&] {
        return PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg) {
    PyObject *args[] = {obj.ptr(), arg.ptr()};
    return check(velkor::host::host_call([&] {
        return PyObject_VectorcallMethod(name.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

using velkor::host::compare;
using velkor::host::contains;

// Compares by identity, not by value. Two empty dictionaries are equal, so a value test would take
// an empty devConnectDuration for one of the empty dictionaries in _driverStats and send it down
// the wrong branch of the clear.
bool is_identical_member(nb::handle items, nb::handle item) {
    for (nb::handle x : items)
        if (x.is(item)) return true;
    return false;
}

nb::object item(nb::handle obj, nb::handle key) {
    return check(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// mapping.get(key): an empty object when the key is missing.
nb::object lookup(nb::handle mapping, nb::handle key) {
    // Plain dictionaries only: a subclass may define its own get, so it goes through the method
    // call below.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        // A null result means either a missing key or a failed hash or comparison; only the error
        // indicator tells them apart.
        if (!r && PyErr_Occurred()) throw nb::python_error();
        // The dictionary lends its reference, so the borrow takes one of our own; borrowing null
        // yields the empty object that callers test with is_valid.
        return nb::borrow(r);
    }
    nb::object r = call_method(mapping, ID("get"), key);
    // On this path a stored None counts as missing, whereas the plain dictionary path above hands
    // it back as a valid object.
    return r.is_none() ? nb::object() : r;
}

nb::object or_none(nb::object obj) { return obj.is_valid() ? obj : nb::none(); }

// list(mapping): walks over a snapshot, so host code run meanwhile (or
// another thread) may change the mapping.
nb::list keys_of(nb::handle mapping) { return nb::list(mapping); }


nb::object concat(const char *text, nb::handle value) {
    return check(PyNumber_Add(nb::str(text).ptr(), to_str(value).ptr()));
}

[[noreturn]] void key_error(const char *text, nb::handle value) {
    raise(nb::handle(PyExc_KeyError), concat(text, value));
}

// Builds the host's super(cls, self), so the constructor called through it is the next one in the
// order of self's own class. That keeps host classes deriving from several of these types working.
nb::object super_of(nb::handle cls, nb::handle self) {
    return host_class("builtins", "super")(cls, self);
}

nb::object json_text(nb::handle obj) { return json_dumps(obj); }

nb::object wrapped_json(const char *key, nb::handle value) {
    nb::dict d;
    d[key] = value;
    return json_dumps(d);
}

// ---------------------------------------------------------------------------
// The statistic's state

Py_ssize_t g_slot_offset = 0;  // of `_acc` in every instance of Stat
// The exact types whose instances may take the short way in own_core and add_slow: Stat, StatMs,
// StatSec and StatMerge. define_statistics fills the array; before that its null entries match no
// object.
PyTypeObject *g_own_types[4] = {};

// One statistic's figures in one of two forms, with `generic` telling which is current.
// make_generic goes from the accumulator to host objects and stat_clear goes back. The accumulator
// stays in place in both forms, because its history capacity also bounds the host queue.
struct StatCore {
    explicit StatCore(std::size_t histCapacity) : acc(histCapacity) {}
    StatAccumulator acc;
    // Host objects in place of the accumulator's numbers (see the top).
    bool generic = false;
    // Valid only while `generic` is set: they are empty before the first switch and out of date
    // after a clear. `hist` is None when the statistic keeps no history.
    nb::object count, sum, min, max, hist;
};

// Runs when the last reference to the capsule goes, which may be later than the moment the
// statistic got a new state, since a CoreRef can still hold the old one. Its address also serves
// as the mark by which core_in knows a capsule of ours.
void destroy_core(PyObject *capsule) {
    delete static_cast<StatCore *>(PyCapsule_GetPointer(capsule, nullptr));
}

// The state in a capsule of ours, known by its destructor: no name to compare
// on every add, and nothing else put into the slot is taken for a state.
StatCore *core_in(PyObject *capsule) {
    // For an object that is no capsule at all the host has already set an error, and that one is
    // kept. A foreign capsule has another destructor but sets no error, so the TypeError is
    // supplied here.
    if (PyCapsule_GetDestructor(capsule) != &destroy_core) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_acc holds no statistic state");
        throw nb::python_error();
    }
    return static_cast<StatCore *>(PyCapsule_GetPointer(capsule, nullptr));
}

// Accepts subclasses too. Their instances extend the layout of Stat, so g_slot_offset holds for
// them as well.
bool is_stat(nb::handle obj) {
    return PyObject_TypeCheck(obj.ptr(), (PyTypeObject *) types().Stat.ptr());
}

// Address of the `_acc` slot inside the instance. Call it only for an object that passed is_stat,
// because the offset means nothing in another type. The slot is null until install_core has run,
// and its content is a borrowed reference.
PyObject **slot_of(nb::handle self) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self.ptr()) + g_slot_offset);
}

[[noreturn]] void missing(nb::handle self, const char *field) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
                 Py_TYPE(self.ptr())->tp_name, field);
    throw nb::python_error();
}

// The state of `self`, kept alive while host code runs (which may replace
// it).  A non-statistic, or one whose constructor has not run, lacks the
// field `field` as a plain object would.
class CoreRef {
public:
    CoreRef(nb::handle self, const char *field) {
        // The type test must come first: slot_of on an object of another type would read memory at
        // an offset that does not belong to it.
        if (!is_stat(self) || !*slot_of(self)) missing(self, field);
        capsule_ = nb::borrow(*slot_of(self));
        core_ = core_in(capsule_.ptr());
    }
    StatCore &operator*() const { return *core_; }

private:
    // Owns a reference to the capsule, so the state behind core_ outlives a second __init__ or
    // __setstate__ that replaces the slot while this object exists.
    nb::object capsule_;
    StatCore *core_;
};

// Gives the object a fresh state and drops the one it had, so calling a constructor again starts
// from new figures. The other accessors need this to have run first.
void install_core(nb::handle self, std::size_t histCapacity) {
    if (!is_stat(self)) missing(self, "count");
    auto *core = new StatCore(histCapacity);
    PyObject *capsule = PyCapsule_New(core, nullptr, &destroy_core);
    if (!capsule) {
        // Until the capsule exists nothing else owns the state, so a failed creation must free it
        // here. Afterwards destroy_core does.
        delete core;
        throw nb::python_error();
    }
    PyObject **slot = slot_of(self);
    PyObject *old = *slot;
    *slot = capsule;
    // Released only after the slot holds the new state: freeing the old one can drop the last
    // reference to host objects and run their finalizers, and such code must find a valid state in
    // the slot.
    Py_XDECREF(old);
}

// Takes exact float and int objects only. A bool is a subclass of int and is refused, as is any
// other number type, so its own arithmetic is kept by the generic form. On false, `out` is left
// untouched.
bool number_of(nb::handle v, StatNumber &out) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) {
        out = StatNumber::real(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Overflow is reported through the flag without a host error. 2**63 - 1 still fits; 2**63
        // does not, and the caller then goes on with host objects.
        if (overflow) return false;
        out = StatNumber::integer(x);
        return true;
    }
    return false;
}

// Keeps the kind of the number: an integer figure comes back as an int and a real one as a float,
// so 6 does not turn into 6.0 in the reports.
nb::object number_object(const StatNumber &n) {
    return check(n.isInt ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d));
}

nb::object size_object(std::size_t n) { return check(PyLong_FromSize_t(n)); }

// A bounded queue keeps the newest values: filled from [1, 2, 3] with a capacity of 2 it holds 2
// and 3.
nb::object bounded_queue(nb::handle values, std::size_t capacity) {
    return host_class("collections", "deque")(values, size_object(capacity));
}

// The accumulator's history as host numbers, oldest first.
nb::list history_values(const StatAccumulator &acc) {
    nb::list values;
    for (std::size_t k = 0; k < acc.histSize(); ++k) values.append(number_object(acc.hist(k)));
    return values;
}

// The history as a new bounded queue (None without a history).
nb::object history_of(StatCore &c) {
    // Read from the accumulator in both forms. The result is a new queue each time, so changing it
    // does not change the statistic.
    std::size_t cap = c.acc.histCapacity();
    if (!cap) return nb::none();
    if (c.generic) {
        // Building the queue walks over this object; the extra reference keeps it alive should
        // another thread replace c.hist meanwhile.
        nb::object hist = c.hist;
        return bounded_queue(hist, cap);
    }
    return bounded_queue(history_values(c.acc), cap);
}

// Copies the accumulator's figures into host objects and makes those the current form. Does
// nothing when that has already happened, so callers may call it without asking first.
void make_generic(StatCore &c) {
    if (c.generic) return;
    c.count = check(PyLong_FromLongLong(c.acc.count()));
    c.sum = number_object(c.acc.sum());
    c.min = number_object(c.acc.min());
    c.max = number_object(c.acc.max());
    c.hist = history_of(c);
    // Set last. history_of above must still read the accumulator, and if one of the conversions
    // raises, the accumulator simply stays in charge with its figures intact.
    c.generic = true;
}

// Host arithmetic may run host code, and another thread may swap the
// objects meanwhile: each step works on its own references.
void append_history(StatCore &c, nb::handle value) {
    nb::object hist = c.hist;
    // The queue carries its own bound and drops the oldest value by itself when it is full.
    if (!hist.is_none()) call_method(hist, ID("append"), value);
}

// Shared by adding one value and by merging a whole statistic: the caller passes the count, sum,
// smallest and largest of what comes in. The history is not touched here.
void generic_totals(StatCore &c, nb::handle count, nb::handle sum, nb::handle mn, nb::handle mx) {
    nb::object own = c.count;
    c.count = check(PyNumber_Add(own.ptr(), count.ptr()));
    own = c.sum;
    c.sum = check(PyNumber_Add(own.ptr(), sum.ptr()));
    own = c.min;
    // A strict comparison, so on a tie the object already held stays: with a minimum of 1, an
    // incoming 1.0 leaves the int in place.
    if (compare(mn, own, Py_LT)) c.min = nb::borrow(mn);
    own = c.max;
    if (compare(mx, own, Py_GT)) c.max = nb::borrow(mx);
}

void generic_add(StatCore &c, nb::handle value) {
    // A single value is a group of one: its count is 1 and it is its own sum, minimum and maximum.
    generic_totals(c, nb::int_(1), value, value, value);
    append_history(c, value);
}

// Adds to the history alone, without counting the value. stat_setstate needs this, since the
// restored totals already include the values of the restored history.
void push_history(StatCore &c, nb::handle value) {
    StatNumber n;
    if (!c.generic && number_of(value, n)) {
        c.acc.pushHist(n);
        return;
    }
    make_generic(c);
    append_history(c, value);
}

// histSize as the host's bounded queue takes it; a false value keeps no history.
std::size_t history_capacity(nb::handle histSize) {
    // Zero, None and an empty value all end here and mean that no history is kept.
    if (!truthy(histSize)) return 0;
    if (PyLong_CheckExact(histSize.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(histSize.ptr(), &overflow);
        // The common case, a positive int, needs no host queue. A negative or oversized one falls
        // through, so that the queue's constructor raises the error a host programmer expects.
        if (!overflow && n > 0) return static_cast<std::size_t>(n);
    }
    // Anything else: the queue itself accepts it or raises its own error.
    nb::object probe = host_class("collections", "deque")(nb::tuple(), histSize);
    // Reads back the bound as the queue understood it; True, for instance, becomes 1.
    return velkor::host::as_uint64(get_attr(probe, ID("maxlen")));
}

// ---------------------------------------------------------------------------
// Stat

void stat_init(nb::handle self, nb::handle scale, nb::handle strformat, nb::handle histSize) {
    // The capacity is worked out before the state is replaced, so a bad histSize raises and leaves
    // the object as it was.
    install_core(self, history_capacity(histSize));
    set_attr(self, ID("scale"), scale);
    set_attr(self, ID("format"), strformat);
}

// Tries the accumulator first. When the number's type, its size or the resulting sum does not fit,
// the figures so far move to host objects and the value is added there, once. With an integer sum
// of 2**63 - 1, adding 1 takes this second way and gives the exact 9223372036854775808.
void stat_add_object(nb::handle self, nb::handle value) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    StatNumber n;
    if (!c.generic && number_of(value, n) && c.acc.add(n)) return;
    make_generic(c);
    generic_add(c, value);
}

// The host objects stay until the next switch: an add on another thread may
// still be working on them.
void stat_clear(nb::handle self) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    c.acc.clear();
    // From here the accumulator's numbers count again, and a statistic that had switched to host
    // objects returns to the short way.
    c.generic = false;
}

nb::object get_count(nb::handle self) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    return c.generic ? c.count : check(PyLong_FromLongLong(c.acc.count()));
}

// One body for min, max and _sum: Get is the accumulator's getter and Obj the host object for the
// same figure. Both parameters must name the same figure, since the `generic` flag picks between
// them at run time.
template <const StatNumber &(StatAccumulator::*Get)() const, nb::object StatCore::*Obj>
nb::object get_number(nb::handle self) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    return c.generic ? c.*Obj : number_object((c.acc.*Get)());
}

void set_count(nb::handle self, nb::handle value) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    StatNumber n;
    // A count must be a whole number to stay in the accumulator. A float such as 2.0 switches the
    // statistic to host objects and is stored below as given.
    if (!c.generic && number_of(value, n) && n.isInt) {
        c.acc.setCount(n.i);
        return;
    }
    make_generic(c);
    c.count = nb::borrow(value);
}

// The setter behind min, max and _sum. Unlike the count these may be real, so both floats and
// 64-bit integers stay in the accumulator; anything else is stored as the object it is after the
// switch.
template <void (StatAccumulator::*Set)(const StatNumber &), nb::object StatCore::*Obj>
void set_number(nb::handle self, nb::handle value) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    StatNumber n;
    if (!c.generic && number_of(value, n)) {
        (c.acc.*Set)(n);
        return;
    }
    make_generic(c);
    c.*Obj = nb::borrow(value);
}

// The temporary CoreRef lives until the end of the full expression, so it keeps the state alive
// throughout history_of.
nb::object get_hist(nb::handle self) { return history_of(*CoreRef(self, "hist")); }

// Owned references to all figures, independent of the statistic once taken. `hist` is a list here,
// also for a statistic without a history, where it is empty.
struct Snapshot {
    nb::object count, sum, min, max, hist;
};

// The figures at one moment: formatting runs host code, during which another
// thread may add.
Snapshot snapshot(nb::handle self) {
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    Snapshot s;
    if (c.generic) {
        s = {c.count, c.sum, c.min, c.max, c.hist};
        // Copied into a list because the host refuses to go on iterating a queue that is appended
        // to meanwhile, and rendering the values runs host code that could let such an add in.
        s.hist = s.hist.is_none() ? nb::list() : nb::list(s.hist);
    } else {
        s = {check(PyLong_FromLongLong(c.acc.count())), number_object(c.acc.sum()),
             number_object(c.acc.min()), number_object(c.acc.max()), history_values(c.acc)};
    }
    return s;
}

// True division by the host, so integer figures give a real mean: 7 over 2 is 3.5. A count of 0
// raises the host's ZeroDivisionError.
nb::object mean_of(nb::handle sum, nb::handle count) {
    return check(PyNumber_TrueDivide(sum.ptr(), count.ptr()));
}

nb::object get_mean(nb::handle self) {
    CoreRef ref(self, "_sum");
    StatCore &c = *ref;
    if (c.generic) return mean_of(c.sum, c.count);
    return mean_of(number_object(c.acc.sum()), check(PyLong_FromLongLong(c.acc.count())));
}

// Scales first and formats afterwards, so the figures stay in the unit they were added in. With
// StatMs, 0.0123 times 1000 goes through \"%.3f ms\" and gives \"12.300 ms\". The one-element
// tuple makes the result a single argument of the format, whatever its type.
nb::object render(nb::handle fmt, nb::handle value, nb::handle scale) {
    nb::object scaled = check(PyNumber_Multiply(value.ptr(), scale.ptr()));
    return percent_format(fmt, nb::make_tuple(scaled));
}

// Works on a snapshot, so the figures in one report belong together. For a StatMs that received
// 0.001 and 0.003 it gives count 2, min \"1.000 ms\", max \"3.000 ms\", mean \"2.000 ms\" and both
// values under hist.
nb::object stat_get_stat(nb::handle self) {
    Snapshot s = snapshot(self);
    // An empty statistic has nothing to show, and leaving here also avoids dividing by a count of
    // 0 for the mean.
    if (compare(s.count, nb::int_(0), Py_EQ)) return nb::none();
    nb::object fmt = get_attr(self, ID("format"));
    nb::object scale = get_attr(self, ID("scale"));
    nb::dict r;
    r[ID("count")] = s.count;
    r[ID("min")] = render(fmt, s.min, scale);
    r[ID("max")] = render(fmt, s.max, scale);
    // When the smallest and the largest value are equal the mean adds nothing, so the key is left
    // out. Readers of the report must expect it to be absent.
    if (compare(s.min, s.max, Py_NE)) r[ID("mean")] = render(fmt, mean_of(s.sum, s.count), scale);
    // The cast is unchecked and relies on snapshot having put a list here in both forms.
    nb::list hist = nb::borrow<nb::list>(s.hist);
    if (hist.size()) {
        nb::list texts;
        for (nb::handle v : hist) texts.append(render(fmt, v, scale));
        r[ID("hist")] = texts;
    }
    return r;
}

// Goes through the object's getStat method, so a subclass that overrides it also changes its
// printed form.
nb::object stat_repr(nb::handle self) { return json_text(call_method(self, ID("getStat"))); }

// These are properties, so the instance dictionary does not contain them and stat_getstate has to
// name them. stat_setstate writes them back through the same properties.
const char *const kNumberFields[] = {"count", "min", "max", "_sum"};

// Copies and pickles carry the figures, never the engine itself.
nb::object stat_getstate(nb::handle self) {
    nb::dict state;
    for (const char *f : kNumberFields) state[f] = get_attr(self, nb::str(f));
    // Brings in scale, format and whatever else was set on the instance, such as the `_inited`
    // flag of a StatMerge.
    for (auto &[k, v] : items_of(get_attr(self, ID("__dict__")))) state[k] = v;
    // Stored as a bounded queue, or None, because its maxlen is how stat_setstate learns the
    // capacity again.
    state[ID("hist")] = get_hist(self);
    return state;
}

void stat_setstate(nb::handle self, nb::handle state) {
    nb::object hist = or_none(lookup(state, ID("hist")));
    std::size_t cap = 0;
    if (!hist.is_none()) {
        nb::object maxlen = get_attr_opt(hist, ID("maxlen"));
        // A bounded queue gives its bound; a list or an unbounded queue has none, and its length
        // is used instead. A queue of 2 values with maxlen 10 restores a capacity of 10, a list of
        // 3 values a capacity of 3.
        cap = maxlen.is_valid() && !maxlen.is_none() ? velkor::host::as_uint64(maxlen)
                                                     : (std::size_t) nb::len(hist);
    }
    // Must come before the loop: __init__ does not run on this path, and the property setters for
    // count, min, max and _sum need a state to write to.
    install_core(self, cap);
    for (nb::handle key : keys_of(state)) {
        nb::object value = item(state, key);
        if (compare(key, ID("hist"), Py_EQ)) {
            CoreRef ref(self, "hist");
            // The order of the keys does not matter, since pushing history leaves the totals alone
            // and setting totals leaves the history alone. If one value forces the switch to host
            // objects, the remaining ones follow it there.
            if (cap)
                for (nb::handle v : value) push_history(*ref, v);
        } else {
            set_attr(self, key, value);
        }
    }
}

void stat_ms_init(nb::handle self, nb::handle histSize) {
    // Values are added in seconds and shown in milliseconds: an added 0.25 reads \"250.000 ms\".
    // The sum, minimum and maximum stay in seconds.
    super_of(types().StatMs, self).attr(ID("__init__"))(1000, "%.3f ms", histSize);
}

void stat_sec_init(nb::handle self, nb::handle histSize) {
    super_of(types().StatSec, self).attr(ID("__init__"))(1, "%.3f s", histSize);
}

// ---------------------------------------------------------------------------
// StatMerge

void merge_add_stat(nb::handle self, nb::handle stat) {
    // The first statistic merged decides the unit and format of the result; later ones change
    // neither. Figures are merged unscaled, so the statistics put together should share a scale.
    if (!truthy(get_attr(self, ID("_inited")))) {
        set_attr(self, ID("scale"), get_attr(stat, ID("scale")));
        set_attr(self, ID("format"), get_attr(stat, ID("format")));
        set_attr(self, ID("_inited"), nb::bool_(true));
    }
    // Read through attributes, before the own state is looked up: these reads can run host code,
    // and each figure may come back as an accumulator number or as a host object.
    nb::object count = get_attr(stat, ID("count"));
    nb::object sum = get_attr(stat, ID("_sum"));
    nb::object mn = get_attr(stat, ID("min"));
    nb::object mx = get_attr(stat, ID("max"));
    CoreRef ref(self, "count");
    StatCore &c = *ref;
    StatNumber n, s, lo, hi;
    // The short way needs all four figures as plain numbers and the accumulator's consent. If any
    // of this fails, the same four objects are merged by host arithmetic below.
    if (!c.generic && number_of(count, n) && n.isInt && number_of(sum, s) && number_of(mn, lo) &&
        number_of(mx, hi) && c.acc.merge(n.i, s, lo, hi))
        return;
    make_generic(c);
    generic_totals(c, count, sum, mn, mx);
}

void merge_init(nb::handle self, nb::handle stats) {
    // Starts with a neutral scale and format, which _addStat replaces on its first call. A
    // histSize of 0 keeps no history, so merged reports have no hist key.
    super_of(types().StatMerge, self).attr(ID("__init__"))(1, "", 0);
    set_attr(self, ID("_inited"), nb::bool_(false));
    for (nb::handle element : stats) {
        // An element may be a statistic or a dictionary of statistics, unpacked one level deep. So
        // both shapes the store uses fit: devConnectDuration yields statistics directly,
        // receiveRepeats a dictionary of ports for each master.
        if (PyDict_Check(element.ptr())) {
            for (nb::handle stat : values_of(element)) call_method(self, ID("_addStat"), stat);
        } else {
            call_method(self, ID("_addStat"), element);
        }
    }
}

// ---------------------------------------------------------------------------
// BaseStatistics

// A name the object lists as a statistic: public, holding a dictionary or a
// statistic.
bool is_statistic(nb::handle name, nb::handle value) {
    if (!PyUnicode_Check(name.ptr())) return false;
    // The length is tested first because an empty name has no first character to read.
    if (PyUnicode_GET_LENGTH(name.ptr()) && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') return false;
    return PyDict_Check(value.ptr()) || is_stat(value);
}

void base_init(nb::handle self) {
    nb::list names;
    // The list is fixed when this runs. A statistic set on the object later can still be fetched
    // by name but is not covered by a clear without names. Dictionaries with a leading underscore,
    // like `_cache`, stay out.
    for (nb::handle name : nb::borrow<nb::list>(check(PyObject_Dir(self.ptr())))) {
        nb::object value = get_attr_opt(self, name);
        if (value.is_valid() && is_statistic(name, value)) names.append(name);
    }
    set_attr(self, ID("_statNames"), names);
}

// The BaseStatistics constructor, as the next class after `cls` has it:
// every view runs it last, once its statistics exist.
void init_base(nb::handle cls, nb::handle self) { super_of(cls, self).attr(ID("__init__"))(); }

nb::object get_statistic(nb::handle self, nb::handle name) {
    // With a name that is not a string, the host's own hasattr call raises its usual TypeError, so
    // nothing below has to deal with other types.
    if (!PyUnicode_Check(name.ptr())) host_class("builtins", "hasattr")(self, name);  // raises
    nb::object value = get_attr_opt(self, name);
    if (!value.is_valid()) key_error("Statistic not found: ", name);
    return value;
}

// The statistic that `clear` resets under `name`.  Other attributes (flags,
// the store's own bookkeeping) are refused as unknown statistics: clearing
// them would destroy what the object needs to work.
nb::object statistic_to_clear(nb::handle self, nb::handle name) {
    nb::object value = get_statistic(self, name);
    if (!is_statistic(name, value)) key_error("Statistic not found: ", name);
    return value;
}

// `values` of the clear operations: one name, a list of names, or (when
// empty or None) every statistic of the object.
nb::object names_to_clear(nb::handle self, nb::handle values) {
    // Without the wrapping, the caller's loop would walk over the single characters of the name.
    // An empty string is not a name and falls through to mean everything.
    if (PyUnicode_Check(values.ptr()) && truthy(values)) return nb::make_tuple(values);
    if (!truthy(values)) return get_attr(self, ID("_statNames"));
    return nb::borrow(values);
}

// ---------------------------------------------------------------------------
// Statistics: selectors and the static helpers

const char *const kMasterLevel[] = {"discoveryAllDuration", "discoveryAddrDuration",
                                    "discoveryAllRepeats", "discoveryAddrRepeats",
                                    "masterConnectDuration"};
// The order is relied upon: port_entry pairs these names with a PortDicts by index, and
// statistics_get_stat takes index 1 as receiveRepeats.
const char *const kPortLevel[] = {"drvConnectDuration", "receiveRepeats", "sendRepeats",
                                  "receiveDuration", "sendReceiveDuration"};

bool is_sim(nb::handle name) { return compare(name, ID("Sim"), Py_EQ); }

nb::object driver_name(nb::handle drv) { return call_method(drv, ID("driverName")); }

nb::object base_driver_name(nb::handle drv) { return driver_name(get_attr(drv, ID("baseDrv"))); }

// Builds the (driver name, address) key under which the store files a master. With an address
// given, `drv` itself names the driver; without one, `drv` is asked for its base driver and its
// own address. Simulated masters all share (\"Sim\", \"sim\").
nb::object master_sel(nb::handle drv, nb::handle addr) {
    nb::object name = driver_name(drv);
    if (is_sim(name)) return nb::make_tuple(name, ID("sim"));
    if (truthy(addr)) return nb::make_tuple(name, addr);
    nb::object base = base_driver_name(drv);  // read in the host's order: name, then address
    return nb::make_tuple(base, get_attr(drv, ID("address")));
}

// Builds the (driver name, address, port) key of a device. Its first two parts match what
// check_dev uses as the master's key, and statistics_clear filters on them.
nb::object device_sel(nb::handle drv, nb::handle port, nb::handle address) {
    nb::object name = driver_name(drv);
    if (is_sim(name)) {
        // every simulated master shares the address "sim"; its devices keep
        // their own ports, so that the counts of different devices stay apart
        if (!port.is_none()) return nb::make_tuple(name, ID("sim"), port);
        nb::object master = get_attr_opt(drv, ID("master"));
        if (master.is_valid()) return nb::make_tuple(name, ID("sim"), get_attr(drv, ID("port")));
        // Neither a port nor a master to take one from: port 0 stands in.
        return nb::make_tuple(name, ID("sim"), 0);
    }
    // With no port given, an object that has a master is taken for a device: the address is the
    // master's and the port its own, and an `address` argument is not used. Without a master the
    // key is built below, with None as its port.
    if (port.is_none()) {
        nb::object master = get_attr_opt(drv, ID("master"));
        if (master.is_valid()) {
            nb::object base = base_driver_name(drv);
            nb::object addr = get_attr(master, ID("address"));
            return nb::make_tuple(base, addr, get_attr(drv, ID("port")));
        }
    }
    if (!address.is_none()) return nb::make_tuple(name, address, port);
    nb::object base = base_driver_name(drv);
    return nb::make_tuple(base, get_attr(drv, ID("address")), port);
}

// A missing statistic arrives here as None and is reported as None, so callers need not test for
// it.
nb::object summary(nb::handle stat) {
    if (!truthy(stat)) return nb::none();
    return call_method(stat, ID("getStat"));
}

// Sums up a whole dictionary of statistics, flat or with one dictionary per master, by building a
// temporary StatMerge. An empty dictionary gives None.
nb::object merged_summary(nb::handle stats) {
    if (stats.is_none() || !truthy(stats)) return nb::none();
    nb::object merged = types().StatMerge(values_of(stats));
    return call_method(merged, ID("getStat"));
}

void clear_stat(nb::handle astat) {
    // The function calls itself for nested dictionaries; the guard bounds the depth, so a
    // dictionary that contains itself cannot exhaust the native stack.
    RecursionGuard guard(" while clearing statistics");
    if (PyDict_Check(astat.ptr())) {
        for (nb::handle v : values_of(astat)) clear_stat(v);
        return;
    }
    call_method(astat, ID("clear"));
}

// ---------------------------------------------------------------------------
// Statistics: the store

void statistics_init(nb::handle self, nb::handle drivers) {
    set_attr(self, ID("active"), nb::bool_(true));
    for (const char *name :
         {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
          "discoveryAddrRepeats", "masterConnectDuration", "receiveRepeats", "sendRepeats",
          "receiveDuration", "sendReceiveDuration", "drvConnectDuration", "devConnectDuration"})
        set_attr(self, nb::str(name), nb::dict());
    // The leading underscore keeps this and `_addrPorts` out of the statistic names although both
    // are dictionaries. Listed there, a plain clear would walk into them.
    set_attr(self, ID("_cache"), nb::dict());
    nb::dict addr_ports;
    // The simulator's address is known from the start, so a clear for \"sim\" is accepted before
    // any simulated master has been seen.
    addr_ports[ID("sim")] = nb::list();
    set_attr(self, ID("_addrPorts"), addr_ports);
    // Holds the very dictionaries set as attributes above, not copies, because statistics_clear
    // finds them by identity. Replacing one of the attributes without this list would break that.
    // devConnectDuration is absent: its keys carry no driver.
    nb::list driver_stats;
    for (const char *name : kMasterLevel) driver_stats.append(get_attr(self, nb::str(name)));
    for (const char *name : kPortLevel) driver_stats.append(get_attr(self, nb::str(name)));
    set_attr(self, ID("_driverStats"), driver_stats);
    nb::list names;
    for (nb::handle drv : drivers) names.append(driver_name(drv));
    set_attr(self, ID("_driverNames"), names);
    init_base(types().Statistics, self);
}

// _addrPorts.setdefault(addr, []): the ports registered for an address.
nb::object address_ports(nb::handle self, nb::handle addr) {
    return get_attr(self, ID("_addrPorts")).attr(ID("setdefault"))(addr, nb::list());
}

nb::object cached_view(nb::handle self, nb::handle sel) {
    // Views of masters and of devices share one cache. Their keys cannot collide, since a master's
    // has two parts and a device's three.
    return lookup(get_attr(self, ID("_cache")), sel);
}

// mapping[key], made by `make` when missing.  The insert is a setdefault: when
// another thread made the entry meanwhile, its object is the one kept, so
// every view holds the store's own statistic.
template <typename Make>
nb::object ensure(nb::handle mapping, nb::handle key, Make &&make) {
    // The lookup comes first so that `make` runs only for a missing entry; building a view or
    // statistic just to throw it away would cost on each request.
    nb::object found = lookup(mapping, key);
    if (found.is_valid()) return found;
    return mapping.attr(ID("setdefault"))(key, make());
}

nb::object get_master_statistics(nb::handle self, nb::handle drv, nb::handle addr) {
    nb::object sel = master_sel(drv, addr);
    nb::object view = cached_view(self, sel);
    if (view.is_valid()) return view;
    // Registers the address even though no port is known yet, so that statistics_clear accepts it.
    // This runs before the view enters the cache, so a cached master's address is already
    // registered.
    address_ports(self, item(sel, nb::int_(1)));
    return ensure(get_attr(self, ID("_cache")), sel,
                  [&] { return types().MasterStatistics(self, drv, addr); });
}

// Returns the cached view for the resolved device key, or registers the port and builds the view.
// Drivers call this around each exchange, so the usual case should end at the cache lookup.
nb::object get_dev_statistics(nb::handle self, nb::handle drv, nb::handle port,
                              nb::handle address) {
    nb::object sel = device_sel(drv, port, address);
    nb::object view = cached_view(self, sel);
    if (view.is_valid()) return view;
    nb::object ports = address_ports(self, item(sel, nb::int_(1)));
    nb::object p = item(sel, nb::int_(2));
    // Appends to the list stored in `_addrPorts` itself. The test keeps a port from being listed
    // again when another driver uses the same address and port.
    if (!contains(ports, p)) call_method(ports, ID("append"), p);
    return ensure(get_attr(self, ID("_cache")), sel,
                  [&] { return types().DevStatistics(self, drv, port, address); });
}

void add_entries(nb::handle self, nb::handle key, std::initializer_list<const char *> names,
                 nb::handle cls) {
    for (const char *name : names) ensure(get_attr(self, nb::str(name)), key, [&] { return cls(); });
}

// Creates what a master key lacks. One dictionary stands for each group: discoveryAllDuration for
// the statistics of the master itself, receiveRepeats for those kept per port. Entries that
// already exist are kept by ensure.
void check_master(nb::handle self, nb::handle sel) {
    if (!contains(get_attr(self, ID("discoveryAllDuration")), sel)) {
        add_entries(self, sel, {"discoveryAllDuration", "discoveryAddrDuration"}, types().StatMs);
        add_entries(self, sel, {"discoveryAllRepeats", "discoveryAddrRepeats"}, types().Stat);
        add_entries(self, sel, {"masterConnectDuration"}, types().StatSec);
    }
    // For these five the entry is an empty dictionary, which check_dev later fills with one
    // statistic per port.
    if (!contains(get_attr(self, ID("receiveRepeats")), sel))
        add_entries(self, sel,
                    {"receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
                     "drvConnectDuration"},
                    host_class("builtins", "dict"));
}

void check_dev(nb::handle self, nb::handle drvName, nb::handle addr, nb::handle port) {
    nb::object sel = nb::make_tuple(drvName, addr);
    // Must come first: the lookups by `sel` below raise a KeyError when the master has no entries
    // yet.
    call_method(self, ID("checkMaster"), sel);
    if (!contains(item(get_attr(self, ID("receiveRepeats")), sel), port)) {
        auto add = [&](const char *name, nb::handle cls) {
            ensure(item(get_attr(self, nb::str(name)), sel), port, [&] { return cls(); });
        };
        add("receiveRepeats", types().Stat);
        add("sendRepeats", types().Stat);
        add("receiveDuration", types().StatMs);
        add("sendReceiveDuration", types().StatMs);
        add("drvConnectDuration", types().StatSec);
    }
    // Keyed without the driver, unlike the rest. For driver \"X\", address \"a\" and port 1 the
    // repeats lie in receiveRepeats[(\"X\", \"a\")][1], but the connect time in
    // devConnectDuration[(\"a\", 1)].
    nb::object key = nb::make_tuple(addr, port);
    nb::object dev = get_attr(self, ID("devConnectDuration"));
    ensure(dev, key, [] { return types().StatSec(); });
}

// A one-element list for a non-empty text; the argument itself otherwise.
nb::object as_list(nb::handle arg) {
    if (PyUnicode_Check(arg.ptr()) && truthy(arg)) return nb::make_tuple(arg);
    return nb::borrow(arg);
}

void statistics_clear(nb::handle self, nb::handle addr_arg, nb::handle values,
                      nb::handle driver_arg) {
    nb::object addr = as_list(addr_arg), driver = as_list(driver_arg);
    // An empty or missing argument means no restriction, not an empty selection.
    bool by_driver = truthy(driver), by_addr = truthy(addr);
    // Unknown drivers and addresses are refused before the first statistic is touched, so a
    // mistyped filter clears nothing.
    if (by_driver) {
        nb::object known = get_attr(self, ID("_driverNames"));
        for (nb::handle d : driver)
            if (!contains(known, d)) key_error("Driver not found: ", d);
    }
    if (by_addr) {
        nb::object known = get_attr(self, ID("_addrPorts"));
        for (nb::handle a : addr)
            if (!contains(known, a)) key_error("Address not found: ", a);
    }
    nb::object driver_stats = get_attr(self, ID("_driverStats"));
    for (nb::handle name : names_to_clear(self, values)) {
        nb::object stat = statistic_to_clear(self, name);
        // Only the dictionaries in _driverStats have (driver, address) keys to filter by. Any
        // other statistic is cleared as a whole.
        if (!is_identical_member(driver_stats, stat)) {
            clear_stat(stat);
            continue;
        }
        for (nb::handle sel : keys_of(stat)) {
            // Both filters must match. With driver \"X\" and address \"a\", the key (\"X\", \"a\")
            // is cleared while (\"X\", \"b\") and (\"Y\", \"a\") are passed over.
            if (by_driver && !contains(driver, item(sel, nb::int_(0)))) continue;
            if (by_addr && !contains(addr, item(sel, nb::int_(1)))) continue;
            clear_stat(item(stat, sel));
        }
    }
}

// The five per-port dictionaries of a master, in the order of the reports.
using PortDicts = std::array<nb::object, 5>;

// One port's entry of the reports: each statistic's summary, None where the
// port has none.
nb::dict port_entry(const PortDicts &dicts, nb::handle port) {
    nb::dict entry;
    // Walks the names and the dictionaries in step, so the caller must have filled `dicts` in the
    // order of kPortLevel.
    for (std::size_t k = 0; k < dicts.size(); ++k)
        entry[kPortLevel[k]] = summary(or_none(lookup(dicts[k], port)));
    return entry;
}

nb::object statistics_get_stat(nb::handle self, nb::handle getPorts) {
    nb::dict r;
    for (const char *name :
         {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
          "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
          "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
          "sendReceiveDuration"})
        r[name] = merged_summary(get_attr(self, nb::str(name)));
    bool with_ports = truthy(getPorts);
    nb::dict masters;
    // receiveRepeats serves as the list of known masters, since check_master creates an entry
    // there for each key along with the others read below.
    for (nb::handle sel : keys_of(get_attr(self, ID("receiveRepeats")))) {
        nb::dict entry;
        entry[ID("driver")] = item(sel, nb::int_(0));
        for (const char *name : kMasterLevel)
            entry[name] = summary(item(get_attr(self, nb::str(name)), sel));
        PortDicts per_port;
        for (std::size_t k = 0; k < per_port.size(); ++k) {
            per_port[k] = item(get_attr(self, nb::str(kPortLevel[k])), sel);
            entry[kPortLevel[k]] = merged_summary(per_port[k]);
        }
        // Index 1 of kPortLevel. The handle borrows from per_port, which outlives its use here.
        nb::handle receive_repeats = per_port[1];
        if (with_ports && truthy(receive_repeats)) {
            nb::dict ports;
            for (nb::handle p : keys_of(receive_repeats)) ports[p] = port_entry(per_port, p);
            entry[ID("ports")] = ports;
        }
        // Filed by address alone; the driver's name is inside the entry.
        masters[item(sel, nb::int_(1))] = entry;
    }
    r[ID("masters")] = masters;
    return r;
}

nb::object statistics_repr(nb::handle self) {
    // getStat is called without arguments, so the printed form leaves out the figures of single
    // ports.
    return wrapped_json("GlobalStatistics", call_method(self, ID("getStat")));
}

// ---------------------------------------------------------------------------
// MasterStatistics and DevStatistics

void master_view_init(nb::handle self, nb::handle stat, nb::handle drv, nb::handle addr) {
    nb::object sel = master_sel(drv, addr);
    // Creates the store's entries for this key if needed. Without it the item lookups below would
    // raise for a master seen for the first time.
    call_method(stat, ID("checkMaster"), sel);
    set_attr(self, ID("_drvName"), item(sel, nb::int_(0)));
    set_attr(self, ID("_addr"), item(sel, nb::int_(1)));
    nb::list addr_stats;
    for (const char *name : kMasterLevel) {
        nb::object s = item(get_attr(stat, nb::str(name)), sel);
        // The same object the store holds, so a value added through the view shows up in the
        // store's reports and the other way round.
        set_attr(self, nb::str(name), s);
        addr_stats.append(s);
    }
    // Here the view shares whole dictionaries, empty at first for a new master. Ports that
    // check_dev adds later appear in the view by themselves.
    for (const char *name : kPortLevel)
        set_attr(self, nb::str(name), item(get_attr(stat, nb::str(name)), sel));
    set_attr(self, ID("_addrStats"), addr_stats);
    init_base(types().MasterStatistics, self);
}

// A port this master does not know gives an entry with None under all five names, not an error.
nb::object master_view_port_stat(nb::handle self, nb::handle port) {
    PortDicts dicts;
    for (std::size_t k = 0; k < dicts.size(); ++k)
        dicts[k] = get_attr(self, nb::str(kPortLevel[k]));
    return port_entry(dicts, port);
}

nb::object master_view_get_stat(nb::handle self, nb::handle port) {
    if (!port.is_none()) return call_method(self, ID("getPortStat"), port);
    nb::dict r;
    r[ID("driver")] = get_attr(self, ID("_drvName"));
    r[ID("address")] = get_attr(self, ID("_addr"));
    for (const char *name : {"discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration",
                             "discoveryAddrRepeats", "masterConnectDuration"})
        r[name] = summary(get_attr(self, nb::str(name)));
    for (const char *name : kPortLevel) r[name] = merged_summary(get_attr(self, nb::str(name)));
    nb::dict ports;
    for (nb::handle p : keys_of(get_attr(self, ID("receiveRepeats"))))
        ports[p] = call_method(self, ID("getPortStat"), p);
    r[ID("ports")] = ports;
    return r;
}

void master_view_clear(nb::handle self, nb::handle ports_arg, nb::handle values) {
    // A single port becomes a one-element tuple. That matters for port 0, which is false by
    // itself: as (0,) it is true below and clears just that port instead of all of them.
    nb::object ports = PyLong_Check(ports_arg.ptr()) ? nb::object(nb::make_tuple(ports_arg))
                                                      : nb::borrow(ports_arg);
    nb::object addr_stats = get_attr(self, ID("_addrStats"));
    for (nb::handle name : names_to_clear(self, values)) {
        nb::object stat = statistic_to_clear(self, name);
        // Statistics of the master itself have no ports to choose from, so they are cleared whole
        // whatever `ports` says.
        if (is_identical_member(addr_stats, stat)) {
            clear_stat(stat);
            continue;
        }
        for (nb::handle p : truthy(ports) ? nb::list(ports) : keys_of(stat)) {
            nb::object entry = lookup(stat, p);
            // A requested port that has no statistic is passed over silently.
            if (entry.is_valid()) call_method(entry, ID("clear"));
        }
    }
}

nb::object master_view_repr(nb::handle self) {
    return wrapped_json("MasterStatistics", call_method(self, ID("getStat")));
}

void dev_view_init(nb::handle self, nb::handle stat, nb::handle drv, nb::handle port_arg,
                   nb::handle address) {
    // Resolves the optional arguments once; everything below uses the three resolved parts, so the
    // view and the store agree on the keys.
    nb::object sel = device_sel(drv, port_arg, address);
    nb::object name = item(sel, nb::int_(0)), addr = item(sel, nb::int_(1)),
               port = item(sel, nb::int_(2));
    PyObject *args[] = {stat.ptr(), name.ptr(), addr.ptr(), port.ptr()};
    // Here the offset flag is absent, so the callee must leave the array as it is; the 4 again
    // counts the store in args[0]. The call makes sure that the lookups below find their entries.
    check(velkor::host::host_call([&] { return PyObject_VectorcallMethod(ID("checkDev").ptr(), args, 4, nullptr); }));
    set_attr(self, ID("_drvName"), name);
    set_attr(self, ID("_addr"), addr);
    set_attr(self, ID("_port"), port);
    nb::object master = nb::make_tuple(name, addr);
    for (const char *field : {"receiveRepeats", "sendRepeats", "receiveDuration",
                              "sendReceiveDuration", "drvConnectDuration"})
        set_attr(self, nb::str(field), item(item(get_attr(stat, nb::str(field)), master), port));
    set_attr(self, ID("devConnectDuration"),
             item(get_attr(stat, ID("devConnectDuration")), nb::make_tuple(addr, port)));
    init_base(types().DevStatistics, self);
}

void dev_view_clear(nb::handle self, nb::handle values) {
    // Each name of a device view stands for a single statistic, not a dictionary of them, so the
    // clear method can be called directly.
    for (nb::handle name : names_to_clear(self, values))
        call_method(statistic_to_clear(self, name), ID("clear"));
}

nb::object dev_view_get_stat(nb::handle self) {
    nb::dict r;
    r[ID("driver")] = get_attr(self, ID("_drvName"));
    r[ID("address")] = get_attr(self, ID("_addr"));
    r[ID("port")] = get_attr(self, ID("_port"));
    for (const char *name : {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                             "receiveRepeats", "receiveDuration", "sendReceiveDuration"})
        r[name] = summary(get_attr(self, nb::str(name)));
    return r;
}

nb::object dev_view_repr(nb::handle self) {
    return wrapped_json("DeviceStatistics", call_method(self, ID("getStat")));
}

// ---------------------------------------------------------------------------
// ConnStatistics

void conn_init(nb::handle self) {
    nb::object repeats = types().Stat();
    // A histSize of 0: the connection time keeps its totals but no list of recent values, while
    // `repeats` has the default history.
    nb::object duration = types().StatSec(0);
    set_attr(self, ID("repeats"), repeats);
    set_attr(self, ID("duration"), duration);
    // A plain number, neither a dictionary nor a statistic, so it is not among `_statNames`;
    // conn_clear has to reset it on its own.
    set_attr(self, ID("errors"), nb::int_(0));
    nb::list stats;
    stats.append(repeats);
    stats.append(duration);
    set_attr(self, ID("_stats"), stats);
    init_base(types().ConnStatistics, self);
}

void conn_clear(nb::handle self) {
    call_method(get_attr(self, ID("repeats")), ID("clear"));
    call_method(get_attr(self, ID("duration")), ID("clear"));
    set_attr(self, ID("errors"), nb::int_(0));
}

nb::object conn_get_stat(nb::handle self) {
    nb::dict r;
    r[ID("duration")] = call_method(get_attr(self, ID("duration")), ID("getStat"));
    r[ID("repeats")] = call_method(get_attr(self, ID("repeats")), ID("getStat"));
    r[ID("errors")] = get_attr(self, ID("errors"));
    return r;
}

nb::object conn_repr(nb::handle self) { return json_text(call_method(self, ID("getStat"))); }

// ---------------------------------------------------------------------------
// Adding from C++

// The state of one of the module's own statistic classes, when its engine
// holds the figures and its `add` is the class's own (nothing written on
// the object or the class replaces it); null otherwise.
StatCore *own_core(nb::handle stat) {
    PyTypeObject *t = Py_TYPE(stat.ptr());
    // Exact types only. A subclass may override `add`, so its instances take the way through the
    // host.
    if (t != g_own_types[0] && t != g_own_types[1] && t != g_own_types[2] && t != g_own_types[3])
        return nullptr;
    static velkor::host::OwnOperation ownAdd(types().Stat, "add");
    if (!ownAdd(stat)) return nullptr;
    // Read without taking a reference, which keeps this cheap. The returned pointer is good only
    // until host code runs again, so callers must use it at once and not store it.
    PyObject *capsule = *slot_of(stat);
    // The constructor has not run. The slow way then raises the AttributeError that a host caller
    // would see.
    if (!capsule) return nullptr;
    StatCore *c = core_in(capsule);
    return c->generic ? nullptr : c;
}

// Reached when the accumulator cannot take the value or the object is not plainly one of ours. If
// `add` is still the class's own, the work is done directly; otherwise the host's method lookup
// applies, so overrides are honoured.
void add_slow(nb::handle stat, nb::handle value) {
    static velkor::host::OwnOperation ownAdd(types().Stat, "add");
    PyTypeObject *t = Py_TYPE(stat.ptr());
    for (PyTypeObject *own : g_own_types)
        if (t == own && ownAdd(stat)) return stat_add_object(stat, value);
    call_method(stat, ID("add"), value);
}

void bench_stat_add(nb::handle stat, nb::handle value, long long n) {
    if (PyFloat_Check(value.ptr())) {
        double v = PyFloat_AsDouble(value.ptr());
        for (long long k = 0; k < n; ++k) stat_add(stat, v);
    } else {
        long long v = velkor::host::as_int64(value);
        for (long long k = 0; k < n; ++k) stat_add_count(stat, v);
    }
}

// A driver's step on every exchange: fetch the port's view, add a duration.
void bench_view_add(nb::handle store, nb::handle drv, nb::handle port, double value, long long n) {
    // The view is fetched anew in each round on purpose, since that lookup is part of what is
    // being measured.
    for (long long k = 0; k < n; ++k)
        stat_add(get_attr(dev_statistics(store, drv, port), ID("receiveDuration")), value);
}

// A parameter that takes any object, None included, as the host's would.
auto param(const char *name) { return nb::arg(name).none(); }

Py_ssize_t slot_offset(nb::handle cls, const char *name) {
    // The host turns each name in `__slots__` into a member descriptor in the class's dictionary,
    // and that descriptor knows where the slot lies in an instance. Anything else under the name
    // means the class was not built as expected.
    PyObject *descr = PyDict_GetItemString(((PyTypeObject *) cls.ptr())->tp_dict, name);
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) {
        PyErr_SetString(PyExc_RuntimeError, "statistic slot missing");
        throw nb::python_error();
    }
    return reinterpret_cast<PyMemberDescrObject *>(descr)->d_member->offset;
}

}  // namespace

// On the short way no host object is made for the value. Only when own_core declines or the
// accumulator refuses is a float created and handed to add_slow.
void stat_add(nb::handle stat, double value) {
    if (StatCore *c = own_core(stat))
        if (c->acc.add(StatNumber::real(value))) return;
    add_slow(stat, check(PyFloat_FromDouble(value)));
}

// Kept apart from stat_add so that repeats stay integers, with exact sums and whole numbers in the
// reports.
void stat_add_count(nb::handle stat, long long value) {
    if (StatCore *c = own_core(stat))
        if (c->acc.add(StatNumber::integer(value))) return;
    add_slow(stat, check(PyLong_FromLongLong(value)));
}

nb::object dev_statistics(nb::handle store, nb::handle drv, nb::handle port, nb::handle address) {
    nb::handle none = Py_None;
    // An empty handle means the argument was not given; the host side expects None for that.
    nb::handle p = port.is_valid() ? port : none, a = address.is_valid() ? address : none;
    static velkor::host::OwnOperation own(types().Statistics, "getDevStatistics");
    // The direct call is taken only for the exact class with its own method in place. A subclass
    // or a replaced method goes through the attribute, so host code can still step in.
    if (Py_TYPE(store.ptr()) == (PyTypeObject *) types().Statistics.ptr() && own(store))
        return get_dev_statistics(store, drv, p, a);
    return store.attr(ID("getDevStatistics"))(drv, p, a);
}

nb::object master_statistics(nb::handle store, nb::handle drv, nb::handle addr) {
    nb::handle a = addr.is_valid() ? addr : nb::handle(Py_None);
    static velkor::host::OwnOperation own(types().Statistics, "getMasterStatistics");
    if (Py_TYPE(store.ptr()) == (PyTypeObject *) types().Statistics.ptr() && own(store))
        return get_master_statistics(store, drv, a);
    return store.attr(ID("getMasterStatistics"))(drv, a);
}

// Creates the classes and fills the type table. The order matters: bases come before the classes
// derived from them, and the slot offset is read as soon as Stat exists. The released references
// keep the types alive for the functions above.
void define_statistics(nb::module_ &m) {
    Types &t = types();
    const char *json_doc = "Returns the object data in JSON format";
    nb::handle none = Py_None;

    // `_acc` gets a fixed place in each instance, which slot_of depends on. Naming `__dict__` and
    // `__weakref__` as well keeps what `__slots__` would otherwise take away: free attributes,
    // such as scale and format, and weak references.
    ClassBuilder stat(m, "Stat", {}, "Moving statistics",
                      {{"__slots__", nb::make_tuple("__dict__", "__weakref__", "_acc")}});
    stat.def("__init__", &stat_init, param("scale") = 1, param("strformat") = "%s",
             param("histSize") = 10);
    stat.def("add", &stat_add_object, param("value"), "Add new value for statistics");
    stat.def("getStat", &stat_get_stat, "Get statistics (dict)");
    stat.def("clear", &stat_clear, "Clear");
    stat.def_property("mean", &get_mean, "Get mean value");
    stat.def("__repr__", &stat_repr, json_doc);
    stat.def_property("count", &get_count, &set_count);
    stat.def_property("min", &get_number<&StatAccumulator::min, &StatCore::min>,
                      &set_number<&StatAccumulator::setMin, &StatCore::min>);
    stat.def_property("max", &get_number<&StatAccumulator::max, &StatCore::max>,
                      &set_number<&StatAccumulator::setMax, &StatCore::max>);
    stat.def_property("_sum", &get_number<&StatAccumulator::sum, &StatCore::sum>,
                      &set_number<&StatAccumulator::setSum, &StatCore::sum>);
    // No setter: the queue handed out is a copy, and the history changes only through add, clear
    // and the restoring of a saved state.
    stat.def_property("hist", &get_hist);
    stat.def("__getstate__", &stat_getstate);
    stat.def("__setstate__", &stat_setstate, param("state"));
    t.Stat = stat.type().release();
    g_slot_offset = slot_offset(t.Stat, "_acc");

    ClassBuilder ms(m, "StatMs", {t.Stat}, "Moving statistics for milliseconds");
    ms.def("__init__", &stat_ms_init, param("histSize") = 10);
    t.StatMs = ms.type().release();

    ClassBuilder sec(m, "StatSec", {t.Stat}, "Moving statistics for seconds");
    sec.def("__init__", &stat_sec_init, param("histSize") = 10);
    t.StatSec = sec.type().release();

    ClassBuilder merge(m, "StatMerge", {t.Stat}, "Merged statistics");
    merge.def("__init__", &merge_init, param("stats"));
    merge.def("_addStat", &merge_add_stat, param("stat"), "Add statistics to merge");
    t.StatMerge = merge.type().release();

    g_own_types[0] = (PyTypeObject *) t.Stat.ptr();
    g_own_types[1] = (PyTypeObject *) t.StatMs.ptr();
    g_own_types[2] = (PyTypeObject *) t.StatSec.ptr();
    g_own_types[3] = (PyTypeObject *) t.StatMerge.ptr();

    ClassBuilder base(m, "BaseStatistics", {}, "Base Statistics");
    base.def("__init__", &base_init);
    base.def("getStatistic", &get_statistic, param("name"), "Get statistic by name");
    t.BaseStatistics = base.type().release();

    ClassBuilder store(m, "Statistics", {t.BaseStatistics});
    store.def("__init__", &statistics_init, param("drivers"));
    store.def("getMasterStatistics", &get_master_statistics, param("drv"), param("addr") = none,
              "Get cached master stat.");
    store.def("getDevStatistics", &get_dev_statistics, param("drv"), param("port") = none,
              param("address") = none, "Get cached dev stat.");
    store.def("checkMaster", &check_master, param("sel"), "Check master stat and add missing");
    store.def("checkDev", &check_dev, param("drvName"), param("addr"), param("port"),
              "Check device stat and add missing");
    store.def("clear", &statistics_clear, param("addr") = none, param("values") = none,
              param("driver") = none, "Clear all statistics");
    store.def("getStat", &statistics_get_stat, param("getPorts") = false,
              "Get overall statistics (dict)");
    store.def("__repr__", &statistics_repr, json_doc);
    // Static, like the selector functions below, so host code can use them without a store.
    store.def_static("_clearStat", &clear_stat, param("astat"));
    store.def_static("getMasterSel", &master_sel, param("drv"), param("addr") = none,
                     "Get master selector");
    store.def_static("getDeviceSel", &device_sel, param("drv"), param("port") = none,
                     param("address") = none, "Get device selector");
    store.def_static("stat", &summary, param("stat"), "Get statistics");
    store.def_static("mergestat", &merged_summary, param("stats"), "Get collected statistics");
    t.Statistics = store.type().release();

    ClassBuilder master(m, "MasterStatistics", {t.BaseStatistics});
    master.def("__init__", &master_view_init, param("stat"), param("drv"),
               param("addr") = none);
    master.def("clear", &master_view_clear, param("ports") = none, param("values") = none,
               "Clear some or all statistics.");
    master.def("getPortStat", &master_view_port_stat, param("port"),
               "Get master port statistics (dict or None)");
    master.def("getStat", &master_view_get_stat, param("port") = none,
               "Get master statistics (dict)");
    master.def("__repr__", &master_view_repr, json_doc);
    t.MasterStatistics = master.type().release();

    ClassBuilder dev(m, "DevStatistics", {t.BaseStatistics});
    dev.def("__init__", &dev_view_init, param("stat"), param("drv"), param("port") = none,
            param("address") = none);
    dev.def("clear", &dev_view_clear, param("values") = none, "Clear some or all statistics.");
    dev.def("getStat", &dev_view_get_stat, "Get device statistics (dict)");
    dev.def("__repr__", &dev_view_repr, json_doc);
    t.DevStatistics = dev.type().release();

    ClassBuilder conn(m, "ConnStatistics", {t.BaseStatistics}, "Connection statistics");
    conn.def("__init__", &conn_init);
    conn.def("clear", &conn_clear, "Clear statistics");
    conn.def("getStat", &conn_get_stat, "Get connection statistics (dict)");
    conn.def("__repr__", &conn_repr, json_doc);
    t.ConnStatistics = conn.type().release();

    // Measure adding from C++ without a driver (bench/).
    m.attr("_benchStatAdd") = def_function(m, "_benchStatAdd", &bench_stat_add, nb::arg("stat"),
                                           nb::arg("value"), nb::arg("n"));
    m.attr("_benchViewAdd") = def_function(m, "_benchViewAdd", &bench_view_add, nb::arg("store"),
                                           nb::arg("drv"), nb::arg("port"), nb::arg("value"),
                                           nb::arg("n"));
}

}  // namespace velkor::toolkin
