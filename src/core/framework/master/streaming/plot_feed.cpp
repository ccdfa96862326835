// PortmastDriver live plots: the plot feed of the stream reader, the
// refresh timer's stop, the tick formatters and the canvas list.
//
// The feed runs on the stream timer's thread once per reader call.  For
// every plotted line it builds the line's complete new point data (numeric
// arrays) from its previous data and the call's series, and leaves exactly
// one entry in the line's queue for the GUI-side refresh; the two meet under
// `_plotMutex`, which the feed waits for at most 0.5 s.  Sample-number and
// fixed x values are built for the number of y values the line holds, so a
// feed that missed the mutex leaves no line with x and y of unequal length.
#include <cmath>

#include "framework/driver/base_driver.hpp"
#include "framework/master/streaming/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "toolkin/rendering.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

nb::handle numpy() { return host_module("numpy"); }

double seconds_of(nb::handle stamp) {
    return nb::cast<double>(nb::float_(stamp.attr(ID("timestamp"))()));
}

// A line draws numbers: raw samples that reach the series as byte strings
// (an immutable sample, as a master's own stream delivers it) are drawn as
// the unsigned big-endian integer a mutable buffer gives in the series.
nb::object plotted_numbers(nb::object values) {
    bool raw = false;
    for (nb::handle v : values) raw = raw || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr());
    if (!raw) return values;
    nb::list out;
    for (nb::handle v : values) out.append(bytes_number(v));
    return out;
}

// The values of one axis for this call's samples.
nb::object axis_values(nb::handle self, nb::handle axis, nb::handle series) {
    if (PyUnicode_Check(axis.ptr())) {
        bool time = master_core::equal(axis, nb::str("time"));
        bool elapsed = master_core::equal(axis, nb::str("seconds")) || master_core::equal(axis, nb::str("minutes"));
        if (time || elapsed) {
            double origin = elapsed ? seconds_of(get(self, ID("_pdInitialTime"))) : 0.0;
            nb::list v;
            for (nb::handle stamp : series[nb::str("time")]) v.append(nb::float_(seconds_of(stamp) - origin));
            return v;
        }
    }
    return plotted_numbers(check(PyObject_GetItem(series.ptr(), axis.ptr())));
}

// Texts become positions in the line's category list, which grows in order
// of appearance; once a line has categories every batch is mapped.
nb::object categorised(nb::handle self, nb::handle line, nb::handle values) {
    nb::object cats_map = get(self, ID("_plotCategories"));
    nb::object cats = cats_map.attr(ID("get"))(line);
    bool has = PyList_Check(cats.ptr()) && PyList_GET_SIZE(cats.ptr()) > 0;
    bool text = length(values) > 0 && PyUnicode_Check(item(values, 0).ptr());
    if (!text && !has) return nb::borrow(values);
    if (!has) {
        cats = nb::list();
        if (PyObject_SetItem(cats_map.ptr(), line.ptr(), cats.ptr()) != 0) throw nb::python_error();
    }
    nb::list positions;
    for (nb::handle v : values) {
        Py_ssize_t at = find_index(cats, v);
        if (at < 0) {
            at = length(cats);
            append(cats, v);
        }
        positions.append(nb::int_(at));
    }
    return positions;
}

// The new data of one axis: the previous data followed by the call's
// values, cut to the window.
nb::object windowed(nb::handle previous, nb::handle values, long window, Py_ssize_t rowsBefore,
                    Py_ssize_t count, Py_ssize_t total) {
    nb::handle np = numpy();
    if (window != 0 && total > window) {
        if (count >= window)
            return np.attr(ID("asarray"))(check(PySequence_GetSlice(values.ptr(), length(values) - window, PY_SSIZE_T_MAX)));
        nb::object keep = check(PySequence_GetSlice(previous.ptr(), std::max<Py_ssize_t>(0, length(previous) - (window - count)),
                                                    PY_SSIZE_T_MAX));
        return np.attr(ID("append"))(keep, values);
    }
    if (rowsBefore == 0) return np.attr(ID("array"))(values);
    return np.attr(ID("append"))(previous, values);
}

void feed_lines(nb::handle self, nb::handle series, Py_ssize_t rowsBefore, Py_ssize_t count) {
    Py_ssize_t total = rowsBefore + count;
    bool avail = truthy(get(self, ID("_plotDataAvail")));
    nb::object queues = get(self, ID("_plotQueues"));
    for (nb::handle plot : get(self, ID("_pdPlot"))) {
        nb::object xAxis = item(plot, 1), yAxis = item(plot, 2), line = item(plot, 0);
        bool fixed = velkor::toolkin::is_list(xAxis);
        long window = length(plot) > 3 ? PyLong_AsLong(item(plot, 3).ptr()) : 0;
        if (window == -1 && PyErr_Occurred()) throw nb::python_error();
        nb::object queue = check(PyObject_GetItem(queues.ptr(), line.ptr()));

        nb::object x, y;
        if (avail && length(queue) > 0) {
            nb::object pending = item(queue, 0);
            queue.attr(ID("clear"))();
            x = item(pending, 0);
            y = item(pending, 1);
        } else if (window == 0 || rowsBefore > 0) {
            x = line.attr(ID("get_xdata"))();
            y = line.attr(ID("get_ydata"))();
        } else {
            x = nb::list();
            y = nb::list();
        }

        if (yAxis.is_none()) {
            Py_ssize_t n = window != 0 && window < total ? window : total;
            y = numpy().attr(ID("arange"))(1, n + 1);
        } else {
            nb::object v = categorised(self, line, axis_values(self, yAxis, series));
            y = windowed(y, v, window, rowsBefore, count, total);
        }
        Py_ssize_t ny = length(y);
        if (fixed) {
            x = check(PySequence_GetSlice(xAxis.ptr(), 0, ny));
        } else if (xAxis.is_none()) {
            x = numpy().attr(ID("arange"))(1, ny + 1);
        } else {
            x = windowed(x, axis_values(self, xAxis, series), window, rowsBefore, count, total);
        }
        nb::list data;
        data.append(x);
        data.append(y);
        queue.attr(ID("append"))(data);
    }
    put(self, ID("_plotDataAvail"), Py_True);
}

