"""Waits beside the live plot of a stream (Tk on a virtual screen, Qt
offscreen), each in a child (tests/gui_calls.py) with a time limit:

- a sleep on the GUI thread whose window goes during it (closed, destroyed,
  the application quit) ends at its time;
- a worker's limited stop of a stream without a plot, beside or after a
  plot, waits plainly and stops the stream; a worker's stop of the plotted
  stream leaves the plot's refresh to end on the GUI thread;
- a worker forked from a GUI callback waits plainly and touches nothing of
  the parent's toolkit; a child forked inside a sleep's round of events has
  the program's signal handlers;
- a Qt program whose last window closes just before or during a driver
  wait still ends;
- a sleep and a limited stop beside a plotting stream end at their time
  (late by one event's handling; a sleep begins no redraw that could not
  end by its time), the plot drawing meanwhile, whatever the plot's form,
  size and the stream's rate;
- Ctrl-C ends a sleep or a limited stop with KeyboardInterrupt, promptly,
  when its handler ran on another thread (on Tk also while a redraw runs)
  and when it is raised inside the plot's refresh that the wait runs, also
  inside the toolkit's own code that the refresh calls, and on Tk wherever
  it finds a wrapped callback of the program's, and the toolkit reports
  nothing of it."""
import pytest

from fork_support import SANITIZED
from test_gui_calls import child, child_output, kit  # noqa: F401


@pytest.mark.parametrize("kit, what", [("tk", "close"), ("qt", "close"), ("qt", "quit")], indirect=["kit"])
def test_sleep_ends_at_its_time_whatever_becomes_of_the_window(kit, what):
    """Tk: the window destroyed; Qt: the frame closed and deleted, or the
    application quit (which ends every event loop of its thread)."""
    got = child(kit, "sleep", what)
    assert 2.45 <= float(got["slept"]) < 10
    # the window gone, its plot is no longer counted; the stream stops as usual
    assert got["counted"] == ("1" if what == "quit" else "0")
    assert (got["stopped"], got["streams"], got["apps"]) == ("True", "0", "0")


@pytest.mark.parametrize("when", ["loop", "sleep", "after", "plotted"])
def test_worker_limited_stop_beside_a_plot(kit, when):
    got = child(kit, "worker", when)
    assert (got.pop("result"), got.pop("rows"), got.pop("stopped")) == ("ok", "True", "True")
    if when == "plotted":   # counted while it drew, gone once its refresh ended itself
        assert got == {"counted": "1", "left": "0", "timer": "True"}
    else:
        assert got == {"counted": "0" if when == "after" else "1"}


@pytest.mark.skipif(SANITIZED, reason="the AddressSanitizer allocator is not fork-safe (see test_fork.py)")
def test_forked_worker_leaves_the_parents_toolkit_alone(kit):
    """Its sleep and its limited stop wait plainly, its stop of the inherited
    plotted stream forgets the refresh; the parent's plot draws on."""
    got = child(kit, "fork")
    assert got == {"ran": "none", "rows": "True", "apps": "0", "timer": "True", "status": "0",
                   "parent": "drawing"}


@pytest.mark.skipif(SANITIZED, reason="the AddressSanitizer allocator is not fork-safe (see test_fork.py)")
def test_a_child_forked_inside_a_sleep_has_the_programs_signal_handlers(kit):
    assert child(kit, "fork", "wait") == {"handler": "default_int_handler", "status": "0"}


@pytest.mark.parametrize("wait", ["sleep", "stop"])
@pytest.mark.parametrize("when", ["before", "during"])
def test_qt_program_ends_when_its_last_window_closes_around_a_wait(wait, when):
    pytest.importorskip("PySide6.QtWidgets")
    pytest.importorskip("matplotlib.backends.backend_agg")
    assert child("qt", "quit", wait, when) == {"ended": "quit", "stopped": str(wait == "stop")}


# Each kit's plot forms, sizes and stream rates (ms) in turn: both sizes and
# rates on each kit, every form in a 16x12 in figure (whose redraw is the
# longest) on Tk, the plot's own window and a frame on Qt.
@pytest.mark.parametrize("kit, form, size, ms", [
    ("tk", "window", "large", "10"), ("tk", "frame", "small", "1"), ("tk", "number", "large", "1"),
    ("tk", "frame", "large", "1"),
    ("qt", "window", "small", "1"), ("qt", "frame", "large", "10"), ("qt", "number", "small", "10"),
    ("qt", "window", "large", "1"),
], indirect=["kit"])
def test_waits_beside_a_plot_end_at_their_time(kit, form, size, ms):
    """A sleep of 1 s beside a plot whose redraws outlast the refresh once
    took 30-120 s, a stop of 1 s of samples as long; the bounds tell such a
    hang apart on a loaded machine.  A redraw that the sleep begins shortly
    before its end made it late by the redraw (a large figure's, a third of
    a second on a loaded machine): the sleep begins none with less time
    left than half its longest redraw before, of the quarter second it holds
    back at most (the half for a loaded machine that holds the thread
    between the sleep's look and the redraw); a round is judged by when the
    sleep decided to run it.  The stop's bound is that of a second's samples
    at the stream's rate, scaled by the share of its rate the stream kept
    during the sleep (a tenth at least): a loaded machine takes the samples
    later, and the stop waits for them."""
    got = child(kit, "timed", form, size, ms)
    assert 1.0 <= float(got["slept"]) < 5
    assert float(got["stop"]) < 10 / min(1.0, max(float(got["pace"]), 0.1))
    assert (got["drew"], got["early"]) == ("True", "0")


@pytest.mark.parametrize("kit, where, wait", [
    *[(k, where, wait) for k in ("tk", "qt") for where in ("thread", "refresh", "convert")
      for wait in ("sleep", "stop")],
    ("tk", "redraw", "sleep"), ("tk", "redraw", "stop"), ("tk", "exit", "sleep"), ("tk", "error", "sleep"),
    ("tk", "artist", "sleep"), ("qt", "artist", "sleep"), ("qt", "artist", "stop"),
    ("tk", "entry", "sleep"), ("tk", "entry", "stop"), ("tk", "report", "sleep"), ("tk", "caught", "sleep"),
    ("plain", "thread", "stop"),
], indirect=["kit"])
def test_ctrl_c_ends_a_wait_beside_a_plot(kit, where, wait):
    """The waits last 30 s unless the interrupt ends them; the bound on how
    late it ends one tells a lost or held interrupt apart.  A redraw that
    the signal finds running on Tk draws for 15 s unless the interrupt cuts
    it short; on Qt, whose rounds run inside the binding's own code, one
    whose figure's draw (an artist of it) takes that long; a handler of the program's that exits or
    raises an Exception there ends the wait with its error all the same,
    once the redraw has ended.  A signal whose handler runs as tkinter's
    wrapper of a callback begins, or while the wrapper reports the
    callback's error, or inside a callback that catches the interrupt, was
    lost: the wait ran its 30 s."""
    got, err = child_output(kit, "interrupt", where, wait)
    assert "KeyboardInterrupt" not in err and "Exception in Tkinter callback" not in err, err
    if where in ("exit", "error"):   # raised once the redraw ends, as before
        assert (got["raised"], "Traceback" in err) == ({"exit": "SystemExit"}.get(where, "LookupError"), False), err
        return
    assert got["raised"] == "KeyboardInterrupt", (got, err)
    assert 0 <= float(got["late"]) < 5
