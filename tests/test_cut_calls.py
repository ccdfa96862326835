"""Calls of every family cut short by Ctrl-C (or another error) at a thread
start or anywhere else, each family's cases in a child interpreter with a
time limit: what a call started is owned or ended, a failed connect undoes
itself, and a close cut short is finished by the next one."""
import pytest

from family_masters import FAMILIES
from in_child import run_child

# the event timer of a new period (the simulator's starts with an event
# callback only: its connect covers it)
EVENTS = [f for f in FAMILIES if not f.startswith("aerwin") and f != "Sim"]
STARTS = ([(f, "connect") for f in FAMILIES if f != "aerwin-BLE"] + [("Turck-IP", "connect quietly")]
          + [(f, "period") for f in EVENTS] + [(f, "stream") for f in FAMILIES])


def faults(*args):
    return run_child("import cut_calls; cut_calls.main%r" % (args,), timeout=240).splitlines()


@pytest.mark.parametrize("family, action", STARTS)
def test_a_thread_start_cut_short_leaves_no_thread_after_close(family, action):
    # keep-alive (Turck: connected without events; aerwin), event timer
    # (connect, a new period), stream timer and the listeners it needs
    assert [f for how in ("after start", "spawned", "refused") for f in faults(family, "start", action, how)] == []


# Ctrl-C inside the shared BLE event loop's own steps (its stop, a
# coroutine's hand-over to the calling thread) leaves the loop behind.
CUT = [pytest.param(f, marks=pytest.mark.xfail(reason="the shared event loop's steps cut short"))
       if f == "aerwin-BLE" else f for f in FAMILIES]


@pytest.mark.parametrize("family", CUT)
def test_a_connect_cut_short_is_undone(family):
    assert faults(family, "connect") == []


@pytest.mark.parametrize("family", CUT)
def test_a_close_cut_short_is_finished_by_the_next(family):
    assert faults(family, "close") == []
