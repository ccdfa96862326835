// PortmastDriver live plots on the GUI side: the plot set-up of a stream
// start, the conversion of plot targets into figures (windows of their own,
// or canvases embedded in Tk or Qt frames), the refresh arming and the
// periodic refresh itself.
//
// All of it runs on the GUI thread (the caller of stream start and stop, and
// the toolkit's timers); the stream timer's thread only fills the queues.
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/driver/base_driver.hpp"
#include "framework/master/streaming/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

constexpr int kRefreshMs = 200;

nb::object module_global(const char *name) { return get(types().module, nb::str(name)); }
nb::object base_attr(nb::handle name) { return get(types().IoddBaseDriver, name); }
bool backend_is(const char *test) { return truthy(base_attr(ID("_plotBackend")).attr(test)()); }

bool is_figure(nb::handle obj) {
    nb::object figure = get_attr_opt(types().module, ID("Figure"));
    return figure.is_valid() && !figure.is_none() && is_instance(obj, figure);
}

bool is_axes(nb::handle obj) { return is_instance(obj, host_class("matplotlib.axes", "Axes")); }

bool is_number(nb::handle obj) { return PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()); }

[[noreturn]] void refuse_frame(const char *kit) {
    nb::object value = get(base_attr(ID("_plotBackend")), ID("value"));
    raise(velkor::toolkin::types().DriverException,
          concat(concat(nb::str(kit), to_str(value)), nb::str("'")));
}

// An object of a GUI toolkit (a widget, a layout, a window) other than a
// figure canvas: it can hold a live plot only as one of the plot frames.
bool toolkit_object(nb::handle obj) {
    if (is_instance(obj, host_class("matplotlib.backend_bases", "FigureCanvasBase"))) return false;
    static const char *const kits[] = {"tkinter", "_tkinter", "PySide6", "PyQt6", "PySide2", "PyQt5", "shiboken6"};
    for (nb::handle cls : get(nb::handle((PyObject *) Py_TYPE(obj.ptr())), ID("__mro__"))) {
        nb::object module = get_attr_opt(cls, ID("__module__"));
        if (!module.is_valid() || !PyUnicode_Check(module.ptr())) continue;
        std::string name = text_bytes(module);
        name = name.substr(0, name.find('.'));
        for (const char *kit : kits)
            if (name == kit) return true;
    }
    return false;
}

nb::object class_text(nb::handle obj) {
    nb::handle cls((PyObject *) Py_TYPE(obj.ptr()));
    return nb::str("{}.{}").attr("format")(get(cls, ID("__module__")), get(cls, ID("__qualname__")));
}

// A GUI object that cannot hold a plot, refused before the stream starts
// with what a frame must be: the stream makes a canvas in a plot frame and
// the program places it (getPlotCanvas).
[[noreturn]] void refuse_target(nb::handle target, nb::handle held = nb::handle()) {
    nb::object what = class_text(target);
    if (held.is_valid()) what = nb::str("{} that holds a {}").attr("format")(what, class_text(held));
    raise(velkor::toolkin::types().DriverException,
          nb::str("Cannot plot on a {}: a live plot goes into a tkinter.Frame, or a QtWidgets.QFrame of PySide6 "
                  "or PyQt6 that is empty or holds the plot's canvas (these classes exactly, not a subclass, "
                  "a window or a layout); the stream makes the canvas in the frame and the program places it "
                  "(getPlotCanvas). A figure canvas, a figure, an axes or a figure number may be given instead.")
              .attr("format")(what));
}

nb::object embedded_figure(nb::handle figKwArgs) {
    nb::dict kwargs = nb::borrow<nb::dict>(host_class("builtins", "dict")(figKwArgs));
    return module_global("Figure")(nb::arg("dpi") = 100, **kwargs);
}

