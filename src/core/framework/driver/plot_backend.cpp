// The process-wide plot backend of IoddBaseDriver: which GUI toolkit live
// plots are drawn in (Tk, PySide6 or PyQt6, loaded on demand), the queries
// for plot frames and canvases, and the wait that keeps open plots
// responsive.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/fork_child.hpp"
#include "transport/interrupt.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

nb::object cls_attr(nb::handle name) { return get_attr(base_class(), name); }

using velkor::host::equal;

bool positive(nb::handle value) {
    return velkor::host::compare(value, nb::int_(0), Py_GT);
}

bool type_text_has(nb::handle btype, const char *name) {
    return velkor::host::contains(btype, nb::str(name));
}

nb::object type_text(nb::handle obj) { return to_str(nb::handle((PyObject *) Py_TYPE(obj.ptr()))); }

nb::object member(const char *name) { return nb::getattr(types().PlotBackendEnum, name); }

[[noreturn]] void fail(nb::handle text) { raise(velkor::toolkin::types().LinquoException, text); }

nb::object text(const char *s) { return nb::str(s); }

// secs × 1000, truncated to whole milliseconds.
nb::object millis(nb::handle secs) {
    PyObject *p = PyNumber_Multiply(secs.ptr(), nb::int_(1000).ptr());
    if (!p) throw nb::python_error();
    nb::object product = nb::steal(p);
    PyObject *r = PyNumber_Long(product.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void plain_sleep(nb::handle secs) { nb::getattr(host_module("time"), "sleep")(secs); }

// The fork generation of the process that loaded the toolkit of the plot
// backend (read and written under the GIL).
unsigned toolkit_generation = 0;

// What the loading attempts of one selection have obtained so far.
struct Selection {
    nb::object chosen;
    bool automatic = false;
    nb::object toolkit = nb::none(), canvas = nb::none(), qtcore = nb::none();
    nb::object error = nb::none();
};

// The loading attempts in their order: Tk, then the two Qt bindings.
struct Kit {
    const char *member;
    const char *toolkit;  // the Tk module, loaded whole
    const char *binding;  // the Qt binding whose QtCore is loaded
    const char *canvasModule, *canvasName, *libraryBackend, *libraryName;
};
constexpr Kit kKits[] = {
    {"TK", "tkinter", nullptr, "matplotlib.backends.backend_tkagg", "FigureCanvasTkAgg", "TkAgg", "Tk"},
    {"PySide6", nullptr, "PySide6", "matplotlib.backends.backend_qtagg", "FigureCanvasQTAgg", "QtAgg",
     "PySide6"},
    {"QT6", nullptr, "PyQt6", "matplotlib.backends.backend_qtagg", "FigureCanvasQTAgg", "QtAgg", "Qt6"},
};

// One attempt: its steps run in order, and a host import error ends it with
// what the earlier steps obtained kept.
void attempt(Selection &s, const Kit &kit) {
    try {
        if (kit.toolkit)
            s.toolkit = nb::module_::import_(kit.toolkit);
        else
            s.qtcore = import_from(kit.binding, "QtCore");
        s.canvas = import_from(kit.canvasModule, kit.canvasName);
        nb::getattr(types().module, "matplotlib")
            .attr(ID("use"))(kit.libraryBackend, nb::arg("force") = true);
        s.chosen = member(kit.member);
        s.automatic = false;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        s.error = to_str(e.value());
    }
}

[[noreturn]] void missing_library(const Selection &s, const Kit &kit) {
    nb::object msg = nb::str("Please install `{}` library to use the plot backend {}:\n{}")
                         .format(kit.libraryName, s.chosen.attr(ID("value")), s.error);
    if (kit.toolkit) msg = concat(msg, text("\n For Linux install python3-tk package or similar."));
    fail(msg);
}

// Step 1: the member a backend argument names.
nb::object resolve(nb::handle backend, bool init) {
    nb::handle enum_cls = types().PlotBackendEnum;
    if (PyUnicode_Check(backend.ptr()) || !init) {
        nb::object wanted = backend.attr(ID("lower"))();
        for (nb::handle m : enum_cls)
            if (equal(get_attr(m, ID("name")).attr(ID("lower"))(), wanted)) return nb::borrow(m);
        fail(concat(text("Invalid plot backend: "), backend));
    }
    if (is_instance(backend, enum_cls)) return nb::borrow(backend);
    nb::object t = type_text(backend);
    if (is_tk_type(t)) return member("TK");
    if (is_pyside6_type(t)) return member("PySide6");
    if (is_qt6_type(t)) return member("QT6");
    fail(concat(text("Invalid plot frame: "), t));
}

// ---- the waits of sleep that serve a GUI toolkit
//
// Only the toolkit's own thread processes its events: on any other thread
// (a worker stopping a stream) the wait is plain.  A GUI wait ends at its
// time whatever becomes of the windows meanwhile: nothing that a window
// owns (its Tcl commands, its event loop) is what ends it.

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How often a GUI wait looks for a signal whose handler has not run yet:
// one that another thread took, or that came while this one was inside the
// toolkit (whose own waits go on after a signal).
constexpr double kSignalLook = 0.02;

// The rest of a wait, waited plainly in turns of kSignalLook, each followed
// by the look for signals: a signal that another thread took wakes no sleep
// of this one.
void rest_until(double deadline) {
    for (double left = deadline - now(); left > 0; left = deadline - now()) {
        plain_sleep(nb::float_(std::min(left, kSignalLook)));
        velkor::transport::check_interrupt();
    }
}

// The longest round of events lately (in the current or the previous period
// of kRedrawMemory) that drew a plot: what a redraw of the largest plot
// takes.  A GUI wait starts a round (which may run a refresh or a posted
// redraw) only while that much time is left, its first round aside, so that
// each wait keeps the plots drawing: a redraw that begins just before a
// wait's end would end it late by the whole redraw, on a loaded machine a
// large figure's third of a second.  With no plot drawing lately, or no
// stream plotting when the wait begins, the waits run their rounds to their
// end.  A round that ran a wait of its own (a
// callback's sleep) is no measure.  A wait holds its rounds back for at
// most kLongestHeldBack (a refresh period and a little): the program's
// timers and a refresh that ends itself (its stream stopped on another
// thread) still run in every wait longer than that, also after a stall of
// the machine that made one round last seconds; a redraw longer than it
// ends a wait late by the excess only.  Read and written under the GIL.
constexpr double kRedrawMemory = 1.0;
constexpr double kLongestHeldBack = 0.25;

struct LongRedraws {
    double periodStart = 0, current = 0, previous = 0;
    unsigned waits = 0;       // GUI waits begun
    unsigned long draws = 0;  // plot draws (watch_plot_draws)
    nb::object watched;       // the canvases watched (a weak set)
    nb::object note;          // their draw events' callback
    // The idle draws held back (IdleDraws), oldest first; a canvas leaves
    // the list when it draws.
    std::vector<nb::object> held;
    unsigned holders = 0;       // GUI waits holding them, nested
    bool refreshAsked = false;  // a refresh's draw allowed, not yet drawn
    std::vector<nb::object> refreshDrawn;  // canvases their refresh drew this round

    void drew(nb::handle canvas) {
        ++draws;
        std::erase_if(held, [&](const nb::object &c) { return c.ptr() == canvas.ptr(); });
        if (refreshAsked) refreshDrawn.push_back(nb::borrow(canvas));
        refreshAsked = false;
    }

    struct Round {
        double began;
        unsigned waitsBefore;
        unsigned long drawsBefore;
    };
    Round round() const { return {now(), waits, draws}; }
    void ran(const Round &r) {
        double ended = now();
        roll(ended);
        if (draws != r.drawsBefore && waits == r.waitsBefore) current = std::max(current, ended - r.began);
    }
    void roll(double t) {
        if (t - periodStart < kRedrawMemory) return;
        previous = t - periodStart < 2 * kRedrawMemory ? current : 0;
        current = 0;
        periodStart = t;
    }
    // Whether a round begun now could carry a redraw past the deadline.
    bool may_outlast(double deadline) {
        double t = now();
        roll(t);
        return deadline - t <= std::min(std::max(current, previous), kLongestHeldBack);
    }
};

LongRedraws &long_redraws() {
    static LongRedraws *redraws = new LongRedraws();  // never freed: held past the interpreter's end
    return *redraws;
}

// The plotting library's idle draws of the plots' canvases (its
// `draw_idle`: a resize, a window's first show, an animation's draw after
// each of its refreshes) run outside the refreshes: Tk runs every pending
// idle call in one round, Qt every posted call in its round, so beside many
// plots one round drew them all, long past the wait's time and after a
// Ctrl-C.  A GUI wait holds them back: before each round every pending idle
// draw of a watched canvas is taken off the toolkit's queue, and one of
// them, the oldest, is asked again for a round in which a refresh could
// begin its draw (draw_may_begin).  One asked in the round in which the
// canvas's refresh drew it (an animation's draw after the refresh) is
// dropped: the refresh has drawn, and draws again within its period.  The
// rest are asked again when the outermost wait ends, for the program's loop
// or the next wait.  Read and written under the GIL, on the toolkit's thread.
class IdleDraws {
public:
    IdleDraws() { ++long_redraws().holders; }
    ~IdleDraws() {
        LongRedraws &r = long_redraws();
        if (--r.holders > 0) return;
        std::vector<nb::object> held = std::exchange(r.held, {});
        for (const nb::object &canvas : held) {
            try {
                canvas.attr(ID("draw_idle"))();
            } catch (nb::python_error &) {
                // a canvas gone with its window: nothing to draw
            }
        }
    }
    IdleDraws(const IdleDraws &) = delete;
    IdleDraws &operator=(const IdleDraws &) = delete;

    // Before a round: the pending idle draws off the queue.
    void hold() {
        LongRedraws &r = long_redraws();
        r.refreshAsked = false;
        if (!r.watched.is_valid() || length(r.watched) == 0) {
            r.refreshDrawn.clear();
            return;
        }
        nb::object canvases = check(PySequence_List(r.watched.ptr()));
        std::vector<nb::object> drawn = std::exchange(r.refreshDrawn, {});
        for (nb::handle canvas : canvases) {
            if (!take_back(canvas)) continue;
            auto same = [&](const nb::object &c) { return c.ptr() == canvas.ptr(); };
            if (std::any_of(drawn.begin(), drawn.end(), same) || std::any_of(r.held.begin(), r.held.end(), same))
                continue;
            r.held.push_back(nb::borrow(canvas));
        }
    }

    // The oldest held idle draw asked again, for this round to run; one
    // whose toolkit is gone meanwhile (its application destroyed) is
    // forgotten: nothing is left to draw it.
    void let_one() {
        LongRedraws &r = long_redraws();
        if (r.held.empty()) return;
        try {
            r.held.front().attr(ID("draw_idle"))();
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_Exception)) throw;
            r.held.erase(r.held.begin());
        }
    }

private:
    // Whether `canvas` had an idle draw pending, now taken off the queue:
    // Tk's canvas keeps its idle call's id until that call has drawn (a
    // call no longer queued is drawing now, and a wait inside its draw
    // leaves it be), Qt's a mark that its posted call finds and clears
    // before it draws.
    static bool take_back(nb::handle canvas) {
        nb::object id = get_attr_opt(canvas, ID("_idle_draw_id"));
        if (id.is_valid()) {
            if (!truthy(id)) return false;
            nb::object widget = canvas.attr(ID("get_tk_widget"))();
            try {
                get_attr(widget, ID("tk")).attr(ID("call"))("after", "info", id);
            } catch (nb::python_error &err) {
                if (!err.matches(PyExc_Exception)) throw;
                return false;  // TclError: no longer queued
            }
            // the id goes first: a Ctrl-C's handler run between the two
            // leaves a draw queued (it clears the id itself), never an id
            // with no draw behind it, which would keep every later idle
            // draw of the canvas away
            set_attr(canvas, ID("_idle_draw_id"), nb::none());
            widget.attr(ID("after_cancel"))(id);
            return true;
        }
        nb::object pending = get_attr_opt(canvas, ID("_draw_pending"));
        if (!pending.is_valid() || !truthy(pending)) return false;
        set_attr(canvas, ID("_draw_pending"), Py_False);
        return true;
    }
};

