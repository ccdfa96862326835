"""The event timer on its own thread: a connected master's events arrive,
the thread carries its name, an error in one tick does not end it, a new
period goes to the running timer, and disconnecting ends it."""
import queue
import threading
import time

import pytest

from fakes import threads_refused
from scripted_events_master import (Description, ScriptedMaster, ev, logger,  # noqa: F401
                                    registry)

JOIN = 5.0
NAME = "EventTimer (Scripted: 127.0.0.7)"


@pytest.fixture(autouse=True)
def no_timer_outlives_its_test():
    yield
    left = [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]
    for t in left:
        t.cancel()
        t.join(JOIN)
    assert not left, "event timers left running: %r" % left


@pytest.fixture
def master(logger, registry):
    m = ScriptedMaster("127.0.0.7", options={"eventCheckPeriod": 0.1})
    yield m
    timer = m._eventTimer
    m.disconnect()
    if timer is not None:
        timer.join(JOIN)


def timer_threads():
    return [t for t in threading.enumerate() if t.name == NAME]


def test_events_arrive_on_the_named_thread_until_disconnect(master, logger):
    got = queue.Queue()
    master.setEventCallback(None, lambda *a: got.put((threading.current_thread().name, a[1])),
                            Description())
    master.feed((1, ev(11), False), (2, ev(12), True))
    master.connect()
    assert [got.get(timeout=JOIN) for _ in range(2)] == [(NAME, 1), (NAME, 2)]
    (thread,) = timer_threads()
    assert thread is master._eventTimer and thread.interval == 0.1

    master.disconnect()
    thread.join(JOIN)
    assert not thread.is_alive() and master._eventTimer is None
    assert [p for p, _, _ in master.getEventCollection()] == [1, 2]
    assert "Stopped event checking timer: 127.0.0.7" in logger.of("info")


def test_an_error_in_one_tick_leaves_the_timer_running(master, logger):
    got = queue.Queue()

    def callback(*args):
        got.put(args[2])
        if args[2] == 1:
            raise RuntimeError("first event refused")

    master.setEventCallback(0, callback, Description())
    master.connect()
    master.feed((0, ev(1), False))
    assert got.get(timeout=JOIN) == 1
    master.feed((0, ev(2), False))
    assert got.get(timeout=JOIN) == 2
    assert timer_threads() == [master._eventTimer]
    assert [line.split("\n")[0] for line in logger.of("error")] == [
        "Event processing failed: first event refused"]


def test_a_timer_whose_thread_cannot_start_is_not_kept(master):
    with threads_refused(), pytest.raises(RuntimeError, match="can't start new thread"):
        master.connect()
    assert master._eventTimer is None and timer_threads() == []
    with master._threadLock:
        master._setupEventTimer()  # the next set-up starts one
    (thread,) = timer_threads()
    assert thread is master._eventTimer


@pytest.mark.parametrize("changer", ["the callback", "another thread"])
def test_a_new_period_during_a_callback_keeps_one_timer_and_the_order(master, changer):
    runs, timers = [], []
    inside, changed = threading.Event(), threading.Event()

    def callback(*args):
        port = args[1]
        runs.append(("begin", port))
        timers.append(timer_threads())
        if port == 0:
            master.feed(*[(p, ev(p), False) for p in (1, 2, 3)])
            if changer == "the callback":
                master.eventCheckPeriod = 0.15
            else:
                inside.set()
                assert changed.wait(JOIN)
            time.sleep(0.5)   # a second timer would tick meanwhile
        runs.append(("end", port))

    master.setEventCallback(None, callback, Description())
    master.feed((0, ev(0), False))
    master.connect()
    first = master._eventTimer
    if changer == "another thread":
        assert inside.wait(JOIN)
        master.eventCheckPeriod = 0.15
        changed.set()
    deadline = time.monotonic() + JOIN
    while len(runs) < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert runs == [(k, p) for p in range(4) for k in ("begin", "end")]
    assert timers == [[first]] * 4
    assert master._eventTimer is first and first.interval == 0.15
