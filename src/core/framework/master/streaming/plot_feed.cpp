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
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "framework/driver/base_driver.hpp"
#include "framework/master/streaming/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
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

// ---- an axis's points, kept with room to grow
//
// Every feed hands the refresh an axis's complete points, while a stream
// adds a few at a time: building a new array of all of them at each feed
// made a feed cost as much as the line is long (sixteen 1 ms streams spent
// their threads, and most of the interpreter's lock, copying).  So an axis's
// points live in an array with room behind them, and the feed hands out a
// view of the points in use; the next feed writes its values into the room
// and hands out a longer view (in a window, a later one).  What a view shows
// never changes afterwards: only the newest view of an array is extended,
// once, into room that no view covers.  Values go into the room only when
// joining them would keep the array's type (the type the library's append
// gives them); otherwise the new points are joined by the library's append
// as before and get room of their own.

struct Room {
    PyObject *ref;          // weak reference to the view (owned)
    Py_ssize_t start, end;  // the view's points in its base array
    bool counting;          // the base holds the sample numbers 1, 2, 3, ...
};

// By the identity of the views; read and changed with the GIL held, never
// across a call into the host (another thread's feed may run there).
std::unordered_map<PyObject *, Room> &rooms() {
    static auto *all = new std::unordered_map<PyObject *, Room>();  // outlives the interpreter's exit
    return *all;
}

// Takes the room of `view` off the list: what it held when `view` was
// alive and made here, else nothing.
std::optional<Room> claim(nb::handle view) {
    auto &all = rooms();
    auto it = all.find(view.ptr());
    if (it == all.end()) return std::nullopt;
    Room r = it->second;
    all.erase(it);
    bool alive = referent_is(r.ref, view);
    Py_DECREF(r.ref);
    if (!alive) return std::nullopt;
    return r;
}

// Lists `view`, with its place in its base, as one that may grow; the
// rooms of views gone are dropped whenever the list has doubled.
nb::object listed(nb::object view, Py_ssize_t start, Py_ssize_t end, bool counting) {
    static size_t sweepAt = 256;
    PyObject *ref = PyWeakref_NewRef(view.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear();  // (an array type without weak references: it does not grow)
        return view;
    }
    auto &all = rooms();
    auto it = all.find(view.ptr());
    if (it != all.end()) {
        Py_DECREF(it->second.ref);
        all.erase(it);
    }
    if (all.size() >= sweepAt) {
        for (auto i = all.begin(); i != all.end();) {
            if (referent_is(i->second.ref, i->first)) {
                ++i;
            } else {
                Py_DECREF(i->second.ref);
                i = all.erase(i);
            }
        }
        sweepAt = std::max<size_t>(256, 2 * all.size());
    }
    all.emplace(view.ptr(), Room{ref, start, end, counting});
    return view;
}

nb::object slice_of(nb::handle seq, Py_ssize_t from, Py_ssize_t to) {
    return check(PySequence_GetSlice(seq.ptr(), from, to));
}

void write_slice(nb::handle seq, Py_ssize_t from, Py_ssize_t to, nb::handle values) {
    if (PySequence_SetSlice(seq.ptr(), from, to, values.ptr()) != 0) throw nb::python_error();
}

Py_ssize_t capacity_for(Py_ssize_t n, long window) {
    return std::max<Py_ssize_t>(64, 2 * std::max<Py_ssize_t>(n, window));
}

// New points (an array of the library's) as the view of an array with room
// behind them; points of more than one dimension as they are.
nb::object with_room(nb::object points, long window) {
    if (!master_core::equal(get(points, ID("ndim")), nb::int_(1))) return points;
    Py_ssize_t n = length(points);
    nb::object base = numpy().attr(ID("empty"))(capacity_for(n, window), get(points, ID("dtype")));
    write_slice(base, 0, n, points);
    return listed(slice_of(base, 0, n), 0, n, false);
}