bool is_exception(nb::handle err) { return is_instance(err, PyExc_Exception); }

// The host runs a signal's handler at the next step of Python code of its
// main thread, wherever that is.  Inside a round of toolkit events that is
// code the toolkit calls, also from the middle of its own C++ (PySide reads
// an enum's value through Python code while it converts an argument): the
// error of a handler that raises there is not the callback's error, the
// toolkit's C++ goes on with it unchecked and turns it into a SystemError
// ("bad argument to internal function"), and the interrupt is lost.  So,
// on the main thread, while the toolkit processes events a GUI wait holds
// back every signal the host has a handler for: a stand-in handler notes
// the signal, and between the rounds the host's handlers are put back, the
// noted signals' handlers run there (each signal delivered once, see
// run_handler), where the error of one that
// raises ends the wait.  A handler thus runs late by the round's handling
// at most.  A handler the program sets meanwhile is kept; a wait inside a
// callback of another wait's round leaves the signals held as it found
// them; a child forked inside a round gets the handlers back at once.
//
// Tk has no such code of its own: every callback of its timers, idle calls,
// bindings and commands runs inside tkinter's CallWrapper, whose `try`
// hands the callback's error to the report that the wait takes.  So a
// signal that finds the Tk wait's thread in code that such a `try` of the
// wait's round called runs its handler there, at once: a Ctrl-C cuts a
// redraw short instead of waiting for its end.  Not in the wrapper's own
// code, whose entry and report lie outside its `try` (an error raised
// there would go on to Tcl, which makes it a background error and keeps
// the interrupt from the wait), nor while the wait's report of a
// callback's error runs: there the signal is noted as above.  The error
// of a handler run in a callback is kept, and raised after the round as
// the error of a handler run between the rounds: also when the callback's
// own code caught it.  Only an error that the wrapper reports and the
// wait's report keeps (no Exception, no SystemExit, which the wrapper lets
// through to Tcl) goes on through the callback as well.  Elsewhere in the
// round (a file handler's callback, whose error tkinter keeps for its own
// loop) the signal is noted as above.
//
// Qt's rounds run C++ of the binding's around every callback, so a Qt wait
// runs a handler at once only inside the plotting library's draw of a
// figure (inside_figure_draw): there the error unwinds the draw (the figure
// stays stale and draws again later) to the callback that began it, whose
// error the binding reports to the wait, and the rest of the round begins
// no draw; elsewhere the signal is noted as above.
struct SignalHold {
    nb::object standIn;                                  // notes a signal
    std::vector<std::pair<int, nb::object>> replaced;    // a signal and its handler, while held
    std::vector<int> noted;                              // in the order they came
    std::vector<int> later;  // noted signals whose handlers run at the host's next look
    nb::object wrapper;     // while a Tk wait runs: the code of CallWrapper's call
    nb::object waitFrame;   // the Python frame that called that wait (none: no frame)
    nb::object kept;        // the error of a handler run in a round, raised after it
    unsigned reporting = 0; // reports of a callback's error running (CallbackInterrupts)
    nb::object drawCode;    // while a Qt wait runs: the code of the plotting library's figure draw
};

