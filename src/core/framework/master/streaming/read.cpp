// PortmastDriver streaming: the stream timer's tick and the stream reader.
//
// A tick takes the bus-access lock (`_commThreadLock`, waiting with the GIL
// released for at most half a period) and runs the reader.  The reader reads
// one sample (timed reading) or drains what the master has buffered
// (hardware streaming), and turns every sample into a table row, a line of
// the recording file, and entries of the call's series, which then feed the
// live plots and the stream callback once per call.  Per sample it calls
// Python only where the system's behaviour lives there: the family's
// overridable operations, the device description, the table and the file.
#include <cmath>
#include <memory>
#include <vector>

#include "framework/master/streaming/internal.hpp"
#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/host_lock.hpp"
#include "host/thread_exit.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/statistics.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::log_wanted;
using velkor::toolkin::LogOp;

// What a running stream's ticks look up on the master, the front-end's
// logger and the table: each kept from its first look-up for as long as none
// of the objects and classes it came from has changed since (`watch`).  A
// tick checks the watch at its start, and again after an operation that a
// class or an instance overrides has run; at a change everything is looked up
// anew, each where a tick looked it up before (an error comes at the same
// step).  So an override of an operation, a written attribute, a class
// assignment or another logger level takes effect from the next tick, as
// before; a value computed at each read (a property) is read at each tick.
struct TickLookups {
    velkor::host::AttrWatch watch;
    nb::object logger;        // the front-end's logger (invalid: not looked up)
    int logsTick = -1;        // it logs the tick's debug line (-1: not decided)
    nb::object commLock;      // `_commThreadLock`
    nb::object streamReader;  // the functions the master's operations resolve to
    nb::object statFn, sampleFn;
    master_core::ProcessDataReader direct = nullptr;
    nb::object statStore;     // IoddBaseDriver.globalStat
    bool maxNumKnown = false;
    double maxNum = 0;        // `_pdMaxNum` when it is a plain number
    nb::object fieldNames, rows, dividers;  // the table printer's lists
    int printerRow = -1;                    // the table's add_row is the printer's (-1: not decided)
    nb::object addRow;                      // the table's add_row otherwise

    // Drops what was kept when something it came from has changed.
    void check(nb::handle self, nb::handle table) {
        if (!watch.unchanged()) renew(self, table);
    }
    void renew(nb::handle self, nb::handle table) {
        *this = TickLookups();
        watch.restart();
        watch.watch_object(self);
        watch.watch_object(table);
    }
};

// What a stream reads from the master.  A call of `readStreamProcessData`
// reads it from the master's attributes; a running stream's engine captures
// it once at the stream start (these are set by the start and stay fixed
// while the stream runs).  `_pdMaxNum` and `_pdStartTime`, which the stop
// and the reader itself change, are read at every call on both roads.
struct StreamSetup {
    nb::object table, addRow, iodd, readNamed, file, writer, format, address, port, plot, callback, delta;
    bool timed = false;      // captured only: a call reads `_pdTimedReading` per pass
    bool printerRow = false;  // the table's add_row is the table printer's own
    // The port's statistics view from the framework's own `_getStat`, and
    // the statistics store it came from: the store keeps one view per
    // master and port, so the view is taken again only from another store.
    mutable nb::object statStore, statView;
    // A running stream's look-ups (a call by name looks up everything).
    bool keeps = false;
    mutable TickLookups kept;
};

namespace {

nb::object now() { return wall_stamp(); }

nb::object call_method(nb::handle obj, nb::handle name, std::initializer_list<PyObject *> args,
                       nb::handle kwnames = nb::handle()) {
    std::vector<PyObject *> v;
    v.reserve(args.size() + 1);
    v.push_back(obj.ptr());
    for (PyObject *a : args) v.push_back(a);
    size_t npos = v.size() - (kwnames.is_valid() ? (size_t) PyTuple_GET_SIZE(kwnames.ptr()) : 0);
    return check(velkor::host::host_call([&] {
        return PyObject_VectorcallMethod(name.ptr(), v.data(), npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.is_valid() ? kwnames.ptr() : nullptr);
    }));
}

nb::handle kw(const char *name) {
    // One-name keyword tuples, made once per name.
    static PyObject *noLock = nullptr, *readNamedValues = nullptr;
    PyObject *&slot = name[0] == 'n' ? noLock : readNamedValues;
    if (!slot) slot = check(Py_BuildValue("(s)", name)).release().ptr();
    return slot;
}

// The series of one call: the sequences it grows, in key order.
struct Series {
    nb::object index, time;
    std::vector<std::pair<nb::object, nb::object>> fields;  // name -> list (record tables)
    nb::object value;                                       // list (other tables)

