"""Driver waits inside the program's own loops and beside several live
plots (Tk on a virtual screen, Qt offscreen), each in a child
(tests/gui_loops.py) with a time limit:

- a sleep inside a callback of the program's Tk mainloop, during which a
  callback reports a TclError, leaves that loop as it found it: a quit asked
  before or during the sleep ends the loop once the callback returns, and
  other threads' calls of Tk go on being served;
- one SIGINT during a sleep beside a plot reaches an asyncio program's
  signal callback once (the loop's wake-up descriptor gets it once);
- beside several plots, each redraw slow, a sleep ends at its time (no draw
  begun too late to end by it, the streams holding their ticks back once
  its time is up) with every plot drawing, or with the plots drawing in
  turns where fewer draws than plots fit in the sleeps, and Ctrl-C ends it without
  another redraw begun after the signal."""
import pytest

from test_gui_calls import child_output, kit  # noqa: F401


def child(*args):
    got, err = child_output(*args, script="gui_loops.py")
    return got


@pytest.mark.parametrize("when", ["before", "during", "thread"])
def test_sleep_in_a_mainloop_callback_leaves_the_loop_as_it_was(display, when):
    pytest.importorskip("tkinter")
    pytest.importorskip("matplotlib.backends.backend_agg")
    got = child("tk", "tkloop", when)
    # the loop ended by its quit, not by the guard; the TclError was the program's to report
    assert (got["ended"], got["reported"]) == ("quit", "TclError"), got
    if when == "thread":
        assert got["thread"] == "ok"


@pytest.mark.parametrize("kit, route", [("tk", "tcl"), ("tk", "thread"), ("qt", "thread")], indirect=["kit"])
def test_one_signal_reaches_an_asyncio_callback_once(kit, route):
    assert child(kit, "asyncio", route) == {"calls": "1"}


# form, count, stream rate (ms), how much longer each redraw takes (ms)
@pytest.mark.parametrize("kit, form, count, ms, slow", [
    ("tk", "window", "4", "10", "100"), ("tk", "frame", "3", "10", "100"), ("tk", "frame", "16", "10", "100"),
    ("qt", "window", "4", "10", "100"), ("qt", "frame", "3", "10", "100"), ("qt", "frame", "16", "10", "100"),
    ("tk", "frame", "16", "1", "100"), ("qt", "frame", "16", "1", "100"),
], indirect=["kit"])
def test_sleeps_beside_several_plots_end_at_their_time(kit, form, count, ms, slow):
    """Four plot windows' refreshes, each running the others' inside it,
    once held a sleep of 0.3 s for good, and sixteen plots' idle draws
    (their canvases resized as the frames fill the window) ran in one round;
    the bound tells such a hang apart on a loaded machine, the draws begun
    too late judge the sleep's decisions, and a window that never drew (its
    first draw an idle call that the refreshes' timers kept back, while
    the others drew again and again) the rounds'.  Beside sixteen plots fed by 1 ms streams a redraw, with the
    GUI thread's small share of the interpreter lock, ran three or four
    times its length past the sleep's time: the streams' ticks after that
    time judge that they give way."""
    got = child(kit, "plots", form, count, ms, slow, "timed")
    assert float(got["late"]) < 4
    assert (got["early"], got["all"], got["overran"]) == ("0", "True", "0"), got


@pytest.mark.parametrize("kit, form, count", [
    ("tk", "window", "2"), ("tk", "window", "3"), ("tk", "window", "4"), ("tk", "frame", "16"),
    ("qt", "frame", "2"), ("qt", "frame", "3"), ("qt", "window", "4"), ("qt", "frame", "16"),
], indirect=["kit"])
def test_ctrl_c_beside_several_plots_begins_no_further_redraw(kit, form, count):
    """The sleep lasts 30 s unless the interrupt ends it; each plot's redraw
    ran the others' inside it, and the interrupt waited for all of them; the
    idle draws of sixteen plots ran on in the round after the signal."""
    got = child(kit, "plots", form, count, "10", "150", "interrupt")
    assert (got["raised"], got["after"]) == ("KeyboardInterrupt", "0"), got
    assert 0 <= float(got["late"]) < 5