// Whether `frame` runs in code that the `try` of a wrapped Tk callback of
// the current wait's round called (the frames below the wait's caller are
// not the round's): below the innermost wrapper's frame, not that frame.
bool inside_wrapped_callback(const SignalHold &h, nb::handle frame) {
    if (!h.wrapper.is_valid() || h.reporting || !PyFrame_Check(frame.ptr())) return false;
    nb::object f = nb::borrow(frame);
    while (f.is_valid() && f.ptr() != h.waitFrame.ptr()) {
        nb::object code = nb::steal((PyObject *) PyFrame_GetCode((PyFrameObject *) f.ptr()));
        if (code.ptr() == h.wrapper.ptr()) return f.ptr() != frame.ptr();
        PyFrameObject *back = PyFrame_GetBack((PyFrameObject *) f.ptr());
        f = back ? nb::steal((PyObject *) back) : nb::object();
    }
    return false;
}

// Whether `frame` runs inside the plotting library's draw of a figure that
// the current Qt wait's round called (its artists onto the image buffer:
// Python code and the renderer's C++, no code of the toolkit's), below the
// wait's caller.  An error raised there unwinds the draw to the callback
// that began it (a plot's refresh, an idle draw), whose error the binding
// reports to the wait.
bool inside_figure_draw(const SignalHold &h, nb::handle frame) {
    if (!h.drawCode.is_valid() || h.reporting || !PyFrame_Check(frame.ptr())) return false;
    nb::object f = nb::borrow(frame);
    while (f.is_valid() && f.ptr() != h.waitFrame.ptr()) {
        nb::object code = nb::steal((PyObject *) PyFrame_GetCode((PyFrameObject *) f.ptr()));
        if (code.ptr() == h.drawCode.ptr()) return true;
        PyFrameObject *back = PyFrame_GetBack((PyFrameObject *) f.ptr());
        f = back ? nb::steal((PyObject *) back) : nb::object();
    }
    return false;
}