nb::object plot_conv(nb::handle self, nb::handle pl, nb::handle figKwArgs) {
    if (!velkor::host::contains(figKwArgs, nb::str("layout")))
        set_item(figKwArgs, nb::str("layout"), nb::str("constrained"));
    nb::dict kwargs = nb::borrow<nb::dict>(host_class("builtins", "dict")(figKwArgs));
    nb::handle base = types().IoddBaseDriver;
    nb::object frame = nb::none(), target;
    if (pl.is_none()) {
        target = module_global("plt").attr(ID("figure"))(**kwargs);
        target.attr(ID("show"))();
    } else if (is_number(pl)) {
        target = module_global("plt").attr(ID("figure"))(pl, **kwargs);
        target.attr(ID("show"))();
    } else if (truthy(base.attr(ID("isPlotFrame"))(pl))) {
        frame = nb::borrow(pl);
    } else {
        if (toolkit_object(pl)) refuse_target(pl);
        target = nb::borrow(pl);
    }

    nb::object canvases = get(self, ID("_plotCanvas"));
    if (!frame.is_none()) {
        nb::object typeText = to_str(nb::handle((PyObject *) Py_TYPE(frame.ptr())));
        if (truthy(base.attr(ID("_isTkType"))(typeText))) {
            if (!backend_is("isTk")) refuse_frame("Cannot plot on Tk frame. Backend is '");
            nb::object stored = canvases.attr(ID("get"))(frame);
            nb::object children = frame.attr(ID("winfo_children"))();
            if (stored.is_none() && truthy(children))
                for (nb::handle child : children) child.attr(ID("destroy"))();
            target = stored.is_none() ? base_attr(ID("FigureCanvas"))(embedded_figure(figKwArgs),
                                                                      nb::arg("master") = frame)
                                      : stored;
        } else {
            if (!backend_is("isQt")) refuse_frame("Cannot plot on Qt frame. Backend is '");
            nb::object children = frame.attr(ID("children"))();
            if (!truthy(children)) {
                target = base_attr(ID("FigureCanvas"))(embedded_figure(figKwArgs));
                target.attr(ID("setParent"))(frame);
            } else {
                // A frame that holds something holds the plot's canvas first;
                // one that holds a layout or other widgets first cannot.
                target = item(children, 0);
                if (!truthy(base.attr(ID("isPlotCanvas"))(target))) refuse_target(frame, target);
            }
        }
    }

    nb::object figure;
    if (truthy(base.attr(ID("isPlotCanvas"))(target))) {
        figure = get(target, ID("figure"));
        if (backend_is("isTk")) {
            nb::object widget = target.attr(ID("get_tk_widget"))();
            frame = get(widget, ID("master"));
            if (velkor::host::contains(canvases, frame)) canvases.attr(ID("pop"))(frame);
            put(self, ID("_plotRoot"), widget.attr(ID("winfo_toplevel"))());
        }
        if (!frame.is_none() && is_instance(target, base_attr(ID("FigureCanvas"))) &&
            !velkor::host::contains(canvases, frame))
            set_item(canvases, frame, target);
    } else {
        figure = target;
    }
    if (is_figure(figure)) figure.attr(ID("clear"))();
    return figure;
}

// ---- the refresh
//
// The refresh holds `_plotMutex` only to take the newest data of every line
// off its queue, in steps of the host's containers that run no Python code
// (so no signal handler runs there either); putting the data on the lines,
// rescaling, the redraw and the toolkit's event processing follow with the
// mutex released.  The event processing runs the program's due callbacks (a
// Stop button, a timer of its own), which may stop the stream, disconnect
// the master or close its driver: none of them meets a lock its thread holds.
//
// The feed builds a line's new data on the newest data it gave the line: a
// queue that the refresh empties gets the data taken back, marked as shown
// (a third element), so that the feed finds it there while the refresh has
// not yet put it on the line; a shown entry is not taken again.

// What one refresh shows: the lines with new data (line, x, y, categories
// or None), and the line visited last.
struct Taken {
    nb::list lines;
    nb::object last;
};