// The array's memory for writing, released at the end of the scope.
class Written {
public:
    explicit Written(nb::handle array) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = view_.ndim == 1 && view_.format && view_.format[0] && !view_.format[1];
    }
    ~Written() {
        if (view_.obj) PyBuffer_Release(&view_);
    }
    Written(const Written &) = delete;
    Written &operator=(const Written &) = delete;
    // The element type ('d', 'l', 'q', '?', ...; 0 when not writable here)
    // and its size.
    char type() const { return held_ ? view_.format[0] : 0; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    Py_ssize_t size() const { return held_ ? view_.shape[0] : 0; }
    template <typename T>
    T *at(Py_ssize_t i) const {
        return static_cast<T *>(view_.buf) + i;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A host int of 64 bits (an exact int, no bool).
bool plain_int(PyObject *v, long long &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
}

// Writes the exact host values of `values` (a tuple or list) at `at` of
// the array behind `written`, when the library would hold them there as
// they are: ints of 64 bits into an array of such ints, floats and such
// ints into one of floats (an int converted as the library converts it),
// bools into one of bools.  False for anything else: what was written then
// lies in the room behind the view, which no view covers.
bool write_plain(const Written &written, Py_ssize_t at, nb::handle values) {
    PyObject *seq = values.ptr();
    if (!PyTuple_CheckExact(seq) && !PyList_CheckExact(seq)) return false;
    Py_ssize_t k = PySequence_Fast_GET_SIZE(seq);
    PyObject **items = PySequence_Fast_ITEMS(seq);
    char type = written.type();
    if (at + k > written.size()) return false;
    long long n = 0;
    if ((type == 'l' || type == 'q') && written.itemsize() == sizeof(long long) && sizeof(long long) == 8) {
        for (Py_ssize_t i = 0; i < k; ++i) {
            if (!plain_int(items[i], n)) return false;
            *written.at<long long>(at + i) = n;
        }
        return true;
    }
    if (type == 'd' && written.itemsize() == sizeof(double)) {
        for (Py_ssize_t i = 0; i < k; ++i) {
            PyObject *v = items[i];
            if (PyFloat_CheckExact(v))
                *written.at<double>(at + i) = PyFloat_AS_DOUBLE(v);
            else if (plain_int(v, n))
                *written.at<double>(at + i) = static_cast<double>(n);
            else
                return false;
        }
        return true;
    }
    if (type == '?' && written.itemsize() == 1) {
        for (Py_ssize_t i = 0; i < k; ++i)
            if (!PyBool_Check(items[i])) return false;
        for (Py_ssize_t i = 0; i < k; ++i) *written.at<unsigned char>(at + i) = items[i] == Py_True ? 1 : 0;
        return true;
    }
    return false;
}

// The points of `previous` from `keepFrom` on, followed by `values`, written
// into the room behind them; invalid when `previous` has no room here or
// the values would change its type.
nb::object extended(nb::handle previous, nb::handle values, Py_ssize_t keepFrom, long window) {
    std::optional<Room> room = claim(previous);
    if (!room || room->counting) return nb::object();
    {
        nb::object base = get(previous, ID("base"));
        Written written(base);
        if (write_plain(written, room->end, values)) {
            Py_ssize_t start = room->start + keepFrom, end = room->end + length(values);
            return listed(slice_of(base, start, end), start, end, false);
        }
    }
    nb::handle np = numpy();
    nb::object added = np.attr(ID("asarray"))(values);
    if (!master_core::equal(get(added, ID("ndim")), nb::int_(1))) return nb::object();
    nb::object base = get(previous, ID("base"));
    nb::object type = get(base, ID("dtype"));
    try {
        nb::object joined = np.attr(ID("promote_types"))(type, get(added, ID("dtype")));
        if (!master_core::equal(joined, type)) return nb::object();
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        return nb::object();  // the library's append gives the error
    }
    Py_ssize_t k = length(added), start = room->start + keepFrom, end = room->end;
    if (end + k > length(base)) {
        Py_ssize_t kept = end - start;
        nb::object grown = np.attr(ID("empty"))(capacity_for(kept + k, window), type);
        write_slice(grown, 0, kept, slice_of(base, start, end));
        base = grown;
        start = 0;
        end = kept;
    }
    write_slice(base, end, end + k, added);
    return listed(slice_of(base, start, end + k), start, end + k, false);
}

// The sample numbers 1 to n, as a view of an array of more of them (made
// whole at once, so that nothing is written into it later); `previous`
// itself when it holds just these.
nb::object counted(nb::handle previous, Py_ssize_t n) {
    std::optional<Room> room = claim(previous);
    if (room && room->counting) {
        if (n == room->end) return listed(nb::borrow(previous), 0, n, true);
        nb::object base = get(previous, ID("base"));
        if (n <= length(base)) return listed(slice_of(base, 0, n), 0, n, true);
    }
    nb::object base = numpy().attr(ID("arange"))(1, capacity_for(n, 0) + 1);
    return listed(slice_of(base, 0, n), 0, n, true);
}

// The new data of one axis: the previous data followed by the call's
// values, cut to the window.
nb::object windowed(nb::handle previous, nb::handle values, long window, Py_ssize_t rowsBefore,
                    Py_ssize_t count, Py_ssize_t total) {
    nb::handle np = numpy();
    if (window != 0 && total > window) {
        if (count >= window)
            return with_room(np.attr(ID("asarray"))(slice_of(values, length(values) - window, PY_SSIZE_T_MAX)),
                             window);
        Py_ssize_t keepFrom = std::max<Py_ssize_t>(0, length(previous) - (window - count));
        nb::object grown = extended(previous, values, keepFrom, window);
        if (grown.is_valid()) return grown;
        return with_room(np.attr(ID("append"))(slice_of(previous, keepFrom, PY_SSIZE_T_MAX), values), window);
    }
    if (rowsBefore == 0) return with_room(np.attr(ID("array"))(values), window);
    nb::object grown = extended(previous, values, 0, window);
    if (grown.is_valid()) return grown;
    return with_room(np.attr(ID("append"))(previous, values), window);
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
            y = counted(y, window != 0 && window < total ? window : total);
        } else {
            nb::object v = categorised(self, line, axis_values(self, yAxis, series));
            y = windowed(y, v, window, rowsBefore, count, total);
        }
        Py_ssize_t ny = length(y);
        if (fixed) {
            x = check(PySequence_GetSlice(xAxis.ptr(), 0, ny));
        } else if (xAxis.is_none()) {
            x = counted(x, ny);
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
    forget_refresh_turn(self);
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