// The code of the plotting library's figure draw (under its decorators),
// where that library is loaded; none otherwise.
nb::object figure_draw_code() {
    nb::object modules = get_attr(host_module("sys"), ID("modules"));
    nb::object figure = modules.attr(ID("get"))("matplotlib.figure");
    if (figure.is_none()) return nb::object();
    nb::object draw = get_attr_opt(get_attr(figure, ID("Figure")), ID("draw"));
    if (!draw.is_valid()) return nb::object();
    draw = host_module("inspect").attr(ID("unwrap"))(draw);
    nb::object code = get_attr_opt(draw, ID("__code__"));
    return code.is_valid() ? code : nb::object();
}

SignalHold &signal_hold() {
    static SignalHold *hold = [] {
        auto *h = new SignalHold();  // never freed: held past the interpreter's end
        h->standIn = host_function(
            [h](nb::handle signum, nb::handle frame) {
                int s = nb::cast<int>(signum);
                if (inside_wrapped_callback(*h, frame) || inside_figure_draw(*h, frame))
                    for (const auto &[held, handler] : h->replaced)
                        if (held == s) {
                            nb::object run = handler;
                            try {
                                run(signum, frame);
                            } catch (nb::python_error &err) {
                                if (!h->kept.is_valid()) h->kept = nb::borrow(err.value());
                                if (!err.matches(PyExc_Exception) && !err.matches(PyExc_SystemExit)) throw;
                            }
                            return;
                        }
                h->noted.push_back(s);
            },
            nb::name("_heldSignal"));
        return h;
    }();
    return *hold;
}

// A noted signal's handler, run as the host runs it at its look for
// signals: the handler the signal has now, with the signal's number and the
// running frame.  The signal is not raised anew for the host: its C handler
// wrote the number to the wake-up descriptor (`signal.set_wakeup_fd`, an
// asyncio loop's) when the signal came, and a second raise would write it
// again, a second delivery of one signal.
void run_handler(int s) {
    nb::object handler = host_module("signal").attr(ID("getsignal"))(s);
    if (!PyCallable_Check(handler.ptr())) return;
    PyFrameObject *frame = PyEval_GetFrame();
    handler(s, frame ? nb::handle((PyObject *) frame) : nb::none());
}

// The host runs the handlers of signals that came together one after
// another and leaves those after one that raised for its next look.  So do
// the waits: the rest run as a pending call of the host's.
int run_pending_handlers(void *) {
    SignalHold &h = signal_hold();
    std::vector<int> later;
    later.swap(h.later);
    for (auto it = later.begin(); it != later.end(); ++it) {
        try {
            run_handler(*it);
        } catch (nb::python_error &err) {
            h.later.insert(h.later.begin(), it + 1, later.end());
            if (!h.later.empty() && Py_AddPendingCall(run_pending_handlers, nullptr) != 0)
                for (int s : std::exchange(h.later, {})) PyErr_SetInterruptEx(s);
            err.restore();
            return -1;
        } catch (std::exception &err) {
            PyErr_SetString(PyExc_RuntimeError, err.what());
            return -1;
        }
    }
    return 0;
}

void run_later(SignalHold &h, std::vector<int>::const_iterator from, std::vector<int>::const_iterator to) {
    if (from == to) return;
    bool scheduled = !h.later.empty();
    h.later.insert(h.later.end(), from, to);
    // (a host whose queue of pending calls is full gets them raised anew)
    if (!scheduled && Py_AddPendingCall(run_pending_handlers, nullptr) != 0)
        for (int s : std::exchange(h.later, {})) PyErr_SetInterruptEx(s);
}

// The host's handlers back, each where the stand-in still holds its place.
void put_back_handlers(SignalHold &h, nb::handle getsignal, nb::handle setsignal) {
    while (!h.replaced.empty()) {
        auto [s, handler] = std::move(h.replaced.back());
        h.replaced.pop_back();
        if (getsignal(s).ptr() == h.standIn.ptr()) setsignal(s, handler);
    }
}

bool on_main_thread() {
    nb::object main = host_module("threading").attr(ID("main_thread"))();
    return nb::cast<unsigned long>(get_attr(main, ID("ident"))) == PyThread_get_thread_ident();
}

class HeldSignals {
public:
    // `tkWrapper`: tkinter's CallWrapper, for a Tk wait.  `cutDraws`: a Qt
    // wait, where a signal that finds a figure's draw of the round runs its
    // handler there (inside_figure_draw), as a Tk wait's does in a callback.
    explicit HeldSignals(nb::handle tkWrapper = nb::handle(), bool cutDraws = false) : main_(on_main_thread()) {
        if (!main_) return;
        SignalHold &h = signal_hold();
        outerHeld_ = !h.replaced.empty();
        nb::object wrapper, drawCode, waitFrame = nb::none();
        if (tkWrapper.is_valid()) wrapper = get_attr(get_attr(tkWrapper, ID("__call__")), ID("__code__"));
        if (cutDraws) drawCode = figure_draw_code();
        if (wrapper.is_valid() || drawCode.is_valid())
            if (PyFrameObject *caller = PyEval_GetFrame()) waitFrame = nb::borrow((PyObject *) caller);
        nb::handle sig = host_module("signal");
        getsignal_ = sig.attr(ID("getsignal"));
        setsignal_ = sig.attr(ID("signal"));
        int n = nb::cast<int>(get_attr(sig, ID("NSIG")));
        for (int s = 1; s < n; ++s)
            if (PyCallable_Check(getsignal_(s).ptr())) signals_.push_back(s);
        try {
            hold();
        } catch (nb::python_error &) {
            release();
            throw;
        }
        outerWrapper_ = std::exchange(h.wrapper, std::move(wrapper));
        outerFrame_ = std::exchange(h.waitFrame, std::move(waitFrame));
        outerDrawCode_ = std::exchange(h.drawCode, std::move(drawCode));
    }