Taken take_newest(nb::handle self) {
    Taken taken;
    nb::object queues = get(self, ID("_plotQueues"));
    nb::object categories = get(self, ID("_plotCategories"));
    velkor::toolkin::for_items(queues, [&](nb::handle line, nb::handle queue) {
        taken.last = nb::borrow(line);
        if (length(queue) == 0 || length(item(queue, -1)) > 2) return;
        nb::object data = queue.attr(ID("pop"))();
        nb::object x = item(data, 0), y = item(data, 1);
        if (length(queue) == 0) {
            nb::list shown;
            shown.append(x);
            shown.append(y);
            shown.append(nb::bool_(true));
            queue.attr(ID("append"))(shown);
        }
        // the line's categories as they are now: the feed adds to the list
        nb::object cats = categories.attr(ID("get"))(line);
        // (a list of the host's own: its size is the one the labels get)
        nb::object copy = nb::none();
        if (PyList_Check(cats.ptr())) {
            copy = check(PySequence_List(cats.ptr()));
            if (PyList_GET_SIZE(copy.ptr()) == 0) copy = nb::none();
        }
        taken.lines.append(nb::make_tuple(line, x, y, copy));
    });
    return taken;
}

// A refresh whose events processing runs inside another's (the program's
// own loop runs both): it only asks for its draw, which the outer one's
// processing draws, so that refreshes never nest one in another.  Read and
// written under the GIL, on the GUI thread.
bool flushingEvents = false;

struct Flushing {
    Flushing() { flushingEvents = true; }
    ~Flushing() { flushingEvents = false; }
    Flushing(const Flushing &) = delete;
    Flushing &operator=(const Flushing &) = delete;
};

void show_taken(const Taken &taken, RefreshDraw road) {
    for (nb::handle entry : taken.lines) {
        nb::object line = item(entry, 0), cats = item(entry, 3);
        line.attr(ID("set_data"))(item(entry, 1), item(entry, 2));
        nb::object axes = get(line, ID("axes"));
        if (!cats.is_none()) {
            axes.attr(ID("set_yticks"))(host_class("builtins", "range")(PyList_GET_SIZE(cats.ptr())));
            axes.attr(ID("set_yticklabels"))(cats);
        }
        axes.attr(ID("relim"))();
        axes.attr(ID("autoscale_view"))();
    }
    if (!taken.last.is_valid()) return;
    try {
        nb::object canvas = get(get(taken.last, ID("figure")), ID("canvas"));
        if (road == RefreshDraw::now) {
            canvas.attr(ID("draw"))();
        } else {
            canvas.attr(ID("draw_idle"))();
            if (!flushingEvents && !truthy(module_global("IS_DARWIN"))) {
                Flushing flushing;
                canvas.attr(ID("flush_events"))();
            }
        }
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        log(frontend_logger(), LogOp::warning, "Failed to update plot drawing: %s", err.value());
    }
}

// `armed` is the refresh timer this refresh was called by: a Tk refresh
// schedules the next one only while that timer is still the master's (a
// stop or a new start from a callback inside this refresh replaced it).
void rearm_or_stop(nb::handle self, nb::handle armed) {
    if (!truthy(get(self, ID("_pdTimer")))) {
        self.attr(ID("_stopPlotUpdateTimer"))();
        return;
    }
    nb::object timer = get(self, ID("_plotUpdateTimer"));
    if (PyList_Check(timer.ptr()) && timer.ptr() == armed.ptr()) {
        nb::object id = item(timer, 0).attr(ID("after"))(kRefreshMs, get(self, ID("_updatePlots")));
        set_index(timer, 1, id);
    }
}

