"""The event timer on its own thread: a connected master's events arrive,
the thread carries its name, an error in one tick does not end it, a new
period goes to the running timer and keeps its schedule, checking switched
off and on during a tick keeps the one timer (also when an error cuts the
stop or the revival), and disconnecting ends it."""
import json
import os
import queue
import random
import subprocess
import sys
import threading
import time

import pytest

from fakes import threads_refused
from in_child import NETNS, own_networks
from scripted_events_master import (Description, ScriptedMaster, ev, logger,  # noqa: F401
                                    registry)

JOIN = 5.0
NAME = "EventTimer (Scripted: 127.0.0.7)"
HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "event_timer_families.py")
FAMILIES = ["balluff", "ifm-ip", "ifm-usb", "iq2-ip", "iq2-usb", "rest", "sim", "tmg-ip", "tmg-usb", "turck"]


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


def off_and_on(set_period):
    def change(master):
        set_period(master, 0)
        set_period(master, 0.15)
    return change


CHANGES = {
    "a new period": lambda m: setattr(m, "eventCheckPeriod", 0.15),
    "off and on": off_and_on(lambda m, p: setattr(m, "eventCheckPeriod", p)),
    "off and on by the settings": off_and_on(lambda m, p: m.updateEventSettings(0, p, None, None, None)),
}


CHANGERS = ["the callback", "another thread"]


def change_during_a_callback(master, change, changer):
    """Makes `change(master)` while the first of four callbacks runs, by the
    callback itself or by another thread meanwhile: the one timer it had
    runs the four, one at a time and in order, with the period 0.15."""
    runs, timers = [], []
    inside, changed = threading.Event(), threading.Event()

    def callback(*args):
        port = args[1]
        runs.append(("begin", port))
        timers.append(timer_threads())
        if port == 0:
            master.feed(*[(p, ev(p), False) for p in (1, 2, 3)])
            if changer == "the callback":
                change(master)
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
        change(master)
        changed.set()
    deadline = time.monotonic() + JOIN
    while len(runs) < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert runs == [(k, p) for p in range(4) for k in ("begin", "end")]
    assert timers == [[first]] * 4
    assert master._eventTimer is first and first.interval == 0.15


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("changer", CHANGERS)
def test_a_change_during_a_callback_keeps_one_timer_and_the_order(master, changer, change):
    change_during_a_callback(master, CHANGES[change], changer)


def ticks(master):
    """The ticks so far: each begins with a read of the first time-out."""
    return sum(timeout == 2.0 for _, timeout in master.reads)