    ~HeldSignals() {
        if (!main_ || finished_) return;
        restore_outer();
        try {
            release();
        } catch (nb::python_error &) {
            // what could not be put back stays: the wait's own error goes on
        }
    }

    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    // Before a round: the host's handlers give way to the stand-in.  Where
    // a signal came since the last look, its handler runs here (the host
    // looks before it changes a handler), and its error ends the wait.
    void hold() {
        if (!main_) return;
        SignalHold &h = signal_hold();
        for (int s : signals_) {
            nb::object now = getsignal_(s);
            if (now.ptr() == h.standIn.ptr() || !PyCallable_Check(now.ptr())) continue;
            setsignal_(s, h.standIn);
            h.replaced.emplace_back(s, std::move(now));
        }
    }

    // After a round: the host's handlers back (one the program set
    // meanwhile kept), and the handlers of what came meanwhile run; the
    // error of one that raises (or of a handler run inside a callback of
    // the round) ends the wait.
    void release() {
        if (!main_) return;
        SignalHold &h = signal_hold();
        put_back_handlers(h, getsignal_, setsignal_);
        std::vector<int> noted;
        noted.swap(h.noted);
        if (h.kept.is_valid()) {
            run_later(h, noted.begin(), noted.end());
            raise_object(std::exchange(h.kept, nb::object()));
        }
        for (auto it = noted.begin(); it != noted.end(); ++it) {
            try {
                run_handler(*it);
            } catch (nb::python_error &) {
                run_later(h, it + 1, noted.end());
                throw;
            }
        }
    }

    // The wait's end: the signals left as the wait found them.
    void finish() {
        if (!main_) return;
        finished_ = true;
        restore_outer();
        if (outerHeld_) hold();
        else release();
    }

private:
    void restore_outer() {
        SignalHold &h = signal_hold();
        h.wrapper = std::move(outerWrapper_);
        h.waitFrame = std::move(outerFrame_);
        h.drawCode = std::move(outerDrawCode_);
    }

    bool main_, outerHeld_ = false, finished_ = false;
    nb::object outerWrapper_, outerFrame_, outerDrawCode_;  // those of a wait around this one
    nb::object getsignal_, setsignal_;
    std::vector<int> signals_;  // those with a handler of the host's when the wait began
};

// While a Tk wait's report of a callback's error runs (SignalHold).
struct Reporting {
    Reporting() { ++signal_hold().reporting; }
    ~Reporting() { --signal_hold().reporting; }
    Reporting(const Reporting &) = delete;
    Reporting &operator=(const Reporting &) = delete;
};

// An interrupt raised inside a callback that a GUI wait runs (a plot's
// refresh, a timer of the program) ends the wait: the toolkit would print it
// and go on ("Exception in Tkinter callback", or the Qt binding's call of
// `sys.excepthook`), and the wait would run to its end.  While the wait
// runs, the toolkit's report of a callback's error is the wait's own: an
// error that is no Exception (KeyboardInterrupt, as a signal handler raises
// it) is kept for the wait to raise after the round of events; any other
// goes on to the report it had.  With Tk, the error of a Python command
// that Tcl called inside the callback (a command of the program's, one of
// the plotting library's) comes to the callback as a TclError without
// text, while tkinter keeps the command's own error for its loop
// (`mainloop` raises it, as it would without the wait): the wait never
// runs that loop to take it, which would forget a quit asked of the
// program's loop around the wait and leave that loop undispatched for
// other threads' calls.  A TclError reported while the round keeps the
// interrupt of a handler run in a callback is that interrupt's trace and
// not reported.  The report is put back when the wait ends, unless
// something else replaced it meanwhile.
class CallbackInterrupts {
public:
    // Tk reports through the widgets' `_report_exception` (a method); the
    // Qt bindings through `sys.excepthook`.
    CallbackInterrupts(nb::handle owner, const char *name, bool tkReport = false)
        : owner_(nb::borrow(owner)), name_(nb::str(name)), caught_(std::make_shared<nb::object>()) {
        nb::object saved = get_attr(owner_, name_);
        auto caught = caught_;
        auto report = [saved, caught](nb::handle value, auto &&...args) {
            if (!value.is_none() && !is_exception(value)) {
                if (!caught->is_valid()) *caught = nb::borrow(value);
                return;
            }
            saved(args...);
        };
        if (tkReport) {
            nb::object tclError = get_attr(host_module("_tkinter"), ID("TclError"));
            ours_ = host_function(
                [report, tclError](nb::handle self) {
                    Reporting reporting;
                    PyObject *handled = PyErr_GetHandledException();
                    nb::object value = handled ? nb::steal(handled) : nb::none();
                    // The trace of an interrupt that a handler raised in
                    // this round inside a Python command the callback had
                    // Tcl call: the interrupt itself ends the wait.
                    nb::handle kept = signal_hold().kept;
                    if (kept.is_valid() && !is_exception(kept) && is_instance(value, tclError)) return;
                    report(value, self);
                },
                nb::scope(owner_), nb::name(name), nb::is_method());
        } else {
            ours_ = host_function([report](nb::handle type, nb::handle value, nb::handle tb) {
                report(value, type, value, tb);
            });
        }
        saved_ = std::move(saved);
        set_attr(owner_, name_, ours_);
    }