// The <Destroy> binding of a Tk refresh taken off its root again, the
// root's other bindings kept: the binding's line of the root's script goes,
// then its command.
void unbind_window_end(nb::handle root, nb::handle funcid) {
    nb::object script = root.attr(ID("bind"))("<Destroy>");
    nb::list kept;
    for (nb::handle line : script.attr(ID("split"))("\n"))
        if (!velkor::host::contains(line, funcid)) kept.append(line);
    get(root, ID("tk")).attr(ID("call"))("bind", to_str(root), "<Destroy>", nb::str("\n").attr(ID("join"))(kept));
    root.attr(ID("deletecommand"))(funcid);
}

// A Tk or Qt refresh that the refresh arming counted in `_numPlotApps`
// (a Tk list with its window binding, a Qt timer) leaves the count.  Only
// the toolkit's thread touches the toolkit: on another thread the refresh
// is left to end itself on its own thread, where it finds the stream ended.
// A forked child never touches the parent's toolkit: there the refresh is
// only forgotten.
void stop_plot_update_timer(nb::handle self) {
    nb::object timer = get(self, ID("_plotUpdateTimer"));
    if (!truthy(timer)) return;
    nb::object animation = get_attr_opt(types().module, ID("FuncAnimation"));
    nb::object qtcore = get(types().IoddBaseDriver, ID("QtCore"));
    bool counted = false;
    if (toolkit_of_parent()) {
        // the parent's refresh (a forked child): forgotten, the toolkit untouched
        counted = (truthy(qtcore) && is_instance(timer, get(qtcore, ID("QTimer")))) ||
                  (PyList_Check(timer.ptr()) && length(timer) > 2);
    } else if (animation.is_valid() && !animation.is_none() &&
        is_instance(timer, host_class("matplotlib.animation", "Animation"))) {
        timer.attr(ID("pause"))();
    } else if (truthy(qtcore) && is_instance(timer, get(qtcore, ID("QTimer")))) {
        if (!qt_thread_is_current(timer)) return;
        timer.attr(ID("stop"))();
        counted = true;
    } else if (PyList_Check(timer.ptr())) {
        nb::object root = item(timer, 0);
        counted = length(timer) > 2;
        if (counted && !tk_thread_is_current(get(root, ID("tk")))) return;
        root.attr(ID("after_cancel"))(item(timer, 1));
        if (counted) {
            nb::object funcid = item(timer, 2);
            if (!funcid.is_none()) unbind_window_end(root, funcid);
        }
    }
    put(self, ID("_plotUpdateTimer"), nb::none());
    if (counted) bump_counter(ID("_numPlotApps"), -1);
}

nb::object minutes_format(nb::handle x, nb::handle pos) {
    // Whole numbers as the host makes them from floats: exact at any size,
    // ValueError for NaN and OverflowError for an infinity.
    double v = nb::cast<double>(nb::float_(x));
    double m = std::floor(v / 60);
    nb::object minutes = velkor::host::int_from_double(m);
    nb::object seconds = velkor::host::int_from_double(std::trunc(v - 60 * m));
    return percent_format(nb::str("%02d:%02d"), nb::make_tuple(minutes, seconds));
}

nb::object time_format(nb::handle x, nb::handle pos) {
    nb::handle time = host_module("time");
    return time.attr(ID("strftime"))("%H:%M:%S", time.attr(ID("localtime"))(x));
}

nb::object get_plot_canvas(nb::handle self) {
    return check(PySequence_List(get(self, ID("_plotCanvas")).attr(ID("values"))().ptr()));
}

}  // namespace

void feed_plots(nb::handle self, nb::handle series, Py_ssize_t rowsBefore, Py_ssize_t count) {
    if (count <= 0) return;
    master_core::HeldLock held(get(self, ID("_plotMutex")), 0.5);
    if (!held.held()) {
        log(frontend_logger(), LogOp::debugSendRecv, "Stream plot failed to get lock: %s", get(self, ID("address")));
        return;
    }
    feed_lines(self, series, rowsBefore, count);
}

void fill_plot_feed(ClassBuilderRef c) {
    c.def("_stopPlotUpdateTimer", &stop_plot_update_timer);
    c.def_static("_minutesFormat", &minutes_format, nb::arg("x"), nb::arg("pos"));
    c.def_static("_timeFormat", &time_format, nb::arg("x"), nb::arg("pos"));
    c.def("getPlotCanvas", &get_plot_canvas);
}

}  // namespace velkor::framework::streaming