    nb::object build() const {
        nb::dict d;
        d["index"] = nb::steal(check(PyList_AsTuple(index.ptr())).release());
        d["time"] = nb::steal(check(PyList_AsTuple(time.ptr())).release());
        for (const auto &f : fields) d[f.first] = nb::steal(check(PyList_AsTuple(f.second.ptr())).release());
        if (value.is_valid()) d["value"] = nb::steal(check(PyList_AsTuple(value.ptr())).release());
        return d;
    }
};

// The unsigned big-endian value of a mutable byte buffer; an immutable byte
// string stays as it is in the series.
nb::object buffer_value(nb::handle value) {
    if (!PyByteArray_Check(value.ptr())) return nb::borrow(value);
    return bytes_number(value);
}

// True when `table.add_row` is the table printer's own function: the
// table's class resolves attributes the default way (a `__getattr__` is
// asked only for names not found), finds the printer's function under the
// name and no instance attribute shadows it; and the attributes that
// function uses are plain instance attributes.  A row is then added with its
// steps here (`add_row` below).
bool printer_add_row(nb::handle table) {
    static PyObject *own = [] {
        auto *printer = (PyTypeObject *) host_class("prettytable", "PrettyTable").ptr();
        PyObject *f = PyDict_GetItemWithError(printer->tp_dict, ID("add_row").ptr());
        if (!f && PyErr_Occurred()) throw nb::python_error();
        Py_XINCREF(f);
        return f;
    }();
    static PyObject *generic = _PyType_Lookup(&PyBaseObject_Type, ID("__getattribute__").ptr());
    PyTypeObject *type = Py_TYPE(table.ptr());
    if (!own || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        _PyType_Lookup(type, ID("__getattribute__").ptr()) != generic || _PyType_Lookup(type, ID("add_row").ptr()) != own)
        return false;
    for (nb::handle name : {ID("_field_names"), ID("_rows"), ID("_dividers")})
        if (_PyType_Lookup(type, name.ptr())) return false;
    nb::object dict = check(PyObject_GenericGetDict(table.ptr(), nullptr));
    int shadowed = PyDict_Contains(dict.ptr(), ID("add_row").ptr());
    if (shadowed < 0) throw nb::python_error();
    return shadowed == 0;
}

// An attribute of a table whose add_row is the printer's: its class's
// default lookup first; a name it does not find is asked the normal way
// (the class's `__getattr__`, or the error).
nb::object table_attr(nb::handle table, nb::handle name) {
    if (PyObject *r = PyObject_GenericGetAttr(table.ptr(), name.ptr())) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return get(table, name);
}

// The same, kept on a running stream's road.
nb::object table_attr(const StreamSetup &s, nb::object TickLookups::*slot, nb::handle name) {
    if (!s.keeps) return table_attr(s.table, name);
    nb::object &kept = s.kept.*slot;
    if (!kept.is_valid()) {
        s.kept.watch.watch_value(s.table, name);
        kept = table_attr(s.table, name);
    }
    return kept;
}

// Whether rows go to the table by the printer's steps, and the table's
// add_row otherwise: judged at each call by name, kept on a stream's road.
bool printer_row(const StreamSetup &s) {
    if (!s.keeps) return s.printerRow;
    if (s.kept.printerRow < 0) s.kept.printerRow = printer_add_row(s.table);
    return s.kept.printerRow;
}

nb::object table_add_row(const StreamSetup &s) {
    if (!s.keeps) return s.addRow;
    if (!s.kept.addRow.is_valid()) {
        s.kept.watch.watch_value(s.table, ID("add_row"));
        s.kept.addRow = get(s.table, ID("add_row"));
    }
    return s.kept.addRow;
}

// table.add_row(row) for a new `row` list that nobody else holds.  With the
// printer's own add_row its steps are taken here: the row length checked
// against the header (same error), the row appended to the row list (the
// printer would append a copy: the row itself is that copy) and no divider
// after it.  A table without header yet takes the printer's road.
void add_row(const StreamSetup &s, nb::handle row) {
    if (printer_row(s)) {
        nb::object names = table_attr(s, &TickLookups::fieldNames, ID("_field_names"));
        int named = PyObject_IsTrue(names.ptr());
        if (named < 0) throw nb::python_error();
        if (named) {
            Py_ssize_t actual = PyList_GET_SIZE(row.ptr()), expected = length(names);
            if (actual != expected) {
                PyErr_Format(PyExc_ValueError, "Row has incorrect number of values, (actual) %zd!=%zd (expected)",
                             actual, expected);
                throw nb::python_error();
            }
            // A row of plain values (no container among them) is in no
            // reference cycle: the collector need not follow it, as it
            // leaves out tuples and dictionaries of such values.
            bool plain = true;
            for (Py_ssize_t i = 0; plain && i < actual; ++i) plain = !PyObject_IS_GC(PyList_GET_ITEM(row.ptr(), i));
            if (plain) PyObject_GC_UnTrack(row.ptr());
            append(table_attr(s, &TickLookups::rows, ID("_rows")), row);
            append(table_attr(s, &TickLookups::dividers, ID("_dividers")), Py_False);
            return;
        }
    }
    nb::object addRow = table_add_row(s);
    check(velkor::host::host_call([&] { return PyObject_CallOneArg(addRow.ptr(), row.ptr()); }));
}

// A new row: the stamp, then the record's values (a dictionary) or the value.
nb::object make_row(nb::handle stamp, nb::handle value, bool record) {
    nb::object values;
    Py_ssize_t n = 1;
    if (record) {
        if (!PyDict_CheckExact(value.ptr())) values = check(PySequence_List(value.attr(ID("values"))().ptr()));
        n = values.is_valid() ? PyList_GET_SIZE(values.ptr()) : PyDict_GET_SIZE(value.ptr());
    }
    nb::object row = check(PyList_New(1 + n));
    PyList_SET_ITEM(row.ptr(), 0, nb::borrow(stamp).release().ptr());
    if (!record) {
        PyList_SET_ITEM(row.ptr(), 1, nb::borrow(value).release().ptr());
    } else if (values.is_valid()) {
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(row.ptr(), 1 + i, nb::borrow(PyList_GET_ITEM(values.ptr(), i)).release().ptr());
    } else {
        Py_ssize_t pos = 0, i = 1;
        PyObject *k, *v;
        while (PyDict_Next(value.ptr(), &pos, &k, &v)) PyList_SET_ITEM(row.ptr(), i++, nb::borrow(v).release().ptr());
    }
    return row;
}

StreamSetup setup_from_attributes(nb::handle self) {
    StreamSetup s;
    s.plot = get(self, ID("_pdPlot"));
    s.callback = get(self, ID("_pdCallback"));
    s.table = get(self, ID("_pdTable"));
    s.delta = get(self, ID("_pdDelta"));
    s.iodd = get(self, ID("_pdIodd"));
    s.readNamed = get(self, ID("_pdStreamReadNamedValues"));
    s.file = get(self, ID("_pdFile"));
    s.writer = get(self, ID("_pdWriter"));
    s.format = get(self, ID("_pdTimeFormat"));
    s.addRow = get(s.table, ID("add_row"));
    s.printerRow = printer_add_row(s.table);
    s.address = get(self, ID("address"));
    s.port = get(self, ID("_pdPort"));
    return s;
}

// obj.name(args...) when the object's class may have it overridden: the
// class's own C++ operation is called directly when the name resolves to it,
// any other function without a bound method, anything else by name.
// `f` is the function the name resolves to (see method_function; invalid:
// none).
template <typename Direct>
nb::object call_hook(nb::handle obj, nb::handle name, nb::handle f, nb::handle own, Direct direct,
                     std::initializer_list<PyObject *> args, nb::handle kwnames = nb::handle()) {
    if (!f.is_valid()) return call_method(obj, name, args, kwnames);
    if (own.is_valid() && f.ptr() == own.ptr()) return direct();
    PyObject *v[8];
    size_t n = 0;
    v[n++] = nullptr;
    v[n++] = obj.ptr();
    for (PyObject *a : args) v[n++] = a;
    size_t npos = n - 1 - (kwnames.is_valid() ? (size_t) PyTuple_GET_SIZE(kwnames.ptr()) : 0);
    return check(velkor::host::host_call([&] {
        return PyObject_Vectorcall(f.ptr(), v + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.is_valid() ? kwnames.ptr() : nullptr);
    }));
}

// The function `name` resolves to on the master (see method_function),
// kept in `slot` of `kept` (None: not a function) when it is given.
nb::object operation(nb::handle self, nb::handle name, TickLookups *kept, nb::object TickLookups::*slot) {
    if (kept && (kept->*slot).is_valid()) return (kept->*slot).is_none() ? nb::object() : kept->*slot;
    nb::object f = velkor::host::method_function(self, name);
    if (kept) kept->*slot = f.is_valid() ? f : nb::none();
    return f;
}

// PortmastDriver's own operations, as their class holds them.
nb::handle own_operation(nb::handle name) {
    PyObject *f = PyDict_GetItemWithError(((PyTypeObject *) types().PortmastDriver.ptr())->tp_dict, name.ptr());
    if (!f && PyErr_Occurred()) throw nb::python_error();
    return f;
}

// The timed read of one sample: `readProcessData` of the port with its
// statistics view and `noLock` true.
nb::object timed_sample(nb::handle self, const StreamSetup &s) {
    static nb::handle ownStat = own_operation(ID("_getStat"));
    TickLookups *kept = s.keeps ? &s.kept : nullptr;
    nb::handle port = s.port;
    nb::object statFn = operation(self, ID("_getStat"), kept, &TickLookups::statFn);
    bool ownRoad = statFn.ptr() == ownStat.ptr();
    nb::object stat = call_hook(self, ID("_getStat"), statFn, ownStat, [&] {
        nb::object store = kept ? kept->statStore : nb::object();
        if (!store.is_valid()) {
            if (kept) kept->watch.watch_class_value(types().IoddBaseDriver, ID("globalStat"));
            store = get(types().IoddBaseDriver, ID("globalStat"));
            if (kept) kept->statStore = store;
        }
        if (!s.statView.is_valid() || store.ptr() != s.statStore.ptr()) {
            s.statView = velkor::toolkin::dev_statistics(store, self, port);
            s.statStore = store;
        }
        return s.statView;
    }, {port.ptr()});
    // Code of the caller's may have changed what the tick looks up.
    if (kept && !ownRoad) kept->check(self, s.table);
    bool known = kept && kept->sampleFn.is_valid();
    nb::object reader = operation(self, ID("readProcessData"), kept, &TickLookups::sampleFn);
    master_core::ProcessDataReader direct =
        known ? kept->direct : reader.is_valid() ? master_core::process_data_reader(reader) : nullptr;
    if (kept) kept->direct = direct;
    if (direct) return direct(self, port, stat, Py_True);
    nb::object sample = call_hook(self, ID("readProcessData"), reader, nb::handle(), [] { return nb::object(); },
                                  {port.ptr(), stat.ptr(), Py_True}, kw("noLock"));
    if (kept) kept->check(self, s.table);
    return sample;
}

void call_args(nb::handle callback, nb::handle args) {
    PyObject *r = velkor::host::host_call([&] { return PyObject_Call(callback.ptr(), args.ptr(), nullptr); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

struct Reader {
    nb::handle self;
    const StreamSetup &s;
    nb::object logger, t;
    StampStep step;
    bool tableIsDict = false, withSeries = false, timedRead = false;
    double maxNum = 0;
    Py_ssize_t rowsBefore = 0, count = 0;
    Series series;
    nb::object records;

    // One sample into the file, the table and the series.
    void process(nb::handle sample) {
        nb::object value = s.iodd.is_none()
                               ? nb::borrow(sample)
                               : call_method(s.iodd, ID("_parseProcessDataIn"), {sample.ptr(), s.readNamed.ptr()},
                                             kw("readNamedValues"));
        bool record = !s.iodd.is_none() && PyDict_Check(value.ptr());
        if (truthy(s.file)) {
            nb::list line;
            line.append(t.attr(ID("strftime"))(s.format));
            if (s.iodd.is_none())
                line.append(velkor::toolkin::to_hex_delim(sample, " "));
            else if (record)
                for (nb::handle v : value.attr(ID("values"))()) line.append(v);
            else
                line.append(value);
            s.writer.attr(ID("writerow"))(line);
        }
        add_row(s, make_row(t, value, record));
        ++count;
        // The advanced stamp is read by the series and by the next sample of
        // a drain; a timed read without series has no use for it.
        if (timedRead && !withSeries) return;
        t = step.after(t, s.delta);
        if (!withSeries) return;
        append(series.index, nb::int_(rowsBefore + count));
        append(series.time, t);
        if (tableIsDict) {
            append(records, value);
            velkor::toolkin::for_items(value, [&](nb::handle name, nb::handle v) {
                for (auto &f : series.fields)
                    if (f.first.ptr() == name.ptr() || master_core::equal(f.first, name)) {
                        append(f.second, v);
                        return;
                    }
                PyErr_SetObject(PyExc_KeyError, name.ptr());
                throw nb::python_error();
            });
        } else {
            append(series.value, buffer_value(value));
        }
    }
    bool room() const { return maxNum == 0 || (double) (rowsBefore + count) < maxNum; }
};

// A tick's hold of its stream's steps (none without an end: a call off the
// stream's timer).  Taken at the first step after a read, it is kept to the
// end of the call; the stop marks the stream ended only while no tick holds
// it, unless a tick keeps it longer than the stop waits, and each step finds
// the mark first.
class StreamSteps {
public:
    explicit StreamSteps(StreamEnd *end) : end_(end) {}
    ~StreamSteps() {
        if (held_) end_->steps.unlock();
    }
    StreamSteps(const StreamSteps &) = delete;
    StreamSteps &operator=(const StreamSteps &) = delete;

    bool ended() const { return end_ && end_->ended.load(); }
    // Takes the hold if not yet taken; false once the stream has ended.
    bool live() {
        if (!end_) return true;
        if (!held_) {
            // A stop keeps the lock only for setting the mark, without the GIL.
            if (!end_->steps.try_lock()) {
                velkor::host::ReleasedGil release;
                end_->steps.lock();
            }
            held_ = true;
        }
        return !end_->ended.load();
    }

private:
    StreamEnd *end_;
    bool held_ = false;
};

// The reader's steps on either road; `captured` says that `s` is the
// stream's captured setup (the timed flag included).  `end` is the end of
// the stream whose tick this call is, or null.
Py_ssize_t read_samples(nb::handle self, const StreamSetup &s, bool finish, bool captured, StreamEnd *end,
                        nb::handle logger = nb::handle()) {
    StreamSteps steps(end);
    // The call's lines go to the file as it ends, however it ends.
    struct HandOver {
        std::shared_ptr<velkor::transport::RecordingSink> sink;
        ~HandOver() {
            if (sink) flush_recording_sink(*sink);
        }
    } handOver{truthy(s.file) ? recording_sink(s.writer) : nullptr};
    Reader r{self, s};
    r.logger = logger.is_valid() ? nb::borrow(logger) : frontend_logger();
    bool wantPlot = truthy(s.plot), wantCallback = truthy(s.callback);
    r.withSeries = wantPlot || wantCallback;
    if (r.withSeries) {
        r.series.index = nb::list();
        r.series.time = nb::list();
        r.tableIsDict = truthy(get(s.table, ID("isDict")));
        if (r.tableIsDict) {
            for (nb::handle name : get(s.table, ID("names"))) r.series.fields.emplace_back(nb::borrow(name), nb::list());
            r.records = nb::list();
        } else {
            r.series.value = nb::list();
        }
    }
    if (s.keeps && s.kept.maxNumKnown) {
        r.maxNum = s.kept.maxNum;
    } else {
        if (s.keeps) s.kept.watch.watch_value(self, ID("_pdMaxNum"));
        nb::object maxNum = get(self, ID("_pdMaxNum"));
        bool plain = PyLong_CheckExact(maxNum.ptr());
        r.maxNum = plain ? PyLong_AsDouble(maxNum.ptr()) : PyFloat_AsDouble(maxNum.ptr());
        if (r.maxNum == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // A number of another type may answer otherwise at each conversion.
        if (s.keeps && (plain || PyFloat_CheckExact(maxNum.ptr()))) {
            s.kept.maxNum = r.maxNum;
            s.kept.maxNumKnown = true;
        }
    }
    if (r.withSeries || r.maxNum != 0) r.rowsBefore = table_rows(s.table);
    bool timed = captured ? s.timed : truthy(get(self, ID("_pdTimedReading")));
    if (!timed) r.t = get(self, ID("_pdStartTime"));
    nb::object finishObj = nb::bool_(finish);
    // A stop's final read takes what the master sampled before the stop,
    // not what a master that streams on keeps sending.
    FinalRead *bounds = finish ? FinalRead::current() : nullptr;
    // The samples the stream's last tick took off the line after the end
    // came before anything still buffered.
    if (bounds && bounds->end && !timed) {
        StreamEnd &e = *bounds->end;
        e.handedTaken = true;
        std::vector<nb::object> handed = std::move(e.handed);
        e.handed.clear();
        r.timedRead = false;
        for (nb::object &sample : handed)
            if (r.room()) r.process(sample);
    }

    for (;;) {
        // An ended stream reads nothing more.
        if (steps.ended()) return r.count;
        // A stop has begun: what is still buffered is its final read's.
        if (end && !timed && end->stopping.load()) break;
        if (bounds && !timed && monotonic_seconds() >= bounds->until) {
            bounds->cut = true;
            break;
        }
        nb::object sample;
        if (timed) {
            r.t = now();
            sample = timed_sample(self, s);
        } else {
            nb::object pair = events::unpack(self.attr(ID("_hasData"))(), 2);
            bool available = truthy(events::at(pair, 0));
            if (!available) {
                if (!finish) {
                    if (end) end->drained.store(StreamEnd::now_ns());
                    break;
                }
                nb::object streamEnd = get_attr_opt(self, ID("_pdStreamEnd"));
                if (streamEnd.is_valid() && truthy(streamEnd)) break;
            }
            sample = call_method(self, ID("parseStreamProcessDataCmd"), {events::at(pair, 1).ptr(), finishObj.ptr()});
            log(r.logger, LogOp::debugSendRecv, "read stream PD for %s: %s", s.address, sample);
            if (sample.is_none()) break;
            if (bounds && bounds->taken++ >= bounds->samples) {
                bounds->cut = true;
                break;
            }
        }
        if (!steps.live()) {
            // Ended while this step ran: a sample the master sent before the
            // stop goes to the stop's final read, unless that read has begun.
            if (!timed && end) {
                if (!end->handedTaken)
                    end->handed.push_back(sample);
                else
                    log(r.logger, LogOp::warning, "PD stream (%s): a sample read after the final read began was dropped",
                        s.address);
            }
            return r.count;
        }
        r.timedRead = timed;
        if (r.room()) {
            nb::object stamp = r.t;
            r.process(sample);
            if (timed) r.t = stamp;  // the loop's end is stamped with the read's clock reading
        }
        if (timed) break;
        if (!captured) timed = truthy(get(self, ID("_pdTimedReading")));
    }
    // One clock reading per timed sample: the read's stamp is the time the
    // loop ended; a drain ends at the current time.
    if (!steps.live()) return r.count;
    nb::object startTime = timed ? r.t : now();
    if (s.keeps)
        s.kept.watch.set_quiet(self, ID("_pdStartTime"), startTime);
    else
        put(self, ID("_pdStartTime"), startTime);
    if (r.count == 0) return 0;

    nb::object series;
    if (r.withSeries) series = r.series.build();
    if (wantPlot && steps.live()) feed_plots(self, series, r.rowsBefore, r.count);
    if (wantCallback && steps.live()) {
        nb::object args;
        if (callback_params(self, s.callback) == 3) {
            nb::object data = r.tableIsDict ? r.records : nb::object(series[nb::str("value")]);
            args = nb::make_tuple(series[nb::str("index")], series[nb::str("time")], data);
        } else {
            args = nb::make_tuple(series);
        }
        // Under a tick's or a stop's lock the call waits for the lock's release.
        if (!DeferredCallbacks::defer(s.callback, args)) call_args(s.callback, args);
    }
    return r.count;
}

Py_ssize_t read_stream_process_data(nb::handle self, nb::handle finishArg) {
    bool finish = truthy(finishArg);
    StreamSetup s = setup_from_attributes(self);
    // The final read is the stop's, also when the stop is made from a tick's
    // callback: it reads after the stream's end is marked.
    std::shared_ptr<StreamEnd> end = finish ? nullptr : current_stream_end(self);
    return read_samples(self, s, finish, false, end.get());
}

// ---- the tick

void warn_tick_error(nb::handle logger, nb::python_error &err);

double lock_timeout_of(nb::handle interval) {
    nb::object half = div(interval, nb::int_(2));
    nb::object one = nb::int_(1);
    return velkor::host::as_double(compare(one, half, Py_LT) ? one : half);
}

void report_tick_error(nb::handle self, nb::handle logger, nb::python_error &err) {
    put(self, ID("_pdErrors"), add(get(self, ID("_pdErrors")), nb::int_(1)));
    // What the report raises itself (a warnings filter that turns the
    // warning into an error, a failing logger) goes to the unraisable hook:
    // the stream goes on.
    try {
        warn_tick_error(logger, err);
    } catch (nb::python_error &failed) {
        if (!failed.matches(PyExc_Exception)) throw;
        failed.discard_as_unraisable("the process data stream's error report");
    }
}

void warn_tick_error(nb::handle logger, nb::python_error &err) {
    nb::object trace = events::trace_of(err);
    if (!logger.is_none()) {
        nb::object level = get_attr_opt(logger, ID("_logLevel"));
        if (level.is_valid() && compare(level, nb::int_(9), Py_GE))
            log(logger, LogOp::error, "PD stream callback error: %s%s", velkor::toolkin::peer_text(err.value()),
                events::logged_trace_of(err));
    }
    nb::object text = to_str(trace);
    // By the text object: a trace may hold any text, lone surrogates included.
    host_module("warnings").attr(ID("warn"))(text, nb::handle(PyExc_RuntimeWarning), 1);
}

// Marks a tick's callback calls on its stream's end for their duration.
class Delivering {
public:
    explicit Delivering(StreamEnd *end) : end_(end) {
        if (end_) end_->delivering.store(true);
    }
    ~Delivering() {
        if (end_) end_->delivering.store(false);
    }
    Delivering(const Delivering &) = delete;
    Delivering &operator=(const Delivering &) = delete;

private:
    StreamEnd *end_;
};

// The tick's steps on either road.  `run` is the running stream's captured
// setup, or null for a tick called by name (which reads the attributes);
// `end` is the end of the stream, or null.  A tick of an ended stream reads
// nothing, and its errors are the stream's no more.  Without `waitForLock`
// a busy bus-access lock is not waited for: the tick then does nothing and
// returns false.
thread_local HeldTickError *t_held_tick_error = nullptr;

bool tick(nb::handle self, const StreamSetup *run, double runTimeout, StreamEnd *end, bool waitForLock = true) {
    auto ended = [end] { return end && end->ended.load(); };
    TickLookups *kept = run && run->keeps ? &run->kept : nullptr;
    if (kept) kept->check(self, run->table);
    nb::object logger = kept ? kept->logger : nb::object();
    if (!logger.is_valid()) {
        logger = frontend_logger(nb::handle(), kept ? &kept->watch : nullptr);
        if (kept) kept->logger = logger;
    }
    try {
        double timeout = run ? runTimeout : lock_timeout_of(get(get(self, ID("_pdTimer")), ID("interval")));
        if (timeout == -1.0 && PyErr_Occurred()) throw nb::python_error();
        Py_ssize_t n;
        DeferredCallbacks calls;
        {
            // A busy lock is waited for with the GIL released.
            nb::object lock = kept ? kept->commLock : nb::object();
            if (!lock.is_valid()) {
                if (kept) kept->watch.watch_value(self, ID("_commThreadLock"));
                lock = get(self, ID("_commThreadLock"));
                if (kept) kept->commLock = lock;
            }
            master_core::HeldLock held(lock, waitForLock ? timeout : 0.0);
            if (!held.held()) {
                if (!waitForLock) return false;
                if (!ended())
                    log(logger, LogOp::warning, "PD stream (%s): Failed to get lock", get(self, ID("address")));
                return true;
            }
            if (ended()) return true;
            static nb::handle ownReader = own_operation(ID("readStreamProcessData"));
            nb::object reader =
                run ? operation(self, ID("readStreamProcessData"), kept, &TickLookups::streamReader) : nb::object();
            if (reader.is_valid() && reader.ptr() == ownReader.ptr()) {
                n = read_samples(self, *run, false, true, end, logger);
            } else {
                n = velkor::host::as_int64(self.attr(ID("readStreamProcessData"))());
                if (kept) kept->check(self, run->table);
            }
        }
        if (calls.pending()) {
            // The read is over: a stop of a hardware stream may take the
            // last samples while this tick calls back.
            Delivering delivering(end);
            calls.run(end);
        }
        bool logsTick;
        if (kept && kept->logsTick >= 0) {
            logsTick = kept->logsTick;
        } else {
            if (kept) {
                kept->watch.watch_class(velkor::toolkin::types().Logger);
                if (!logger.is_none()) kept->watch.watch_value(logger, ID("_logLevel"));
            }
            logsTick = log_wanted(logger, LogOp::debugPeriodic);
            if (kept && log_wanted_settled(logger, LogOp::debugPeriodic)) kept->logsTick = logsTick;
        }
        if (logsTick) {
            nb::object suffix = nb::str("");
            if (n > 0) suffix = percent_format(nb::str(" (%s processed)"), nb::make_tuple(n));
            log(logger, LogOp::debugPeriodic, "PD stream callback triggered: %s%s", get(self, ID("address")), suffix);
        }
    } catch (nb::python_error &err) {
        // Only an Exception is the tick's to report; any other error (an
        // exit, an interrupt) leaves the tick with the lock released.
        if (!err.matches(PyExc_Exception)) throw;
        if (ended()) return true;
        // On a shared thread the report (a warning, a logger line: the
        // program's code) is left to the stream's own thread.
        if (t_held_tick_error) {
            t_held_tick_error->error = nb::borrow(err.value());
            return true;
        }
        report_tick_error(self, logger, err);
    }
    return true;
}

void stream_timer_callback(nb::handle self) {
    std::shared_ptr<StreamEnd> end = current_stream_end(self);
    tick(self, nullptr, 0, end.get());
}

}  // namespace

// ---- callback calls after the lock

namespace {
thread_local DeferredCallbacks *t_open_scope = nullptr;
thread_local FinalRead *t_final_read = nullptr;
// How long a stop's final samples wait for a tick's step in progress: the
// stop has waited its bound for the timer thread already, so only a tick
// that checks the stream's end meanwhile, not one still calling back, ends
// within it.
constexpr std::chrono::milliseconds kFollowWait{100};
}  // namespace

FinalRead *FinalRead::current() { return t_final_read; }

FinalRead::Scope::Scope(FinalRead &bounds) : outer_(t_final_read) { t_final_read = &bounds; }

FinalRead::Scope::~Scope() { t_final_read = outer_; }

DeferredCallbacks::DeferredCallbacks() : outer_(t_open_scope) { t_open_scope = this; }

DeferredCallbacks::~DeferredCallbacks() { close(); }

void DeferredCallbacks::close() {
    if (!open_) return;
    open_ = false;
    t_open_scope = outer_;
}

bool DeferredCallbacks::defer(nb::handle callback, nb::object args) {
    DeferredCallbacks *scope = t_open_scope;
    if (!scope) return false;
    scope->calls_.emplace_back(nb::borrow(callback), std::move(args));
    return true;
}

void DeferredCallbacks::follow(std::shared_ptr<StreamEnd> end) {
    if (t_open_scope) t_open_scope->follow_ = std::move(end);
}

void DeferredCallbacks::run(StreamEnd *tickEnd) {
    close();
    auto calls = std::move(calls_);
    if (calls.empty()) return;
    if (tickEnd) {
        StreamSteps steps(tickEnd);
        for (auto &c : calls) {
            if (!steps.live()) return;
            call_args(c.first, c.second);
        }
        return;
    }
    // A tick of the followed stream still calling back holds its steps
    // (recursive: a stop made from that call finds them its own).  The
    // calls of later samples never run beside it: they are dropped.
    bool held = false;
    if (follow_) {
        {
            velkor::host::ReleasedGil release;
            held = follow_->steps.try_lock_for(kFollowWait);
        }
        if (!held) {
            log(frontend_logger(), LogOp::warning,
                "PD stream: callback of the last samples not made, the callback of earlier samples still runs "
                "after the stop's wait (%s calls dropped)",
                nb::int_(calls.size()));
            return;
        }
    }
    struct Release {
        StreamEnd *end;
        ~Release() {
            if (end) end->steps.unlock();
        }
    } release{held ? follow_.get() : nullptr};
    for (auto &c : calls) call_args(c.first, c.second);
}

struct StreamRun {
    nb::object master;
    StreamSetup setup;
    double lockTimeout;
};

std::shared_ptr<StreamRun> capture_stream(nb::handle self, nb::handle period) {
    static nb::handle ownTick = own_operation(ID("_pdStreamTimerCallback"));
    nb::object tickFn = velkor::host::method_function(self, ID("_pdStreamTimerCallback"));
    if (!tickFn.is_valid() || tickFn.ptr() != ownTick.ptr()) return nullptr;
    auto run = std::make_shared<StreamRun>();
    run->master = nb::borrow(self);
    run->setup = setup_from_attributes(self);
    run->setup.timed = truthy(get(self, ID("_pdTimedReading")));
    run->setup.keeps = true;
    run->lockTimeout = lock_timeout_of(period);
    if (run->lockTimeout == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return run;
}

bool run_tick(StreamRun &run, StreamEnd *end, bool waitForLock) {
    return tick(run.master, &run.setup, run.lockTimeout, end, waitForLock);
}

bool shares_thread(const StreamRun &run) {
    const StreamSetup &s = run.setup;
    return s.timed && s.printerRow && s.iodd.is_none() && !truthy(s.callback) && !truthy(s.plot) && !truthy(s.file);
}

namespace {

// Looks up what a tick keeps, where a look-up runs no code of the
// program's (plain attributes, the operations' functions); false, keeping
// what it found, at the first that would: the tick then looks it up itself.
bool look_up_plainly(StreamSetup &s, nb::handle self) {
    using velkor::host::plain_attr;
    TickLookups &k = s.kept;
    if (!k.logger.is_valid()) {
        nb::handle manager = velkor::toolkin::types().CommonDriverManager;
        k.watch.watch_class(manager);
        nb::object holder = get(manager, ID("iodd")), logger = nb::none();
        if (!holder.is_none()) {
            k.watch.watch_object(holder);
            logger = plain_attr(holder, ID("_logger"));
            if (!logger.is_valid()) return false;
            if (!logger.is_none()) k.watch.watch_object(logger);
        }
        k.logger = logger;
    }
    bool plainLogger =
        k.logger.is_none() || Py_TYPE(k.logger.ptr()) == (PyTypeObject *) velkor::toolkin::types().Logger.ptr();
    if (!plainLogger) return false;
    if (k.logsTick < 0) {
        k.watch.watch_class(velkor::toolkin::types().Logger);
        if (!log_wanted_settled(k.logger, LogOp::debugPeriodic)) return false;
        k.logsTick = log_wanted(k.logger, LogOp::debugPeriodic);
    }
    if (!k.commLock.is_valid() && !(k.commLock = plain_attr(self, ID("_commThreadLock"))).is_valid()) return false;
    if (!k.maxNumKnown) {
        nb::object maxNum = plain_attr(self, ID("_pdMaxNum"));
        if (!maxNum.is_valid() || !(PyLong_CheckExact(maxNum.ptr()) || PyFloat_CheckExact(maxNum.ptr()))) return false;
        double v = PyLong_CheckExact(maxNum.ptr()) ? PyLong_AsDouble(maxNum.ptr()) : PyFloat_AsDouble(maxNum.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            // a number no double holds: the stream's own thread meets it
            PyErr_Clear();
            return false;
        }
        k.maxNum = v;
        k.maxNumKnown = true;
    }
    operation(self, ID("readStreamProcessData"), &k, &TickLookups::streamReader);
    operation(self, ID("_getStat"), &k, &TickLookups::statFn);
    if (!k.sampleFn.is_valid()) {
        nb::object reader = operation(self, ID("readProcessData"), &k, &TickLookups::sampleFn);
        k.direct = reader.is_valid() ? master_core::process_data_reader(reader) : nullptr;
    }
    if (!k.statStore.is_valid()) {
        k.watch.watch_class(types().IoddBaseDriver);
        k.statStore = get(types().IoddBaseDriver, ID("globalStat"));
    }
    // The printer's lists, read as table_attr reads them (a name it does
    // not find would be asked of the class's hook).
    for (auto [slot, name] : {std::pair{&TickLookups::fieldNames, ID("_field_names")},
                              std::pair{&TickLookups::rows, ID("_rows")},
                              std::pair{&TickLookups::dividers, ID("_dividers")}}) {
        if (!(k.*slot).is_valid() && !(k.*slot = velkor::host::plain_generic_attr(s.table, name)).is_valid())
            return false;
    }
    return true;
}

}  // namespace

bool tick_runs_no_program_code(StreamRun &run) {
    StreamSetup &s = run.setup;
    TickLookups &k = s.kept;
    nb::handle self = run.master;
    // What changed since the last tick is looked up again here when that
    // runs no code of the program's, else by the tick on its own thread.
    k.check(self, s.table);
    // The front-end's logger is read again for every judgement (two plain
    // reads): another logger is a change whatever the watch has seen.
    if (k.logger.is_valid()) {
        nb::object holder = get(velkor::toolkin::types().CommonDriverManager, ID("iodd"));
        nb::object logger = holder.is_none() ? nb::none() : velkor::host::plain_attr(holder, ID("_logger"));
        if (logger.ptr() != k.logger.ptr()) {
            k.renew(self, s.table);
            return false;
        }
    }
    if (!look_up_plainly(s, self) || !k.watch.unchanged() || k.logsTick != 0 || !k.direct) return false;
    static nb::handle ownReader = own_operation(ID("readStreamProcessData"));
    static nb::handle ownStat = own_operation(ID("_getStat"));
    if (k.streamReader.ptr() != ownReader.ptr() || k.statFn.ptr() != ownStat.ptr()) return false;
    if (!s.statView.is_valid() || s.statStore.ptr() != k.statStore.ptr()) return false;
    // The lock taken by the host's steps, the rows appended to plain lists,
    // the names' truth and length of a plain list.
    if (!velkor::host::is_plain_lock(k.commLock) || !PyList_CheckExact(k.rows.ptr()) ||
        !PyList_CheckExact(k.dividers.ptr()) || !PyList_CheckExact(k.fieldNames.ptr()))
        return false;
    // The tick's write of the stamp takes the plain road of an attribute.
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    if (PyObject *d = _PyType_Lookup(type, ID("_pdStartTime").ptr()); d && Py_TYPE(d)->tp_descr_set) return false;
    return master_core::read_runs_no_program_code(k.direct, self, s.port);
}

HeldTickError::HeldTickError() : outer_(t_held_tick_error) { t_held_tick_error = this; }

HeldTickError::~HeldTickError() { t_held_tick_error = outer_; }

void report_held_tick_error(StreamRun &run, nb::handle error) {
    try {
        raise_object(error);
    } catch (nb::python_error &err) {
        nb::object logger = frontend_logger();
        report_tick_error(run.master, logger, err);
    }
}

void fill_stream_read(ClassBuilderRef c) {
    c.def("readStreamProcessData", &read_stream_process_data, nb::arg("finish") = false);
    c.def("_pdStreamTimerCallback", &stream_timer_callback);
    // The stamp a tick writes every time is no change to what ticks keep.
    velkor::host::AttrWatch::quiet_name(ID("_pdStartTime"));
}

nb::object bytes_number(nb::handle value) {
    if (!PyByteArray_Check(value.ptr()) && !PyBytes_Check(value.ptr())) return nb::borrow(value);
    static PyObject *from_bytes = nb::object(host_class("builtins", "int").attr(ID("from_bytes"))).release().ptr();
    return nb::borrow(from_bytes)(value, "big");
}

}  // namespace velkor::framework::streaming