    ~CallbackInterrupts() {
        try {
            nb::object now = get_attr_opt(owner_, name_);
            if (now.is_valid() && now.ptr() == ours_.ptr()) set_attr(owner_, name_, saved_);
        } catch (nb::python_error &) {
            // the report left as it is: nothing to put back where it went
        }
    }

    CallbackInterrupts(const CallbackInterrupts &) = delete;
    CallbackInterrupts &operator=(const CallbackInterrupts &) = delete;

    // After each round of events: the handlers of signals still pending run
    // (as the host's own waits run them), then an interrupt that a callback
    // raised ends the wait.
    // Whether a callback's interrupt waits for the end of the round.
    bool caught() const { return caught_->is_valid(); }

    void check() {
        velkor::transport::check_interrupt();
        if (!caught_->is_valid()) return;
        nb::object err = std::move(*caught_);
        *caught_ = nb::object();
        raise_object(err);
    }

private:
    nb::object owner_, name_, saved_, ours_;
    std::shared_ptr<nb::object> caught_;
};

// The GUI wait that processes the toolkit's events on this thread now (the
// innermost: a callback of a round may wait again), for the plots'
// refreshes that its rounds run (plot_refresh_draw).  Read and written
// under the GIL.
struct RunningWait {
    double deadline;
    bool plotting;
    const CallbackInterrupts *interrupts;
    unsigned long thread = PyThread_get_thread_ident();
    bool firstRound = true;
    bool drew = false;  // a refresh drew in this wait
    RunningWait *outer = current;

    RunningWait(double deadline, bool plotting, const CallbackInterrupts *interrupts)
        : deadline(deadline), plotting(plotting), interrupts(interrupts) {
        current = this;
    }
    ~RunningWait() { current = outer; }
    RunningWait(const RunningWait &) = delete;
    RunningWait &operator=(const RunningWait &) = delete;

    static inline RunningWait *current = nullptr;
};

// Whether a draw may begin now in `wait`'s round: none once a signal came
// whose handler has not run or whose error waits for the round's end, and
// none that could outlast the wait's time (LongRedraws), a wait's first
// round aside, which draws one whatever its time.
bool draw_may_begin(const RunningWait &wait) {
    const SignalHold &h = signal_hold();
    if (!h.noted.empty() || h.kept.is_valid() || (wait.interrupts && wait.interrupts->caught())) return false;
    bool exempt = wait.firstRound && !wait.drew;
    return exempt || !wait.plotting || !long_redraws().may_outlast(wait.deadline);
}

// Qt: the thread's events are processed until a one-shot precise timer
// marks the end, on the thread of the application object.  No event loop of
// its own: a loop that starts drops the application's pending quit (posted
// when the last window closed just before the wait), and the program's own
// loop would never end.  A quit asked before or during the wait is thus
// left to that loop, which ends once the wait has returned; the wait itself
// ends at its time.  A second timer wakes the wait every kSignalLook, so
// that a signal is seen while no event comes.  Once a round could carry a
// redraw past the time left (LongRedraws), the wait sleeps the rest: Qt
// processes every pending event in one round and has no way to leave the
// timers (the plot's refresh) and the posted redraws out of it.
bool qt_wait(nb::handle secs, double seconds) {
    nb::object qtcore = cls_attr(ID("QtCore"));
    nb::object app = qtcore.attr(ID("QCoreApplication")).attr(ID("instance"))();
    if (app.is_none() || !qt_thread_is_current(app)) return false;
    double deadline = now() + seconds;
    HeldSignals held(nb::handle(), true);  // from the first call into the toolkit on
    auto done = std::make_shared<bool>(false);
    nb::object timerType = qtcore.attr(ID("Qt")).attr(ID("TimerType"));
    auto timer_of = [&](bool single, const char *type, nb::object fn) {
        nb::object timer = qtcore.attr(ID("QTimer"))();
        timer.attr(ID("setSingleShot"))(single);
        timer.attr(ID("setTimerType"))(timerType.attr(type));
        timer.attr(ID("timeout")).attr(ID("connect"))(fn);
        return timer;
    };
    // A one-shot precise timer: Qt's default coarse timer may fire up to
    // 5 % early, which would end the wait before its time.
    nb::object timer = timer_of(true, "PreciseTimer", host_function([done]() { *done = true; }));
    nb::object look = timer_of(false, "CoarseTimer", host_function([] {}));
    nb::object untilNext = qtcore.attr(ID("QEventLoop")).attr(ID("ProcessEventsFlag")).attr(ID("WaitForMoreEvents"));
    nb::object process = app.attr(ID("processEvents"));
    CallbackInterrupts interrupts(host_module("sys"), "excepthook");
    timer.attr(ID("start"))(millis(secs));
    look.attr(ID("start"))(millis(nb::float_(kSignalLook)));
    LongRedraws &redraws = long_redraws();
    ++redraws.waits;
    bool plotting = positive(num_stream_plotting_active());
    RunningWait running(deadline, plotting, &interrupts);
    IdleDraws idle;
    try {
        for (;;) {
            idle.hold();
            if (draw_may_begin(running)) idle.let_one();
            LongRedraws::Round round = redraws.round();
            process(untilNext);
            running.firstRound = false;
            redraws.ran(round);
            held.release();
            interrupts.check();
            // a round first waits up to kSignalLook for its events
            if (*done || now() >= deadline || (plotting && redraws.may_outlast(deadline - kSignalLook))) break;
            held.hold();
        }
    } catch (nb::python_error &) {
        timer.attr(ID("stop"))();
        look.attr(ID("stop"))();
        throw;
    }
    timer.attr(ID("stop"))();
    look.attr(ID("stop"))();
    held.finish();
    rest_until(deadline);
    return true;
}

