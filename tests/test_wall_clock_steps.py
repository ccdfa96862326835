"""Steps of the wall clock (by hand or by time synchronisation) change no
poll, keep-alive, statistic or wait, and stream stamps keep the fold of the
repeated hour.  Each case runs in a child (tests/wall_steps.py) whose wall
clock a preloaded shim steps (tests/clock_shim.py).

- idle gates: after an exchange the wall clock steps by ±10 s or ±1 h; the
  gate stays quiet at once and calls once its time has passed since the
  exchange (all four steps of a gate run side by side);
- durations: a connect across a step records the time it took;
- stamps: a stream across the autumn change (Europe/Berlin, 03:00 CEST to
  02:00 CET) stamps each sample from its epoch time, with its fold;
- IoddBaseDriver.sleep on the Tk thread beside a live plot lasts its time,
  and the plot's Tk refresh goes on."""
import os
import subprocess
import sys

import pytest

import clock_shim
from in_child import ahead

HERE = os.path.dirname(os.path.abspath(__file__))
HANG = 150   # the child's own limit (its stack dump); the run's limit follows it
STEPS = [-3600, -10, 10, 3600]
AUTUMN = 1792890000.0   # 2026-10-25 01:00 UTC: 03:00 CEST becomes 02:00 CET


def words(out):
    return dict(word.split("=", 1) for word in out.split() if "=" in word)


def start(*args, **env):
    """The child (with a display: it runs on this network, where the display
    is)."""
    return subprocess.Popen([sys.executable, "-X", "faulthandler", os.path.join(HERE, "wall_steps.py"),
                             *map(str, args)], env=clock_shim.child_env(**env), cwd=HERE, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def child(*args, **env):
    proc = start(*args, **env)
    out, err = proc.communicate(timeout=HANG + 30)
    assert proc.returncode == 0, out + err
    return words(out)


# A child without a display: its rows run ahead, side by side, each in a
# network of its own where its peers take their addresses beside the
# others'.  The idle gates' children mostly sleep through the gate's time.
row = ahead(lambda *args, **env: ([os.path.join(HERE, "wall_steps.py"), *args], clock_shim.shim_env(**env)),
            timeout=HANG + 30, sleepers=8)


@pytest.mark.parametrize("gate", ["TMG-IP event poll", "TMG-USB event poll", "ifm-IP link check",
                                  "ifm-USB link check", "aerwin-IP keep-alive", "Turck-IP keep-alive",
                                  "TMG-IP connect refresh"])
def test_idle_gate_keeps_its_time_across_wall_steps(gate):
    got = dict(zip(STEPS, map(words, row.many(*[("gate", gate, step) for step in STEPS]))))
    assert got == {step: {"early": "0", "due": "1"} for step in STEPS}


@pytest.mark.parametrize("family", ["TMG-IP", "ifm-IP", "Turck-IP", "REST-IP", "aerwin-IP"])
@pytest.mark.parametrize("step", [-3600, 3600])
def test_connect_duration_across_a_wall_step(family, step):
    got = words(row("connect", family, step))
    assert got["count"] == "1"
    # the connect sleeps 0.3 s inside; generous above
    assert 0.3 <= float(got["min"]) == float(got["max"]) < 60


@pytest.mark.parametrize("timed", ["timed", "hardware"])
def test_stream_stamps_keep_the_fold_across_the_autumn_change(timed):
    got = words(row("stamps", timed, AUTUMN, TZ="Europe/Berlin"))
    assert int(got["samples"]) >= 20
    # every stamp follows its predecessor by about a sample time (a loaded
    # machine may be late, and the tick after a late one follows at once,
    # microseconds later), never by an hour either way
    assert 0 < float(got["minstep"]) and float(got["maxstep"]) < 60
    # 02:59:5x in summer time, then 02:00:0x again (fold 1): no 03:00, a
    # local time that did not exist that night, in the recording either
    assert (got["folds"], got["first"], got["last"], got["hours"]) == ("0,1", "02:59", "02:00", "02")


# The small step back is a minute: a sleep the wall clock held would last
# it beyond the generous bound of the loaded machine below.
SLEEP_STEPS = [-3600, -60, 10, 3600]


@pytest.mark.parametrize("step", SLEEP_STEPS)
def test_sleep_on_the_tk_thread_lasts_its_time_across_a_wall_step(display, step):
    pytest.importorskip("tkinter")
    pytest.importorskip("matplotlib.backends.backend_tkagg")
    assert 1.95 <= float(child("sleep", step)["slept"]) < 20


@pytest.mark.parametrize("step", STEPS)
def test_tk_plot_refresh_goes_on_after_a_wall_step(display, step):
    """Tcl times the refresh's pending call by the wall clock; set back, the
    clock would hold it for as long as it went back.  Counted: the draws
    from half a second to two and a half seconds after the step (about one
    in 200 ms)."""
    pytest.importorskip("tkinter")
    pytest.importorskip("matplotlib.backends.backend_tkagg")
    got = child("refresh", step)
    assert int(got["before"]) >= 1 and int(got["after"]) >= 2
