"""Waits beside the live plot of a stream (Tk on a virtual screen, Qt
offscreen), each in a child (tests/gui_calls.py) with a time limit:

- a sleep on the GUI thread whose window goes during it (closed, destroyed,
  the application quit) ends at its time;
- a worker's limited stop of a stream without a plot, beside or after a
  plot, waits plainly and stops the stream; a worker's stop of the plotted
  stream leaves the plot's refresh to end on the GUI thread;
- a worker forked from a GUI callback waits plainly and touches nothing of
  the parent's toolkit;
- a Qt program whose last window closes just before or during a driver
  wait still ends."""
import pytest

from fork_support import SANITIZED
from test_gui_calls import child, kit  # noqa: F401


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


@pytest.mark.parametrize("wait", ["sleep", "stop"])
@pytest.mark.parametrize("when", ["before", "during"])
def test_qt_program_ends_when_its_last_window_closes_around_a_wait(wait, when):
    pytest.importorskip("PySide6.QtWidgets")
    pytest.importorskip("matplotlib.backends.backend_agg")
    assert child("qt", "quit", wait, when) == {"ended": "quit", "stopped": str(wait == "stop")}