// A Tcl timer of the calling thread, made only on the interpreter's own
// thread (Tcl refuses it on any other one, which makes nothing): nothing
// there.
nb::object own_thread_timer(nb::handle app, nb::handle ms, nb::handle fn) {
    try {
        return app.attr(ID("createtimerhandler"))(ms, fn);
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_RuntimeError)) throw;
        return nb::object();
    }
}

// Pending Tk events are handled, then the wait sleeps this long at most
// before it looks again (as the toolkit's own loop does on a threaded Tcl).
constexpr double kTkPoll = kSignalLook;

// Tk: until the wait's time has passed on the monotonic clock, the thread's
// events are handled one at a time.  Only the interpreter's own thread waits
// so (Tcl refuses its timers on any other one).  No Tcl timer ends the wait:
// Tcl times them by the wall clock, so a step of that clock would end it
// early or late.  Nothing a window owns ends it either, so closing every
// window leaves it running to its time.  Each round handles one event (a
// wait of no time still handles one) and the wait ends at the first round
// that finds its time up: late by one event's handling at most, however
// long the redraws take and however many are due.  Once a round could carry
// a redraw past the time left (LongRedraws), the rounds handle window events
// only: the redraws (the plot's refresh, a timer; the plotting library's
// idle draws) and the program's timers wait for the next wait or the
// program's loop, and the window still takes its input.
bool tk_wait(double seconds) {
    nb::object toolkit = cls_attr(ID("tk"));
    if (toolkit.is_none()) return false;
    nb::object root = get_attr(toolkit, ID("_default_root"));
    if (root.is_none()) return false;
    nb::object app = get_attr(root, ID("tk"));
    double deadline = now() + seconds;
    if (!tk_thread_is_current(app)) return false;  // another thread's interpreter
    nb::handle tkinter = host_module("_tkinter");
    nb::object dontWait = get_attr(tkinter, ID("DONT_WAIT"));
    nb::object windowsOnly = dontWait | get_attr(tkinter, ID("WINDOW_EVENTS"));
    // Tcl runs idle calls (the plotting library's draws asked for, a new
    // window's first draw) only when no other event is ready: beside plots
    // whose refreshes keep timers due, every other full round runs them
    // first (its first round aside), so that none waits for good.
    nb::object idleOnly = dontWait | get_attr(tkinter, ID("IDLE_EVENTS"));
    bool idleTurn = false;
    nb::object misc = get_attr_opt(toolkit, ID("Misc"));
    std::optional<CallbackInterrupts> interrupts;
    if (misc.is_valid()) interrupts.emplace(misc, "_report_exception", true);
    // a handler that raises inside a wrapped callback needs the report taken
    HeldSignals held(interrupts ? get_attr_opt(toolkit, ID("CallWrapper")) : nb::object());
    LongRedraws &redraws = long_redraws();
    ++redraws.waits;
    bool plotting = positive(num_stream_plotting_active());
    RunningWait running(deadline, plotting, interrupts ? &*interrupts : nullptr);
    IdleDraws idle;
    for (bool first = true;; first = false) {
        bool full = first || !plotting || !redraws.may_outlast(deadline);
        idle.hold();
        bool idleRound = full && !first && (idleTurn = !idleTurn);
        if (idleRound && draw_may_begin(running)) idle.let_one();
        LongRedraws::Round round = redraws.round();
        nb::object dooneevent = app.attr(ID("dooneevent"));
        bool handled = idleRound && truthy(dooneevent(idleOnly));
        if (!handled) handled = truthy(dooneevent(full ? dontWait : windowsOnly));
        running.firstRound = false;
        if (handled) redraws.ran(round);
        held.release();
        if (interrupts) interrupts->check();
        else velkor::transport::check_interrupt();
        double left = deadline - now();
        if (left <= 0) break;
        if (!handled) plain_sleep(nb::float_(std::clamp(left, 0.001, kTkPoll)));
        held.hold();
    }
    held.finish();
    return true;
}

// The turns of the plots' refreshes inside GUI waits.  A wait that cannot
// draw every plot in its time holds back the refreshes that come last in
// its rounds, and those come in the same order in every wait (Qt runs its
// due timers in the order they were made, each put back behind the others):
// without turns the same plots drew in every wait and the last ones never.
// A refresh that asks while another plot, drawn less lately, has asked
// since this refresh last asked (so that its refresh still runs) gives way;
// the draw of a wait's first round is the first refresh's, as before.
// Read and written under the GIL, on the toolkit's thread.
struct RefreshTurn {
    nb::object master;  // a weak reference to the refresh's master
    double drew = -1;   // when its refresh was last let draw (-1: never)
    double asked = 0;   // when it last asked
};

std::vector<RefreshTurn> &refresh_turns() {
    static auto *turns = new std::vector<RefreshTurn>();  // never freed: held past the interpreter's end
    return *turns;
}

// The turn of `master`, made on its first ask; the turns of masters gone
// are dropped.
RefreshTurn &turn_of(nb::handle master) {
    auto &turns = refresh_turns();
    std::erase_if(turns, [](const RefreshTurn &t) { return t.master().is_none(); });
    for (RefreshTurn &t : turns)
        if (referent_is(t.master, master)) return t;
    turns.push_back({host_class("weakref", "ref")(master)});
    return turns.back();
}

}  // namespace

void forget_refresh_turn(nb::handle master) {
    std::erase_if(refresh_turns(), [&](const RefreshTurn &t) { return referent_is(t.master, master); });
}

