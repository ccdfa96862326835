"""A GUI program's own callbacks and waits meet the live plot of a stream:
Tk on a virtual screen, Qt offscreen.  Each case runs in a child
(tests/gui_calls.py) with a time limit; a hang dumps its threads' stacks.

- A Stop button (a periodic callback of the program) or a callback that runs
  inside the plot's refresh stops, disconnects or closes: it returns and the
  stream is stopped, its plot no longer counted.
- A sleep on the GUI thread whose window goes during it (closed, destroyed,
  the application quit) ends at its time.
- A worker's limited stop of a stream without a plot, beside or after a
  plot, waits plainly and stops the stream; a worker's stop of the plotted
  stream leaves the plot's refresh to end on the GUI thread."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
HANG = 60   # the child's own limit (its stack dump); the run's limit follows it


@pytest.fixture(params=["tk", "qt"])
def kit(request):
    """The toolkit of a case: Tk on the run's virtual screen, Qt offscreen."""
    if request.param == "tk":
        pytest.importorskip("tkinter")
        request.getfixturevalue("display")
    else:
        pytest.importorskip("PySide6.QtWidgets")
    pytest.importorskip("matplotlib.backends.backend_agg")
    return request.param


def child(*args):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    r = subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, "gui_calls.py"), *args],
                       capture_output=True, text=True, env=env, timeout=HANG + 30, cwd=HERE)
    assert r.returncode == 0, r.stdout + r.stderr
    return dict(word.split("=", 1) for word in r.stdout.split() if "=" in word)


@pytest.mark.parametrize("action", ["stop", "limited", "disconnect", "close"])
@pytest.mark.parametrize("place", ["poll", "refresh"])
def test_gui_callback_ends_the_plotted_stream(kit, place, action):
    got = child(kit, "act", place, action)
    assert got == {"result": "ok", "stopped": "True", "streams": "0", "apps": "0"}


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