void update_plots(nb::handle self, nb::args) {
    if (truthy(get(self, ID("_plotCbAct")))) return;
    put(self, ID("_plotCbAct"), Py_True);
    nb::object armed = get(self, ID("_plotUpdateTimer"));
    nb::object pending;
    try {
        RefreshDraw road = plot_refresh_draw(self);
        // (a refresh that ends itself draws what is queued)
        if (road == RefreshDraw::later && !truthy(get(self, ID("_pdTimer")))) road = RefreshDraw::now;
        if (road != RefreshDraw::later) {
            Taken taken;
            {
                master_core::HeldLock held(get(self, ID("_plotMutex")));
                if (truthy(get(self, ID("_plotDataAvail")))) taken = take_newest(self);
            }
            show_taken(taken, road);
        }
    } catch (nb::python_error &err) {
        pending = nb::borrow(err.value());
    }
    try {
        rearm_or_stop(self, armed);
    } catch (nb::python_error &err) {
        put(self, ID("_plotCbAct"), Py_False);
        if (pending.is_valid()) raise_object(pending);
        throw;
    }
    put(self, ID("_plotCbAct"), Py_False);
    if (pending.is_valid()) raise_object(pending);
}

// ---- the set-up

nb::object shortened_title(nb::handle title) {
    if (length(title) < 58) return nb::borrow(title);
    Py_ssize_t n = length(title);
    nb::object tail = check(PySequence_GetSlice(title.ptr(), n - 20, n));
    // Cut the tail after its first blank, else after its first "_"; one at
    // the tail's very start counts as none.
    for (const char *sep : {" ", "_"}) {
        Py_ssize_t at = velkor::host::find_index(tail, nb::str(sep));
        if (at > 0) {
            tail = check(PySequence_GetSlice(tail.ptr(), at + 1, length(tail)));
            break;
        }
    }
    nb::object head = check(PySequence_GetSlice(title.ptr(), 0, 54 - length(tail)));
    nb::object dots = PyUnicode_Check(title.ptr()) ? nb::object(nb::str("...")) : nb::object(nb::make_tuple("..."));
    if (PyList_Check(title.ptr())) dots = nb::list(dots);
    return concat(concat(head, dots), tail);
}

// Step A: the accepted configurations as a list of entries.
nb::object normalised(nb::handle self, nb::handle plotArg) {
    nb::object mpl = get_attr_opt(types().module, ID("matplotlib"));
    if (!mpl.is_valid() || mpl.is_none())
        raise(velkor::toolkin::types().LinquoException,
              "Please install `matplotlib` library to use the plot functionality");
    nb::handle base = types().IoddBaseDriver;
    nb::object plot = nb::borrow(plotArg);
    if (plot.ptr() == Py_True) plot = nb::str("value");
    if (PyUnicode_Check(plot.ptr())) {
        plot = nb::make_tuple(nb::none(), "index", plot);
    } else if (truthy(base.attr(ID("isPlotFrame"))(plot)) || truthy(base.attr(ID("isPlotCanvas"))(plot)) ||
               is_figure(plot) || is_number(plot)) {
        plot = nb::make_tuple(plot, "index", "value");
    } else if (toolkit_object(plot)) {
        refuse_target(plot);
    }
    if (!velkor::toolkin::is_list(item(plot, 0))) {
        bool texts = true;
        for (nb::handle e : plot) texts = texts && PyUnicode_Check(e.ptr());
        nb::list wrapped;
        wrapped.append(texts ? nb::object(nb::make_tuple(nb::none(), "index", plot)) : plot);
        plot = wrapped;
    }
    if (PyTuple_Check(plot.ptr())) plot = nb::list(plot);
    return plot;
}

// Step B: a frame chooses its toolkit, else the first toolkit available.
void choose_backend(nb::handle plot) {
    nb::handle base = types().IoddBaseDriver;
    nb::object auto_ = get(types().PlotBackendEnum, ID("AUTO"));
    if (!master_core::equal(base_attr(ID("_plotBackend")), auto_)) return;
    nb::object choice = auto_;
    for (nb::handle entry : plot) {
        nb::object target = item(entry, 0);
        if (truthy(base.attr(ID("isPlotFrame"))(target))) {
            choice = target;
            break;
        }
    }
    base.attr(ID("setPlotBackend"))(choice, true);
}