RefreshDraw plot_refresh_draw(nb::handle master) {
    RunningWait *wait = RunningWait::current;
    if (!wait || wait->thread != PyThread_get_thread_ident()) return RefreshDraw::flush;
    // a signal whose handler has not run yet runs it here: on Tk inside the
    // refresh's wrapped callback, whose error ends the wait
    velkor::transport::check_interrupt();
    RefreshTurn &turn = turn_of(master);
    double askedBefore = std::exchange(turn.asked, now());
    if (!draw_may_begin(*wait)) return RefreshDraw::later;
    // (the draw that a wait's first round begins whatever its time is the
    // first refresh's, as before)
    if (!(wait->firstRound && !wait->drew))
        for (const RefreshTurn &other : refresh_turns())
            if (&other != &turn && other.drew < turn.drew && other.asked > askedBefore) return RefreshDraw::later;
    turn.drew = turn.asked;
    wait->drew = true;
    long_redraws().refreshAsked = true;
    return RefreshDraw::now;
}

void release_held_signals_in_child() {
    SignalHold &h = signal_hold();
    h.noted.clear();
    h.later.clear();
    h.kept = nb::object();
    if (h.replaced.empty()) return;
    nb::handle sig = host_module("signal");
    put_back_handlers(h, sig.attr(ID("getsignal")), sig.attr(ID("signal")));
}

bool toolkit_of_parent() { return velkor::transport::fork_generation() != toolkit_generation; }

void watch_plot_draws(nb::handle canvas) {
    LongRedraws &r = long_redraws();
    if (!r.watched.is_valid()) {
        r.watched = host_class("weakref", "WeakSet")();
        r.note = host_function([&r](nb::handle event) { r.drew(get_attr(event, ID("canvas"))); },
                               nb::name("_plotDrew"));
    }
    if (velkor::host::contains(r.watched, canvas)) return;
    canvas.attr(ID("mpl_connect"))("draw_event", r.note);
    r.watched.attr(ID("add"))(canvas);
}

bool tk_thread_is_current(nb::handle app) {
    nb::object probe = own_thread_timer(app, nb::int_(0), host_function([] {}));
    if (!probe.is_valid()) return false;
    probe.attr(ID("deletetimerhandler"))();
    return true;
}

bool qt_thread_is_current(nb::handle qobject) {
    nb::object qtcore = cls_attr(ID("QtCore"));
    return equal(qobject.attr(ID("thread"))(), qtcore.attr(ID("QThread")).attr(ID("currentThread"))());
}

nb::object num_streaming_active() { return cls_attr(ID("_numStreamingActive")); }
nb::object num_stream_plotting_active() { return cls_attr(ID("_numStreamPlottingActive")); }
nb::object get_plot_backend() { return cls_attr(ID("_plotBackend")); }

bool is_tk_type(nb::handle btype) { return type_text_has(btype, "'tkinter.Frame'"); }
bool is_pyside6_type(nb::handle btype) { return type_text_has(btype, "'PySide6.QtWidgets.QFrame'"); }
bool is_qt6_type(nb::handle btype) { return type_text_has(btype, "'PyQt6.QtWidgets.QFrame'"); }
bool is_qt_type(nb::handle btype) { return is_pyside6_type(btype) || is_qt6_type(btype); }

bool is_plot_frame(nb::handle obj) {
    nb::object t = type_text(obj);
    return is_tk_type(t) || is_qt_type(t);
}

bool is_plot_canvas(nb::handle obj) {
    nb::object canvas = cls_attr(ID("FigureCanvas"));
    return !canvas.is_none() && is_instance(obj, canvas);
}

void set_plot_backend(nb::handle backend, nb::handle init_arg) {
    bool init = truthy(init_arg);
    nb::handle base = base_class();
    Selection s;
    s.chosen = resolve(backend, init);
    if (!equal(s.chosen, cls_attr(ID("_plotBackend"))) &&
        positive(base.attr(ID("numStreamPlottingActive"))()))
        fail(text("Cannot change plot backend while plots are active"));
    s.automatic = equal(s.chosen, member("AUTO"));
    if (!init && s.automatic) {
        set_attr(base, ID("_plotBackend"), s.chosen);
        return;
    }
    for (const Kit &kit : kKits) {
        if (!s.automatic && !equal(s.chosen, member(kit.member))) continue;
        attempt(s, kit);
        if (s.canvas.is_none() && !s.automatic) missing_library(s, kit);
    }
    if (equal(s.chosen, member("AUTO")))
        fail(text("No plot backend found: install tkinter, PySide6 or Qt6"));
    set_attr(base, ID("_plotBackend"), s.chosen);
    set_attr(base, ID("FigureCanvas"), s.canvas);
    set_attr(base, ID("tk"), s.toolkit);
    set_attr(base, ID("QtCore"), s.qtcore);
    toolkit_generation = velkor::transport::fork_generation();
}

void plot_sleep(nb::handle secs) {
    // A forked child's wait is plain: the windows and their loop are the parent's.
    if (toolkit_of_parent()) {
        plain_sleep(secs);
        return;
    }
    if (!positive(cls_attr(ID("_numPlotApps"))) && !positive(cls_attr(ID("_numStreamPlottingActive")))) {
        plain_sleep(secs);
        return;
    }
    nb::object backend = cls_attr(ID("_plotBackend"));
    bool qt = equal(backend, member("PySide6")) || equal(backend, member("QT6"));
    bool tk = !qt && equal(backend, member("TK"));
    bool served = false;
    if (qt || tk) {
        // refused as the plain sleep refuses it
        double seconds = checked_seconds(as_double(secs), "sleep length must be non-negative");
        served = qt ? qt_wait(secs, seconds) : tk_wait(seconds);
    }
    if (!served) plain_sleep(secs);
}

}  // namespace velkor::framework
