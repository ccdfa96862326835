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
#include <vector>

#include "framework/master/streaming/internal.hpp"
#include "framework/master/events/internal.hpp"
#include "host/format.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::log_wanted;
using velkor::toolkin::LogOp;

namespace {

nb::object now() {
    static PyObject *fn = nb::object(host_class("datetime", "datetime").attr(ID("now"))).release().ptr();
    return check(PyObject_CallNoArgs(fn));
}

nb::object call_method(nb::handle obj, nb::handle name, std::initializer_list<PyObject *> args,
                       nb::handle kwnames = nb::handle()) {
    std::vector<PyObject *> v;
    v.reserve(args.size() + 1);
    v.push_back(obj.ptr());
    for (PyObject *a : args) v.push_back(a);
    size_t npos = v.size() - (kwnames.is_valid() ? (size_t) PyTuple_GET_SIZE(kwnames.ptr()) : 0);
    return check(PyObject_VectorcallMethod(name.ptr(), v.data(), npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames.is_valid() ? kwnames.ptr() : nullptr));
}

nb::handle kw(const char *name) {
    // One-name keyword tuples, made once per name.
    static PyObject *noLock = nullptr, *readNamedValues = nullptr;
    PyObject *&slot = name[0] == 'n' ? noLock : readNamedValues;
    if (!slot) slot = check(Py_BuildValue("(s)", name)).release().ptr();
    return slot;
}

void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw nb::python_error();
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

// The unsigned big-endian value of a mutable byte buffer.
nb::object buffer_value(nb::handle value) {
    if (!PyByteArray_Check(value.ptr())) return nb::borrow(value);
    static PyObject *from_bytes = nb::object(host_class("builtins", "int").attr(ID("from_bytes"))).release().ptr();
    return nb::borrow(from_bytes)(value, "big");
}

struct Reader {
    nb::handle self;
    bool finish;
    nb::object logger, address;
    nb::object table, addRow, iodd, readNamed, file, writer, format, delta, t;
    bool tableIsDict = false, withSeries = false;
    double maxNum = 0;
    Py_ssize_t rowsBefore = 0, count = 0;
    Series series;
    nb::object records;

