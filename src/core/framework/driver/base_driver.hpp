// The operations of IoddBaseDriver that live in files of their own: the
// shared event loop, the lock factory and the plot backend.  The class
// statement in base_driver.cpp installs them in the order of its members.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace velkor::framework {

namespace nb = nanobind;

// The base-driver class (class-wide state is read and written through it).
nb::handle base_class();

// The close of a base driver whose masters talk over links it owns (a
// socket, a connection pool): IoddBaseDriver.close first, which ends the
// masters' streams and disconnects them while their links are still open,
// then `closeLinks`, whatever the first step raised; the first error is
// raised once both have run.  A first step cut short (Ctrl-C) or refused (a
// lock its own thread holds) is raised at once and leaves the links open
// with the masters still registered, for the next close to finish.
void close_masters_then_links(nb::handle self, const std::function<void()> &closeLinks);

// Shared event loop (event_loop.cpp).
void register_loop();
void unregister_loop();
void run_event_loop();
// Hands `coro` to the shared loop and waits (without the GIL) for its
// result.  Fails with a DriverException naming `what` when no loop runs, and
// when the loop stops before the coroutine has ended.
nb::object run_on_shared_loop(nb::object coro, nb::handle what);
// In a forked child (fork_child.cpp): forgets the loop the parent's thread runs.
void forget_loop_in_child();

// Lock factory (dbg_lock.cpp): a plain lock, or a debug lock while
// IoddBaseDriver.dbgLocks is on.
nb::object get_threading_lock();

// Plot backend and plot-aware sleep (plot_backend.cpp).
nb::object num_streaming_active();
nb::object num_stream_plotting_active();
void plot_sleep(nb::handle secs);
// Whether the toolkit the plot backend loaded is a parent's: this process
// was forked after the load.  Nothing here then touches that toolkit (its
// windows, timers and display connection are the parent's): waits are
// plain, and a plot refresh inherited is only forgotten.
bool toolkit_of_parent();
// A child forked inside a round of a GUI wait gets the host's signal handlers
// back (plot_backend.cpp).
void release_held_signals_in_child();
// The GUI waits learn of every draw of this plot canvas (its draw events):
// they start no round of events that a redraw could carry past their time
// (plot_backend.cpp).  Once per canvas however often it is called.
void watch_plot_draws(nb::handle canvas);
// How a plot's refresh draws (plot_backend.cpp).  Inside a GUI wait of this
// thread the wait is the loop that handles the toolkit's events, one round
// at a time, and looks at its time and at signals after each: a refresh
// there draws its canvas at once (`now`) and processes no events of its
// own, which would run the other plots' refreshes and redraws inside it out
// of the wait's sight; it draws nothing (`later`: its data stays queued for
// the next refresh) while an interrupt waits for the round's end, nor once
// a redraw could carry the wait past its time (the first refresh of the
// wait's first round aside, so that each wait keeps the plots drawing).
// Elsewhere (the program's own loop) it asks for a draw and processes the
// pending events (`flush`).  Inside the waits the plots take turns: a
// refresh whose plot drew more lately than another plot whose refresh has
// asked since this one last asked draws nothing (`later`), so that where
// the waits cannot draw every plot in time, the plots held back draw first
// in the next wait rather than the same ones again.  `master` is the
// refresh's master.  May raise the error of a signal's handler.
enum class RefreshDraw { flush, now, later };
RefreshDraw plot_refresh_draw(nb::handle master);
// The master's refresh has stopped: it no longer takes turns.
void forget_refresh_turn(nb::handle master);
// Whether the calling thread is the toolkit's own for this Tk interpreter
// (a root's `tk`) or this Qt object: only that thread touches it.
bool tk_thread_is_current(nb::handle app);
bool qt_thread_is_current(nb::handle qobject);
bool is_tk_type(nb::handle btype);
bool is_pyside6_type(nb::handle btype);
bool is_qt6_type(nb::handle btype);
bool is_qt_type(nb::handle btype);
bool is_plot_frame(nb::handle obj);
bool is_plot_canvas(nb::handle obj);
void set_plot_backend(nb::handle backend, nb::handle init);
nb::object get_plot_backend();

}  // namespace velkor::framework