WRITES = {
    "the same period": lambda m, i: setattr(m, "eventCheckPeriod", 0.2),
    "two periods in turn": lambda m, i: setattr(m, "eventCheckPeriod", (0.2, 0.25)[i % 2]),
    "the settings' period": lambda m, i: m.updateEventSettings(0, 0.2, None, None, None),
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_period_writes_faster_than_the_period_keep_its_schedule(master, write):
    """Writes every 20 ms of a period of 0.2 s (or 0.25 s) hold back no tick:
    about ten are due in the two seconds, and an event comes through."""
    got = queue.Queue()
    master.setEventCallback(None, lambda *a: got.put(a[2]), Description())
    master.eventCheckPeriod = 0.2
    master.connect()
    before = ticks(master)
    master.feed((1, ev(5), False))
    end = time.monotonic() + 2.0
    i = 0
    while time.monotonic() < end:
        WRITES[write](master, i)
        i += 1
        time.sleep(0.02)
    assert ticks(master) - before >= 3
    assert got.get(timeout=JOIN) == 5


def test_switching_off_and_on_from_threads_and_callbacks_keeps_one_timer(master):
    """Two threads switch checking off and on at random, and every third
    callback does so too, while events come in groups: the callbacks run one
    at a time in event order, and never is there more than one timer thread."""
    n = 45
    delivered, overlaps, most = [], [], [0]
    inside, done = threading.Event(), threading.Event()

    def callback(*args):
        code = args[2]
        if inside.is_set():
            overlaps.append(code)
        inside.set()
        try:
            most[0] = max(most[0], len(timer_threads()))
            delivered.append(code)
            if code % 3 == 0:
                master.eventCheckPeriod = 0
                master.eventCheckPeriod = 0.1
            time.sleep(0.02)
        finally:
            inside.clear()

    def toggle(number):
        rnd = random.Random(number)
        while not done.is_set():
            master.eventCheckPeriod = 0
            time.sleep(rnd.uniform(0, 0.01))
            master.eventCheckPeriod = 0.1
            time.sleep(rnd.uniform(0, 0.03))

    def watch():
        while not done.is_set():
            most[0] = max(most[0], len(timer_threads()))
            time.sleep(0.002)

    master.setEventCallback(None, callback, Description())
    master.connect()
    helpers = [threading.Thread(target=toggle, args=(number,)) for number in (1, 2)]
    helpers.append(threading.Thread(target=watch))
    for t in helpers:
        t.start()
    try:
        for first in range(0, n, 3):
            master.feed(*[(0, ev(code), False) for code in range(first, first + 3)])
            time.sleep(0.06)
    finally:
        done.set()
        for t in helpers:
            t.join(JOIN)
    master.eventCheckPeriod = 0.1
    deadline = time.monotonic() + JOIN
    while len(delivered) < n and time.monotonic() < deadline:
        time.sleep(0.01)
    assert delivered == list(range(n)) and overlaps == []
    assert most[0] == 1 and timer_threads() == [master._eventTimer]


class Interrupted(BaseException):
    """What a signal handler raises inside the timer's stop or revival."""


def watch_finished(timer, fail, seen):
    """Makes the running `timer`'s event note in `seen`, at each set and
    clear, the state a thread switching in there would see, and raise
    Interrupted at the first `fail` ("set" or "clear")."""
    event, failed = timer.finished, []

    def watched(op, step):
        def call():
            seen.append((op, timer.cancelled, event.is_set()))
            if op == fail and not failed:
                failed.append(op)
                raise Interrupted(op)
            step()
        return call

    event.set, event.clear = watched("set", event.set), watched("clear", event.clear)


# Where switching off and on from a tick is cut: the stop's cancel, the
# revival, or neither.
CUTS = [None, "set", "clear"]


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("changer", CHANGERS)
def test_switching_off_and_on_in_a_tick_keeps_its_timer_whatever_is_cut(master, changer, cut):
    """Checking switched off and on during a tick, with the stop or the
    revival cut by an error: the error reaches the switch, the next switch-on
    takes the same timer back, and no thread ever finds the timer finished
    yet not cancelled."""
    errors, seen = [], []

    def switch(period):
        try:
            master.eventCheckPeriod = period
        except Interrupted as e:
            errors.append(str(e))

    def change(m):
        watch_finished(m._eventTimer, cut, seen)
        switch(0)
        switch(0.15)
        if m._eventTimer is None:   # the switch-on was cut: once more
            switch(0.15)

    change_during_a_callback(master, change, changer)
    assert errors == ([cut] if cut else [])
    assert "clear" in [op for op, _, _ in seen]   # the revival went through the event
    assert [s for s in seen if not s[1] and s[2]] == []


def start_child(family):
    prefix = [NETNS] if own_networks() else []
    return subprocess.Popen([*prefix, sys.executable, "-X", "faulthandler", CHILD, family],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)


@pytest.fixture(scope="module")
def family_children():
    """One child a family, side by side where each has a network of its own
    (the families bind fixed ports), else one at a time."""
    started = {f: start_child(f) for f in FAMILIES} if own_networks() else {}
    yield started
    for p in started.values():
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.parametrize("family", FAMILIES)
def test_every_family_keeps_the_schedule_and_one_timer(family_children, family):
    """Every family's master against its peer (tests/event_timer_families.py):
    period writes eight times a period leave about four ticks in four
    periods; checking switched off and on during a tick, by the tick and by
    another thread, leaves one timer thread whose ticks never overlap."""
    p = family_children.get(family) or start_child(family)
    stdout, stderr = p.communicate(timeout=150)
    out = stdout + stderr[-6000:]
    assert p.returncode == 0 and stdout.splitlines()[-1] == "closed", out
    got = json.loads(stdout.splitlines()[0])
    assert got["written"] >= 2 and got["busy"] >= 4 and got["after"] >= 1, out
    assert got["overlaps"] == 0 and got["most"] == 1 and got["left"] == 1, out