// Step C: one record entry becomes one subplot per field.
nb::object split_record(nb::handle self, nb::handle plot, nb::handle iodd, nb::handle maxPlotRows,
                        nb::handle figKwArgs) {
    if (length(plot) != 1) return nb::borrow(plot);
    nb::object entry = item(plot, 0);
    nb::object target = item(entry, 0), yspec = item(entry, 2);
    bool ylist = velkor::toolkin::is_list(yspec);
    if (!(master_core::equal(yspec, nb::str("value")) || ylist) || !truthy(iodd)) return nb::borrow(plot);
    nb::object info = iodd.attr(ID("getProcessDataInfo"))(".in");
    if (!PyDict_Check(info.ptr()) || !master_core::equal(info.attr(ID("get"))("type"), nb::str("RecordT")))
        return nb::borrow(plot);
    nb::object fig = self.attr(ID("_plotConv"))(target, figKwArgs);
    nb::list names;
    if (ylist) {
        for (nb::handle n : yspec) names.append(n);
    } else {
        nb::object fields = iodd.attr(ID("getProcessDataFields"))(nb::none(), ".in");
        for (nb::handle f : fields.attr(ID("values"))()) names.append(f[nb::str("name")]);
    }
    Py_ssize_t n = nb::len(names);
    Py_ssize_t cols = 1, rows = n;
    if (truthy(maxPlotRows)) {
        // counts as the host's int() makes them: NaN and infinities (a
        // maximum of 0 rows) refused, never some other number of columns
        auto count = [](double v) { return Py_ssize_t(as_int64(int_from_double(std::ceil(v)))); };
        double per = nb::cast<double>(nb::float_(maxPlotRows));
        cols = count(n / per);
        rows = count((double) n / (double) cols);
    }
    nb::object rest = check(PySequence_GetSlice(entry.ptr(), 3, PY_SSIZE_T_MAX));
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle name : names) {
        nb::object axes = is_axes(fig) ? fig : fig.attr(ID("add_subplot"))(rows, cols, i + 1);
        nb::list e;
        e.append(axes);
        e.append(item(entry, 1));
        e.append(name);
        for (nb::handle r : rest) e.append(r);
        out.append(e);
        ++i;
    }
    return out;
}

// Step D: one empty line per entry, with its title, x label and formatter,
// and its queue.
void draw_lines(nb::handle self, nb::handle plot, nb::handle figKwArgs) {
    nb::object queues = get(self, ID("_plotQueues"));
    nb::handle deque = host_class("collections", "deque");
    Py_ssize_t n = length(plot);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object entry = item(plot, i);
        if (PyTuple_Check(entry.ptr())) {
            entry = nb::list(entry);
            set_index(plot, i, entry);
        }
        nb::object target = self.attr(ID("_plotConv"))(item(entry, 0), figKwArgs);
        if (is_figure(target)) {
            if (length(get(target, ID("axes"))) == 0) target.attr(ID("add_subplot"))();
            target = item(get(target, ID("axes")), 0);
            if (item(entry, 1).is_none() && length(entry) >= 4) target.attr(ID("set_xlim"))(1, item(entry, 3));
        }
        if (is_axes(target)) {
            nb::object nan = nb::float_(NAN);
            nb::object line = item(target.attr(ID("plot"))(nb::make_tuple(nan), nb::make_tuple(nan), ".-"), 0);
            set_index(entry, 0, line);
            nb::object yspec = item(entry, 2), xspec = item(entry, 1);
            if (!truthy(target.attr(ID("get_title"))()) && !master_core::equal(yspec, nb::str("value")))
                target.attr(ID("set_title"))(to_str(shortened_title(yspec)), nb::arg("fontsize") = 10,
                                             nb::arg("fontweight") = "bold");
            if (PyUnicode_Check(xspec.ptr())) {
                if (!truthy(target.attr(ID("get_xlabel"))())) target.attr(ID("set_xlabel"))(xspec);
                const char *fmt = master_core::equal(xspec, nb::str("time"))      ? "_timeFormat"
                                  : master_core::equal(xspec, nb::str("minutes")) ? "_minutesFormat"
                                                                                 : nullptr;
                if (fmt)
                    get(target, ID("xaxis")).attr(ID("set_major_formatter"))(
                        module_global("FuncFormatter")(get(self, nb::str(fmt))));
            }
        }
        set_item(queues, item(entry, 0), deque());
    }
}

}  // namespace

