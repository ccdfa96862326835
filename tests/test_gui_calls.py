"""A GUI program's own callbacks meet the live plot of a stream: Tk on a
virtual screen, Qt offscreen.  Each case runs in a child
(tests/gui_calls.py) with a time limit; a hang dumps its threads' stacks.

A Stop button (a periodic callback of the program) or a callback that runs
inside the plot's refresh stops, disconnects or closes: it returns and the
stream is stopped, its plot no longer counted; a plot in a figure window of
its own as well as one embedded in a frame."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
HANG = 60   # the child's own limit (its stack dump); the run's limit follows it


@pytest.fixture(params=["tk", "qt"])
def kit(request):
    """The toolkit of a case: Tk on the run's virtual screen, Qt offscreen
    (`plain`: none)."""
    if request.param == "tk":
        pytest.importorskip("tkinter")
        request.getfixturevalue("display")
    elif request.param == "qt":
        pytest.importorskip("PySide6.QtWidgets")
    pytest.importorskip("matplotlib.backends.backend_agg")
    return request.param


def child_output(*args, env=None, script="gui_calls.py"):
    """The `key=value` words the child printed, and its error output."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen") if env is None else env
    r = subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, script), *args],
                       capture_output=True, text=True, env=env, timeout=HANG + 30, cwd=HERE)
    assert r.returncode == 0, r.stdout + r.stderr
    return dict(word.split("=", 1) for word in r.stdout.split() if "=" in word), r.stderr


def child(*args):
    return child_output(*args)[0]


@pytest.mark.parametrize("action", ["stop", "limited", "disconnect", "close"])
@pytest.mark.parametrize("place", ["poll", "refresh"])
def test_gui_callback_ends_the_plotted_stream(kit, place, action):
    got = child(kit, "act", place, action)
    assert got == {"result": "ok", "stopped": "True", "streams": "0", "apps": "0"}


def test_stop_inside_a_figure_windows_refresh(kit):
    assert child(kit, "window") == {"result": "ok", "stopped": "True", "streams": "0", "apps": "0"}