    // One sample into the file, the table and the series.
    void process(nb::handle sample) {
        nb::object value = iodd.is_none()
                               ? nb::borrow(sample)
                               : call_method(iodd, ID("_parseProcessDataIn"), {sample.ptr(), readNamed.ptr()},
                                             kw("readNamedValues"));
        bool record = !iodd.is_none() && PyDict_Check(value.ptr());
        if (truthy(file)) {
            nb::list line;
            line.append(t.attr(ID("strftime"))(format));
            if (iodd.is_none())
                line.append(velkor::toolkin::to_hex_delim(sample, " "));
            else if (record)
                for (nb::handle v : value.attr(ID("values"))()) line.append(v);
            else
                line.append(value);
            writer.attr(ID("writerow"))(line);
        }
        nb::list row;
        row.append(t);
        if (record)
            for (nb::handle v : value.attr(ID("values"))()) row.append(v);
        else
            row.append(value);
        addRow(row);
        t = add(t, delta);
        ++count;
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

Py_ssize_t read_stream_process_data(nb::handle self, nb::handle finishArg) {
    Reader r;
    r.self = self;
    r.finish = truthy(finishArg);
    r.logger = frontend_logger();
    nb::object plot = get(self, ID("_pdPlot")), callback = get(self, ID("_pdCallback"));
    bool wantPlot = truthy(plot), wantCallback = truthy(callback);
    r.withSeries = wantPlot || wantCallback;
    r.table = get(self, ID("_pdTable"));
    if (r.withSeries) {
        r.series.index = nb::list();
        r.series.time = nb::list();
        r.tableIsDict = truthy(get(r.table, ID("isDict")));
        if (r.tableIsDict) {
            for (nb::handle name : get(r.table, ID("names"))) r.series.fields.emplace_back(nb::borrow(name), nb::list());
            r.records = nb::list();
        } else {
            r.series.value = nb::list();
        }
    }
    r.rowsBefore = table_rows(r.table);
    r.t = get(self, ID("_pdStartTime"));
    r.delta = get(self, ID("_pdDelta"));
    r.maxNum = PyFloat_AsDouble(get(self, ID("_pdMaxNum")).ptr());
    if (r.maxNum == -1.0 && PyErr_Occurred()) throw nb::python_error();
    r.iodd = get(self, ID("_pdIodd"));
    r.readNamed = get(self, ID("_pdStreamReadNamedValues"));
    r.file = get(self, ID("_pdFile"));
    r.writer = get(self, ID("_pdWriter"));
    r.format = get(self, ID("_pdTimeFormat"));
    r.addRow = get(r.table, ID("add_row"));
    r.address = get(self, ID("address"));
    nb::object port = get(self, ID("_pdPort"));
    nb::object finishObj = nb::bool_(r.finish);

    for (;;) {
        bool timed = truthy(get(self, ID("_pdTimedReading")));
        nb::object sample;
        if (timed) {
            r.t = now();
            nb::object stat = call_method(self, ID("_getStat"), {port.ptr()});
            sample = call_method(self, ID("readProcessData"), {port.ptr(), stat.ptr(), Py_True}, kw("noLock"));
        } else {
            nb::object pair = events::unpack(self.attr(ID("_hasData"))(), 2);
            bool available = truthy(events::at(pair, 0));
            if (!available) {
                if (!r.finish) break;
                nb::object end = get_attr_opt(self, ID("_pdStreamEnd"));
                if (end.is_valid() && truthy(end)) break;
            }
            sample = call_method(self, ID("parseStreamProcessDataCmd"), {events::at(pair, 1).ptr(), finishObj.ptr()});
            log(r.logger, LogOp::debugSendRecv, "read stream PD for %s: %s", r.address, sample);
            if (sample.is_none()) break;
        }
        if (r.room()) r.process(sample);
        if (timed) break;
    }
    put(self, ID("_pdStartTime"), now());
    if (r.count == 0) return 0;

    nb::object series;
    if (r.withSeries) series = r.series.build();
    if (wantPlot) feed_plots(self, series, r.rowsBefore, r.count);
    if (wantCallback) {
        if (callback_params(self, callback) == 3) {
            nb::object data = r.tableIsDict ? r.records : nb::object(series[nb::str("value")]);
            callback(series[nb::str("index")], series[nb::str("time")], data);
        } else {
            callback(series);
        }
    }
    return r.count;
}

// ---- the tick

nb::object lock_timeout(nb::handle self) {
    nb::object half = div(get(get(self, ID("_pdTimer")), ID("interval")), nb::int_(2));
    nb::object one = nb::int_(1);
    return compare(one, half, Py_LT) ? one : half;
}

void report_tick_error(nb::handle self, nb::handle logger, nb::python_error &err) {
    put(self, ID("_pdErrors"), add(get(self, ID("_pdErrors")), nb::int_(1)));
    nb::object trace = events::trace_of(err);
    if (!logger.is_none()) {
        nb::object level = get_attr_opt(logger, ID("_logLevel"));
        if (level.is_valid() && compare(level, nb::int_(9), Py_GE))
            log(logger, LogOp::error, "PD stream callback error: %s%s", err.value(), trace);
    }
    nb::object text = to_str(trace);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(text.ptr()), 1) != 0) throw nb::python_error();
}

void stream_timer_callback(nb::handle self) {
    nb::object logger = frontend_logger();
    nb::object lock;
    bool held = false;
    try {
        nb::object timeout = lock_timeout(self);
        lock = get(self, ID("_commThreadLock"));
        // The lock's own wait releases the GIL.
        if (!truthy(lock.attr(ID("acquire"))(true, timeout))) {
            log(logger, LogOp::warning, "PD stream (%s): Failed to get lock", get(self, ID("address")));
            return;
        }
        held = true;
        Py_ssize_t n = nb::cast<Py_ssize_t>(self.attr(ID("readStreamProcessData"))());
        held = false;
        lock.attr(ID("release"))();
        nb::object suffix = nb::str("");
        if (n > 0) suffix = percent_format(nb::str(" (%s processed)"), nb::make_tuple(n));
        log(logger, LogOp::debugPeriodic, "PD stream callback triggered: %s%s", get(self, ID("address")), suffix);
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        if (held) {
            call_quietly(lock, ID("release"));
        }
        report_tick_error(self, logger, err);
    }
}

}  // namespace

void fill_stream_read(ClassBuilderRef c) {
    c.def("readStreamProcessData", &read_stream_process_data, nb::arg("finish") = false);
    c.def("_pdStreamTimerCallback", &stream_timer_callback);
}

}  // namespace velkor::framework::streaming