nb::object setup_plots(nb::handle self, nb::handle plotArg, nb::handle iodd, nb::handle matlabFieldNaming,
                       nb::handle maxPlotRows, nb::handle figKwArgs) {
    nb::object plot = normalised(self, plotArg);
    choose_backend(plot);
    plot = split_record(self, plot, iodd, maxPlotRows, figKwArgs);
    draw_lines(self, plot, figKwArgs);
    if (truthy(matlabFieldNaming)) {
        nb::object convert = get(types().Toolkin, ID("_convertMatlabFieldName"));
        for (nb::handle entry : plot)
            set_index(entry, 2, convert(item(entry, 2)));
    }
    return plot;
}

namespace {

// Tcl times its `after` calls by the wall clock: a clock set back keeps
// the pending refresh waiting for as long as it went back.  Where the
// toolkit watches files (Unix, on its own thread), a timer descriptor on the
// monotonic clock looks at the refresh every period: a call still pending
// at the third look (two periods late) is cancelled and the refresh made at
// once, which schedules the next one.  The look ends itself once the
// master's refresh is another one or none; its end waits for the toolkit's
// next idle moment, so no look frees itself while it runs.
struct RefreshLook {
    int fd = -1;
    nb::object seen;  // the pending call found at the last look
    int looks = 0;
    ~RefreshLook() {
        if (fd >= 0) ::close(fd);
    }
};

bool still_pending(nb::handle app, nb::handle call) {
    try {
        app.attr(ID("call"))("after", "info", call);
        return true;
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;  // TclError: fired or cancelled
        return false;
    }
}

void look_after_refresh(nb::handle self, nb::handle timer) {
    nb::object root = item(timer, 0);
    nb::object app = get(root, ID("tk"));
    if (!tk_thread_is_current(app) || !get_attr_opt(app, ID("createfilehandler")).is_valid()) return;
    auto look = std::make_shared<RefreshLook>();
    look->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    constexpr long kPeriodNs = kRefreshMs * 1000000L;
    itimerspec every{{kPeriodNs / 1000000000L, kPeriodNs % 1000000000L},
                     {kPeriodNs / 1000000000L, kPeriodNs % 1000000000L}};
    if (look->fd < 0 || timerfd_settime(look->fd, 0, &every, nullptr) != 0) return;
    int fd = look->fd;
    nb::object master = nb::borrow(self), armed = nb::borrow(timer);
    nb::object unwatch = host_function([app, fd]() { app.attr(ID("deletefilehandler"))(fd); });
    nb::object handler = host_function([look, master, armed, app, root, unwatch](nb::handle, nb::handle) {
        std::uint64_t expired;
        while (::read(look->fd, &expired, sizeof expired) > 0) {
        }
        if (look->looks < 0) return;  // ended, its handler not yet removed
        if (get(master, ID("_plotUpdateTimer")).ptr() != armed.ptr()) {
            look->looks = -1;
            itimerspec off{};
            timerfd_settime(look->fd, 0, &off, nullptr);
            try {
                root.attr(ID("after_idle"))(unwatch);
            } catch (nb::python_error &err) {
                if (!err.matches(PyExc_Exception)) throw;  // an interpreter gone: the look stays, idle
            }
            return;
        }
        nb::object call = item(armed, 1);
        if (call.ptr() != look->seen.ptr()) {
            look->seen = call;
            look->looks = 1;
            return;
        }
        if (++look->looks < 3 || !still_pending(app, call)) return;
        look->looks = 0;
        root.attr(ID("after_cancel"))(call);
        master.attr(ID("_updatePlots"))();
    });
    try {
        app.attr(ID("createfilehandler"))(fd, get_attr(host_module("_tkinter"), ID("READABLE")), handler);
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;  // not watched: the refresh keeps its Tcl timer alone
    }
}

// A Tk refresh is `[root, pending call, binding]`: the binding is the
// root's <Destroy> handler that ends the refresh when the window goes (its
// pending call goes with the window's commands); None once the window went.
void arm_tk_refresh(nb::handle self, nb::handle refresh) {
    self.attr(ID("_stopPlotUpdateTimer"))();
    nb::object root = get(self, ID("_plotRoot"));
    nb::list timer;
    timer.append(root);
    timer.append(root.attr(ID("after"))(kRefreshMs, refresh));
    timer.append(nb::none());
    nb::object master = nb::borrow(self);
    nb::object closed = host_function([master, timer, root](nb::handle event) {
        if (get(event, ID("widget")).ptr() != root.ptr()) return;  // a widget inside it
        if (get(master, ID("_plotUpdateTimer")).ptr() != timer.ptr()) return;
        set_index(timer, 2, nb::none());  // goes with the window; not removed from inside itself
        master.attr(ID("_stopPlotUpdateTimer"))();
    });
    set_index(timer, 2, root.attr(ID("bind"))("<Destroy>", closed, "+"));
    put(self, ID("_plotUpdateTimer"), timer);
    bump_counter(ID("_numPlotApps"), 1);
    look_after_refresh(self, timer);
}

// A Qt refresh ends with the plot's canvas when that is a Qt widget: the
// canvas's end stops it (on the GUI thread, where Qt ends its objects).
void arm_qt_refresh(nb::handle self, nb::handle refresh) {
    self.attr(ID("_stopPlotUpdateTimer"))();  // one a stop on another thread left to end itself
    nb::object qtcore = base_attr(ID("QtCore"));
    nb::object timer = get(qtcore, ID("QTimer"))();
    timer.attr(ID("setInterval"))(kRefreshMs);
    get(timer, ID("timeout")).attr(ID("connect"))(refresh);
    nb::object canvas = get(get(item(item(get(self, ID("_pdPlot")), 0), 0), ID("figure")), ID("canvas"));
    if (is_instance(canvas, get(qtcore, ID("QObject")))) {
        nb::handle weakref = host_class("weakref", "ref");
        nb::object master = weakref(self), armed = weakref(timer);
        get(canvas, ID("destroyed")).attr(ID("connect"))(host_function([master, armed](nb::args) {
            nb::object m = master(), t = armed();
            if (m.is_none() || t.is_none() || get(m, ID("_plotUpdateTimer")).ptr() != t.ptr()) return;
            m.attr(ID("_stopPlotUpdateTimer"))();
        }));
    }
    timer.attr(ID("start"))();
    put(self, ID("_plotUpdateTimer"), timer);
    bump_counter(ID("_numPlotApps"), 1);
}

}  // namespace

void arm_plot_refresh(nb::handle self) {
    for (nb::handle entry : get(self, ID("_pdPlot")))
        watch_plot_draws(get(get(item(entry, 0), ID("figure")), ID("canvas")));
    put(self, ID("_plotCbAct"), Py_False);
    nb::object refresh = get(self, ID("_updatePlots"));
    if (truthy(get(self, ID("_plotCanvas")))) {
        if (backend_is("isTk"))
            arm_tk_refresh(self, refresh);
        else if (backend_is("isQt"))
            arm_qt_refresh(self, refresh);
        return;
    }
    nb::object line = item(item(get(self, ID("_pdPlot")), 0), 0);
    put(self, ID("_plotUpdateTimer"),
        module_global("FuncAnimation")(get(line, ID("figure")), refresh, nb::arg("interval") = kRefreshMs,
                                       nb::arg("cache_frame_data") = false));
}

void fill_plot_setup(ClassBuilderRef c) {
    c.def("_plotConv", &plot_conv, nb::arg("pl"), nb::arg("figKwArgs"));
    c.def("_updatePlots", &update_plots, nb::arg("args"));
}

}  // namespace velkor::framework::streaming
