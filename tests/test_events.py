"""Master driver events: the tick, the log line, callbacks, collections and
the FIFO, wait events, event rendering, master event names and the state
tracking of master events.

The tick is driven directly (`_eventTimerCallback`) on a scripted master; the
event timer it would run on is made but not started (`debugEventTimer`), so
no thread is involved here (see test_event_timer.py for the real thread).
"""
import datetime
import functools
import socket
import time

import pytest
import urllib3.exceptions as u3

from scripted_events_master import (B, EPOCH, MODE, PM, SOURCE, TYPE, T, Description, ScriptedBase,
                                    ScriptedMaster, ev, lock_held_elsewhere, logger, registry)

ADDR = "127.0.0.5"
APP_ERROR = "Application error. Please send report to support team."


def held_base():
    base = ScriptedBase()
    base.debugEventTimer = 1  # timers are made and kept, never started
    return base


@pytest.fixture
def master(logger, registry):
    m = ScriptedMaster(ADDR, base=held_base())
    m._connected = True
    yield m
    if m._eventTimer is not None:
        with m._threadLock:
            m._stopEventTimer()


def local_clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t))


def named(name, code, type="NOTIFICATION", mode="APPEARED", source="DEVICE", counter=1,
          t=EPOCH):
    return (name, code, type, mode, source, counter, local_clock(t) + ".250")


# ---- the tick: a burst read, logged, collected and delivered


def test_burst_is_read_logged_collected_and_delivered_in_order(master, logger, registry):
    journal = []
    fault = Description({0x8CA0: ("Temperature fault", "Overheat")})
    registry.addConnectedDev((ADDR, 1), fault)
    shaper = Description()

    def everything(a, b, c, d, e, f, g):
        journal.append(("global", a, b, c, d, e, f, g))

    def port1(a, b, c, d, e, f):
        journal.append(("port1", a, b, c, d, e, f))

    master.setEventCallback(None, everything, shaper)
    master.setEventCallback(1, port1, shaper)
    logger.lines.clear()
    read = master.readEvent
    master.readEvent = lambda *a, **k: (journal.append(("read", a, k)), read(*a, **k))[1]
    e1 = ev(0x8CA0, type=TYPE.ERROR, counter=1)
    e2 = ev(0x8CA0, mode=MODE.DISAPPEARED, counter=2)
    e3 = ev(0x1800, source=SOURCE.PORT, counter=3, text="No device")
    master.tick((1, e1, False), (1, e2, False), (3, e3, True))

    assert journal == [
        ("read", (), {"timeout": 2.0}),
        ("global", "shaped", 1, 0x8CA0, False, 7, "tail6", "tail7"),
        ("port1", "shaped", 1, 0x8CA0, False, 6, "tail6"),
        ("read", (), {}),
        ("global", "shaped", 1, 0x8CA0, False, 7, "tail6", "tail7"),
        ("port1", "shaped", 1, 0x8CA0, False, 6, "tail6"),
        ("read", (), {}),
        ("global", "shaped", 3, 0x1800, True, 7, "tail6", "tail7"),
    ]
    assert shaper.parsed[0] == (e1, 1, False, 7)
    assert logger.of("info") == [
        "127.0.0.5 port 1: Read event ('Temperature fault', 36000, 'ERROR', 'APPEARED', 'DEVICE', 1)"
        ": Overheat",
        "127.0.0.5 port 1: Read event ('Temperature fault', 36000, 'NOTIFICATION', 'DISAPPEARED',"
        " 'DEVICE', 2): Overheat",
        "127.0.0.5 port 3: Read event ('No device (pin2)', 6144, 'NOTIFICATION', 'APPEARED', 'PORT',"
        " 3)",
    ]
    assert logger.of("debugPeriodic") == ["Event callback triggered: 127.0.0.5"]
    assert master.getEventCollection() == [(1, e1, False), (1, e2, False), (3, e3, True)]
    assert master._eventTimerCbActive is False


def test_nothing_pending_logs_only_the_tick(master, logger):
    master.tick()
    assert master.reads == [(None, 2.0)]
    assert logger.lines == [("debugPeriodic", "Event callback triggered: 127.0.0.5")]
    assert master.getEventCollection() == []


def test_slow_master_reads_one_event_per_tick(master):
    master.isSpeedSlow = lambda: True
    master.tick((1, ev(1), False), (1, ev(2), False))
    assert len(master.getEventCollection()) == 1
    master.tick()
    assert len(master.getEventCollection()) == 2


def test_disconnected_master_reads_nothing(master, logger):
    master._connected = False
    master.tick((0, ev(1), False))
    assert master.reads == [] and master._eventTimerCbActive is False
    assert logger.lines == [("debugPeriodic", "Event callback triggered: 127.0.0.5")]


def test_tick_marks_itself_active_while_it_runs(master):
    seen = []
    master.setEventCallback(0, lambda *a: seen.append(master._eventTimerCbActive), Description())
    master.tick((0, ev(1), False))
    assert seen == [True] and master._eventTimerCbActive is False


# ---- the tick: read failures


BOOM = OSError("boom")

FAILURES = [
    # (first-read outcomes per tick, connection error, counter before, [(line op, counter after)])
    ([BOOM] * 5 + [None], False, 0,
     [("debug", 1), ("debug", 2), ("debug", 3), ("warning", 3), ("warning", 3), (None, 0)]),
    ([BOOM] * 5, True, 0, [("debug", n) for n in range(1, 6)]),
    ([socket.timeout("boom")], False, 2, [("debug", 2)]),
    ([TimeoutError("boom")], False, 4, [("debug", 4)]),
    ([u3.ReadTimeoutError(None, "/x", "boom")], False, 1, [("debug", 1)]),
    ([u3.ConnectTimeoutError("boom")], False, 1, [("debug", 1)]),
    ([u3.MaxRetryError(None, "/x", u3.ConnectTimeoutError("boom"))], False, 1, [("debug", 1)]),
    ([u3.MaxRetryError(None, "/x", u3.ProtocolError("boom"))], False, 1, [("debug", 2)]),
]


@pytest.mark.parametrize("outcomes,conn_err,before,expected", FAILURES,
                         ids=["counted", "connection-error", "socket-timeout", "timeout",
                              "http-read-timeout", "http-connect-timeout", "retry-timeout",
                              "retry-other"])
def test_first_read_failures(master, logger, outcomes, conn_err, before, expected):
    master.connError = conn_err
    master._nConnErr = before
    for outcome, (op, counter) in zip(outcomes, expected):
        logger.lines.clear()
        master.tick(*([outcome] if outcome is not None else []))
        lines = [line for line in logger.lines if line[0] != "debugPeriodic"]
        if op is None:
            assert lines == []
        else:
            assert len(lines) == 1 and lines[0][0] == op
            assert lines[0][1].startswith("Failed to read event: ")
        assert master._nConnErr == counter


@pytest.mark.parametrize("level", [3, 9])
def test_warning_carries_the_trace_from_the_debug_level(master, logger, level):
    logger._logLevel = level
    master._nConnErr = 3
    master.tick(OSError("boom"))
    (line,) = logger.of("warning")
    if level < 9:
        assert line == "Failed to read event: boom"
    else:
        assert line.startswith("Failed to read event: boomTraceback (most recent call last):\n")
        assert line.endswith("OSError: boom")


def test_later_read_failure_ends_the_tick_with_a_warning(master, logger):
    master.tick((0, ev(1), False), OSError("gone"), (0, ev(2), False))
    assert logger.of("warning") == ["Failed to read event: gone"]
    assert len(master.getEventCollection()) == 1 and master._nConnErr == 0


# ---- the tick: errors end the tick, not the timer (logged)


def test_event_for_a_port_outside_the_collections_is_logged_then_refused(master, logger):
    got = []
    master.setEventCallback(None, lambda *a: got.append(a), Description())
    master.tick((0, ev(1), False))
    logger.lines.clear()
    master.tick((7, ev(2), False), (0, ev(3), False))
    assert logger.of("info") == [
        "127.0.0.5 port 7: Read event ('', 2, 'NOTIFICATION', 'APPEARED', 'DEVICE', 1)"]
    (error,) = logger.of("error")
    assert error.split("\n")[0] == ("Event processing failed: Event out of range: 127.0.0.5, port 7, event ('', 2,"
                     " 'NOTIFICATION', 'APPEARED', 'DEVICE', 1, '%s.250')" % local_clock(EPOCH))
    assert len(got) == 1 and len(master.getEventCollection()) == 1
    assert master._eventTimerCbActive is False and not master._threadLock.locked()
    master.tick()  # the rest of the burst stays pending and comes with the next tick
    assert len(master.getEventCollection()) == 2


class Broken(Description):
    def _parseEvent(self, event, port, dioEvent, n):
        raise ValueError("cannot shape")


def test_raising_callback_or_description_is_logged_and_the_next_tick_goes_on(master, logger):
    def raising(*args):
        raise RuntimeError("callback failed")

    master.setEventCallback(0, raising, Description())
    master.setEventCallback(1, print, Broken())
    master.tick((0, ev(1), False))
    master.tick((1, ev(2), False))
    assert [line.split("\n")[0] for line in logger.of("error")] == [
        "Event processing failed: callback failed", "Event processing failed: cannot shape"]
    assert "\nTraceback (most recent call last):\n" in logger.of("error")[0]  # debug level: traced
    assert len(master.getEventCollection()) == 2 and not master._threadLock.locked()


def test_tick_without_front_end_still_collects_and_delivers(master, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    got = []
    master.setEventCallback(0, lambda *a: got.append(a), Description())
    master.tick((0, ev(1), False))
    assert len(got) == 1 and len(master.getEventCollection()) == 1


# ---- callbacks


def test_callback_shapes(master):
    got = []

    def six(a, b, c, d, e, f):
        got.append(("six", a, f))

    def seven(a, b, c, d, e, f, g):
        got.append(("seven", a, g))

    class Single(Description):
        def _parseEvent(self, event, port, dioEvent, n):
            return {"code": event[0]}, ""

    master.setEventCallback(0, six, Description())
    master.setEventCallback(1, seven, Description())
    master.setEventCallback(2, lambda one: got.append(("one", one)), Single())
    master.setEventCallback(3, six, Description(connected=False))
    master.tick((0, ev(1), False), (1, ev(2), False), (2, ev(3), False), (3, ev(4), False))
    assert got == [("six", "shaped", "tail6"), ("seven", "shaped", "tail7"), ("one", {"code": 3})]


def test_callback_arity_follows_the_host_introspection(master):
    got = []

    def six(a, b, c, d, e, f):
        pass

    @functools.wraps(six)
    def wrapped(*args):
        got.append(len(args))

    class Unhashable:
        __hash__ = None

        def __call__(self, a, b, c, d, e, f, g):
            got.append(7)

    master.setEventCallback(0, wrapped, Description())
    master.setEventCallback(1, Unhashable(), Description())
    master.tick((0, ev(1), False), (1, ev(2), False), (0, ev(3), False), (1, ev(4), False))
    assert got == [6, 7, 6, 7]


def test_callback_without_description_receives_the_logged_event(master):
    got = []
    master.setEventCallback(None, lambda *a: got.append(a))
    master.tick((2, ev(5, source=SOURCE.PORT, text="Power"), True))
    assert got == [("Power (pin2)", 5, "NOTIFICATION", "APPEARED", "PORT", 1,
                    local_clock(EPOCH) + ".250")]


def test_callback_may_use_the_master_while_it_runs(master):
    got = []
    master.setEventCallback(0, lambda *a: got.append(master.getEventCollection(0)), Description())
    master.tick((0, ev(1), False))
    assert got == [[(ev(1), False)]]


def test_callback_registration(master):
    f, d = print, Description()
    assert master.getEventCallback() is None and master.getEventCallback(1) is None
    master.setEventCallback(None, f, d)
    assert master.getEventCallback() is f and master._eventCallback == (f, d)
    master.setEventCallback(None, None)
    assert master.getEventCallback() is None
    master.setEventCallback(2, f, d)
    assert master._eventCallbacks == [None, None, (f, d), None]
    assert master.getEventCallback(2) is f and master.getEventCallback(1) is None
    with pytest.raises(TypeError, match="^Not a callable$"):
        master.setEventCallback(1, 5, d)
    assert master._eventCallbacks == [None, None, (f, d), None]
    master.setEventCallback(None, 5, d)  # the global entry is not tested
    assert master._eventCallback == (5, d)
    with pytest.raises(IndexError):
        master.setEventCallback(7, f, d)


def test_per_port_table_made_before_the_port_count_grows_with_it(master):
    master.numPorts = 0
    with pytest.raises(IndexError):
        master.setEventCallback(0, print)
    assert master._eventCallbacks == []
    master.numPorts = 2
    master.setEventCallback(1, print)
    assert master._eventCallbacks == [None, (print, None)]


def test_per_port_callback_starts_and_stops_the_timer(master, logger):
    master.setEventCollectionSize(None, 0)
    assert master._eventTimer is None
    master.setEventCallback(None, print, Description())  # a global callback alone does not
    assert master._eventTimer is None
    master.setEventCallback(0, print, Description())
    assert master._eventTimer is not None
    master.setEventCallback(0, None)
    assert master._eventTimer is None
    assert logger.of("info") == ["Starting event checking timer: 127.0.0.5",
                                 "Stopped event checking timer: 127.0.0.5"]


# ---- the log line


@pytest.mark.parametrize("event,description,text", [
    (ev(7, text="x"), None, "(7, <EventType.NOTIFICATION: 1>, <EventMode.APPEARED: 3>, <EventSource.DEVICE: 0>, 1, %r)"
     % EPOCH),
    (("n", 7, None, "APPEARED", "PORT", 2, "12:00:00"), "", "('n', 7, None, 'APPEARED', 'PORT', 2)"),
    (("n", 7, None, "APPEARED", "PORT", 2, "t"), "Short circuit",
     "('n', 7, None, 'APPEARED', 'PORT', 2): Short circuit"),
    ((7, TYPE.ERROR, MODE.APPEARED, SOURCE.PORT, 2, 0.5), None, "(7, 'ERROR', 'APPEARED', 'PORT', 2)"),
    ("plain", None, "plain"),
])
def test_log_event_line(master, logger, event, description, text):
    master.logEvent(3, event, description)
    assert logger.of("info") == ["127.0.0.5 port 3: Read event " + text]


def test_log_event_to_a_given_logger(master, logger):
    mine = type(logger)()
    master.logEvent(1, "e", logger=mine)
    assert mine.of("info") == ["127.0.0.5 port 1: Read event e"] and logger.lines == []


# ---- the polling period


class NoEvents(ScriptedMaster):
    @staticmethod
    def getMinEventCheckPeriod():
        return 0


def test_period_below_the_minimum_is_raised_and_given_to_the_running_timer(master, logger):
    master._eventCheckPeriod = 0.5
    with master._threadLock:
        master._setupEventTimer()
    first = master._eventTimer
    master.eventCheckPeriod = 0.05
    assert logger.of("warning") == ["Increasing event check period 0.05 to 0.1s."]
    assert master.eventCheckPeriod == 0.1
    assert master._eventTimer is first and first.interval == 0.1
    master.eventCheckPeriod = 0
    assert master._eventTimer is None and master.eventCheckPeriod == 0
    master.eventCheckPeriod = -1
    assert master._eventTimer is None and master.eventCheckPeriod == -1


def test_period_on_a_master_without_polled_events(logger, registry):
    m = NoEvents(ADDR, base=held_base())
    m._eventCheckPeriod = 0
    with pytest.raises(T.NotSupportedError, match="^Events not supported by this master$"):
        m.eventCheckPeriod = 1.0
    assert m.eventCheckPeriod == 0 and not m._threadLock.locked()
    m.eventCheckPeriod = 0
    assert m._eventTimer is None


def test_update_event_settings(master, logger):
    calls = []
    master._setupEventTimer = lambda: calls.append("setup")
    master.updateEventSettings(2, None, None, None, None)
    assert calls == ["setup"] and master._eventCollectionSizes == 10
    f, d = print, Description()
    master.updateEventSettings(2, 0.05, 5, f, d)
    assert calls == ["setup", "setup"]
    assert (master._eventCheckPeriod, master._eventCollectionSizes) == (0.1, [10, 10, 5, 10])
    assert master._eventCallbacks == [None, None, (f, d), None]


def test_update_event_settings_stops_at_a_failing_step(master):
    with master._threadLock:
        master._setupEventTimer()
    with pytest.raises(TypeError, match="Not a callable"):
        master.updateEventSettings(1, 1.0, 3, 5, None)
    assert master._eventTimer.interval == master._eventCheckPeriod == 1.0
    assert master._eventCollectionSizes == [10, 3, 10, 10] and master._eventCallbacks is None


# ---- the event timer's life


def test_check_lock(master):
    with pytest.raises(T.DriverException, match="^" + APP_ERROR.replace(".", r"\.") + "$"):
        master._checkLock()
    done, holder = lock_held_elsewhere(master._threadLock)
    try:
        assert master._checkLock() is None  # held by another thread counts
    finally:
        done.set()
        holder.join()


@pytest.mark.parametrize("op", ["_setupEventTimer", "_stopEventTimer", "_processWaitEvent"])
def test_lock_is_required(master, op):
    args = (0, ev(1), False) if op == "_processWaitEvent" else ()
    with pytest.raises(T.DriverException, match="^Application error"):
        getattr(master, op)(*args)


@pytest.mark.parametrize("period,sizes,callbacks,enabled", [
    (0.5, 10, None, True),
    (0, 10, None, False),
    (-1, 10, None, False),
    (0.5, [0, 0, 5, 0], None, True),
    (0.5, [0, 0, 0, 0], None, False),
    (0.5, 0, [None, None, None, None], False),
    (0.5, 0, [None, (print, None), None, None], True),
])
def test_event_collection_enabled(master, period, sizes, callbacks, enabled):
    master._eventCheckPeriod, master._eventCollectionSizes = period, sizes
    master._eventCallbacks = callbacks
    master._eventCallback = (print, None)
    master._connected = False  # the connection is not part of the decision
    assert master._isEventCollectionEnabled() is enabled


class Hooked(ScriptedMaster):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.hooks = []

    def _startEventCallback(self):
        self.hooks.append(("start", self._eventTimer is not None))

    def _stopEventCallback(self, disconnect=False):
        self.hooks.append(("stop", disconnect, self._eventTimer))


def test_timer_set_up_once_held_in_debug_and_stopped_with_hooks(logger, registry):
    m = Hooked(ADDR, base=held_base())
    with m._threadLock:
        m._setupEventTimer()
        timer = m._eventTimer
        m._setupEventTimer()
    assert m._eventTimer is timer and not timer.is_alive()
    assert timer.name == "EventTimer (Scripted: 127.0.0.5)" and timer.interval == 0.5
    assert timer.function.__self__ is m and timer.function.__func__ is PM._eventTimerCallback
    assert logger.of("info") == ["Starting event checking timer: 127.0.0.5"]
    with m._threadLock:
        m._stopEventTimer(True)
        m._stopEventTimer(True)  # no timer: no line, no hook
        m._setupEventTimer()
        m._eventCheckPeriod = 0
        m._setupEventTimer()
    assert m.hooks == [("start", True), ("stop", True, None), ("start", True), ("stop", False, None)]
    assert timer.cancelled
    assert logger.of("info")[1:] == ["Stopped event checking timer: 127.0.0.5",
                                     "Starting event checking timer: 127.0.0.5",
                                     "Stopped event checking timer: 127.0.0.5"]


def test_cancel_failure_forgets_the_timer(master, logger):
    class Stuck:
        def cancel(self):
            raise RuntimeError("stuck")

    master._eventTimer = Stuck()
    with master._threadLock, pytest.raises(RuntimeError):
        master._stopEventTimer()
    assert master._eventTimer is None and logger.of("info") == []


def test_class_level_constants():
    assert (PM.getDefaultEventCheckPeriod(), PM.getMinEventCheckPeriod(), PM.isSpeedSlow()) == \
        (0.5, 0.1, False)


# ---- collections and the FIFO


def fill(master, *ports, start=0):
    """Collects one event per given port, numbered from `start`."""
    events = [ev(start + i, counter=start + i) for i in range(len(ports))]
    master.tick(*[(p, e, False) for p, e in zip(ports, events)])
    return events


def assert_consistent(master):
    """Order record and cursors agree with the collections."""
    colls, order, fifo = state(master)
    assert (colls is None) == (fifo is None)
    if colls is None:
        assert order == []
        return
    assert len(colls) == len(fifo) == master.numPorts
    for p, coll in enumerate(colls):
        n = len(coll or [])
        assert order.count(p) == n and 0 <= fifo[p] <= n
        size = master._getEventCollectionSize(p)
        assert n <= max(size, 0)


def state(master):
    return (master._eventCollections, list(master.eventCollectionOrder), master.eventCollectionFifo)


def pop(master, port, times):
    return [master.popEventFifo(port) for _ in range(times)]


def test_empty_store(master):
    assert master.popEventFifo() == (None, None, None)
    assert master.popEventFifo(2) == (None, None, None)
    assert master.getEventCollection() == [] and master.getEventCollection(1) == []
    master.clearEventCollection()
    master.clearEventCollection(1)
    assert state(master) == (None, [], None)


def test_full_collection_drops_its_oldest_and_moves_the_cursor(master):
    events = fill(master, *[0] * 10)
    pop(master, 0, 4)
    assert master.eventCollectionFifo[0] == 4
    events += fill(master, 0, 0, start=10)
    assert master.getEventCollection(0) == [(e, False) for e in events[2:]]
    assert list(master.eventCollectionOrder) == [0] * 10
    assert master.eventCollectionFifo == [2, 0, 0, 0]
    assert master.popEventFifo(0) == (0, events[4], False)
    assert_consistent(master)


@pytest.mark.parametrize("cursor,size,kept,cursor_after,next_index", [
    (6, 3, 3, 0, 7),
    (9, 3, 3, 2, 9),
    (4, 0, 0, 0, None),
    (4, 20, 10, 4, 4),
])
def test_resizing_one_port(master, cursor, size, kept, cursor_after, next_index):
    events = fill(master, *[0] * 10)
    other = fill(master, 1, start=50)
    pop(master, 0, cursor)
    master.setEventCollectionSize(0, size)
    assert master.getEventCollection(0) == [(e, False) for e in events[10 - kept:]]
    assert list(master.eventCollectionOrder) == [0] * kept + [1]
    assert master.eventCollectionFifo[0] == cursor_after
    expected = (0, events[next_index], False) if next_index is not None else (0, None, None)
    assert master.popEventFifo(0) == expected
    assert master.getEventCollection(1) == [(other[0], False)]
    assert_consistent(master)


def test_size_zero_stops_collecting_that_port(master):
    fill(master, 0, 1)
    master.setEventCollectionSize(0, 0)
    fill(master, 0, 1, start=10)
    assert [p for p, _, _ in master.getEventCollection()] == [1, 1]
    assert_consistent(master)


@pytest.mark.parametrize("start,port,size,after", [
    (10, 2, 5, [10, 10, 5, 10]),
    (10, 2, 10, 10),
    ([10, 10, 5, 10], None, 7, 7),
    (10, None, [1, 0, "2", 3.9], [1, 0, 2, 3]),
    (10, None, (4, 4, 4, 4), [4, 4, 4, 4]),
    (10, 1, "6", [10, 6, 10, 10]),
    (10, 1, True, [10, 1, 10, 10]),
])
def test_collection_size_forms(master, start, port, size, after):
    master._eventCollectionSizes = start
    master.setEventCollectionSize(port, size)
    assert master._eventCollectionSizes == after
    assert master.getEventCollectionSize() == after
    assert master.getEventCollectionSize(3) == (after[3] if isinstance(after, list) else after)


def test_per_port_size_list_trims_every_port(master):
    fill(master, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3)
    master.setEventCollectionSize(None, [1, 0, 2, 3])
    assert [len(master.getEventCollection(p)) for p in range(4)] == [1, 0, 2, 3]
    assert list(master.eventCollectionOrder) == [3, 2, 3, 0, 2, 3]
    assert_consistent(master)


@pytest.mark.parametrize("port,size,error", [(1, [1, 2], TypeError), (1, "many", ValueError),
                                              (None, [1, "x"], ValueError)])
def test_bad_size_changes_nothing(master, port, size, error):
    with pytest.raises(error):
        master.setEventCollectionSize(port, size)
    assert master._eventCollectionSizes == 10 and not master._threadLock.locked()


def test_fifo_serves_ports_in_order_of_their_oldest_unread_entry(master):
    a1, b1, a2 = fill(master, 0, 1, 0)
    assert master.getEventCollection() == [(0, a1, False), (1, b1, False), (0, a2, False)]
    assert pop(master, None, 4) == [(0, a1, False), (0, a2, False), (1, b1, False),
                                    (None, None, None)]
    assert master.popEventFifo(1) == (1, None, None)
    assert master.getEventCollection(0) == [(a1, False), (a2, False)]  # popping removes nothing
    assert_consistent(master)


def test_clearing_one_port_keeps_the_others_in_place(master):
    a1, b1, a2, c1 = fill(master, 0, 1, 0, 2)
    master.popEventFifo()
    master.popEventFifo(1)
    master.clearEventCollection(0)
    assert master.getEventCollection() == [(1, b1, False), (2, c1, False)]
    assert master._eventCollections[0] == [] and master.eventCollectionFifo == [0, 1, 0, 0]
    assert master.popEventFifo() == (2, c1, False)
    assert_consistent(master)


def test_clearing_everything_starts_afresh(master):
    fill(master, 0, 1)
    master.setEventCollectionSize(1, 3)
    master.clearEventCollection()
    assert state(master) == (None, [], None) and master._eventCollectionSizes == [10, 3, 10, 10]
    (e,) = fill(master, 3, start=9)
    assert state(master) == ([None, None, None, [(e, False)]], [3], [0, 0, 0, 0])
    assert_consistent(master)


def test_event_order_record(master):
    for p in (1, 2, 1):
        master._addEventOrder(p)
    assert [master._removeEventOrder(), master._removeEventOrder(1), master._removeEventOrder()] == \
        [1, 1, 2]
    with pytest.raises(IndexError):
        master._removeEventOrder()
    with pytest.raises(ValueError):
        master._removeEventOrder(5)


# ---- wait events


def test_wait_event_run(master, registry):
    device = Description({0x1800: ("Lost", "Device lost")})
    registry.addConnectedDev((ADDR, 1), device)
    assert master.registerWaitEvent(1, 0x1800, MODE.APPEARED) is None
    assert master.getWaitEvent([1, 2]) == [(0x1800, MODE.APPEARED, None), None]
    master.feed((1, ev(0x1802), False), (1, ev(0x1800, mode=MODE.DISAPPEARED), False),
                (1, ev(0x1800), False))
    for _ in range(2):
        assert master.getWaitEvent(1) == (0x1800, MODE.APPEARED, None)
        assert master.getWaitEventRet(1) is None
    assert master.getWaitEvent(1) is None
    match = (named("Lost", 0x1800), "Device lost")
    assert master.getWaitEventRet([1, 2]) == [match, None]
    assert master.reads == [(1, 0)] * 4
    assert master.getEventCollection() == []  # events read by the wait are not collected
    assert master.getWaitEvent(1) is None and master.reads == [(1, 0)] * 4


def test_wait_event_matching_in_the_tick(master, registry):
    own = Description({5: ("Mine", "")})
    registry.addConnectedDev((ADDR, 0), Description({5: ("Registry's", "")}))
    master.registerWaitEvent(0, iodd=own)
    master.registerWaitEvent(2, 5, None, SOURCE.PORT)
    master.tick((0, ev(5), False), (0, ev(5, counter=2), False), (2, ev(5), False))
    assert master.getWaitEventRet(0)[0][0] == "Mine"
    assert master.getWaitEvent([0, 2]) == [None, (5, None, SOURCE.PORT)]
    assert [line.split(": Read event ")[1][:12] for line in master_info(master)] == \
        ["('Mine', 5, ", "(\"Registry's", "('', 5, 'NOT"]
    assert len(master.getEventCollection()) == 3  # a match does not consume the event
    assert master.reads[0] == (None, 2.0)


def master_info(master):
    return T.CommonDriverManager.iodd._logger.of("info")


def test_registered_description_names_without_a_registry_device(master):
    master.registerWaitEvent(3, 9, iodd=Description({9: ("Named", "by pattern")}))
    master.tick((3, ev(9), False))
    assert master.getWaitEventRet(3) == (named("Named", 9), "by pattern")


def test_wait_event_replacing_popping_and_arguments(master):
    master.registerWaitEvent(0)
    master.tick((0, ev(1), False))
    assert master.getWaitEventRet(0) is not None
    master.registerWaitEvent(0, 2)
    assert master.getWaitEventRet(0) is None and master.popWaitEvent([0]) == [(2, None, None)]
    assert master.popWaitEvent(0) is None
    master.registerWaitEvent(0, 3)
    master.registerWaitEvent(0, 4)
    assert master.getWaitEvent(0) == (4, None, None)
    assert master.getWaitEvent(None) is None and master.getWaitEvent((0, 1)) is None
    assert master._getWaitEvent(0) == (4, None, None) and master._popWaitEvent(0) == (4, None, None)
    assert master._popWaitEvent(0) is None


def test_wait_with_timer_running_reads_nothing(master):
    with master._threadLock:
        master._setupEventTimer()
    master.registerWaitEvent(1)
    master.feed((1, ev(1), False))
    assert master.getWaitEvent(1) == (None, None, None) and master.reads == []


@pytest.mark.parametrize("args,kwargs,expected_call", [
    ([5], {}, ((5,), {})),
    (None, {"b": 2}, ((), {"b": 2})),
    ((1, 2), {"c": 3}, ((1, 2), {"c": 3})),
    ([], None, ((), {})),
])
def test_exec_wait_event_command(master, args, kwargs, expected_call):
    calls = []

    def command(*a, **k):
        calls.append((a, k))
        return "done"

    master.registerWaitEvent(1, 7, command=command, args=args, kwargs=kwargs)
    master.registerWaitEvent(2, 7, args=[1])  # no command: arguments dropped
    assert master._waitEvents[2] == ((7, None, None), None, None)
    assert master.execWaitEventCommand([1, 2, 3]) == (True, ["done", None, None])
    assert calls == [expected_call]


def test_exec_wait_event_command_edges(master):
    assert master.execWaitEventCommand([0, 1]) == (False, [None, None])
    master.registerWaitEvent(0, command=lambda: None)
    assert master.execWaitEventCommand(iter([0])) == (True, [None])
    with pytest.raises(TypeError):
        master.execWaitEventCommand(0)
    master.registerWaitEvent(1, command=print, kwargs=[("a", 1)])
    with pytest.raises(TypeError, match="must be a mapping"):
        master.execWaitEventCommand([1])
    master.tick((0, ev(1), False))
    assert master.execWaitEventCommand([0]) == (False, [None])  # matched: nothing runs


def test_command_may_use_the_master(master):
    master.registerWaitEvent(0, command=lambda: master.getWaitEvent(0))
    assert master.execWaitEventCommand([0]) == (True, [(None, None, None)])


# ---- rendering


class Tmg(ScriptedMaster):
    @staticmethod
    def getMasterEventDef():
        return B.CommonMasterDriver._masterEvents["TMG"]

    def isMasterEventCode(self, code):
        return code in self.getMasterEventDef()

    def getMasterEventName(self, code, mode=None):
        return self.getMasterEventNameEx(self.getMasterEventDef(), code, mode)


@pytest.mark.parametrize("event,dio,iodd,name,description", [
    (ev(0x8CA0), False, None, "", ""),
    (ev(0x8CA0), True, Description({0x8CA0: ("Fault", "Too hot")}), "Fault (pin2)", "Too hot"),
    (ev(16, source=SOURCE.PORT, mode=MODE.DISAPPEARED), False, None,
     "Device has been disconnected: device is in operate", ""),
    (ev(16, source=SOURCE.MASTER, text="Own text"), True, None, "Own text (pin2)", ""),
    (ev(99, source=SOURCE.PORT), False, None, "", ""),
    (ev(16, source=SOURCE.PORT)[:6], False, Description(), "Device has been disconnected: line break",
     ""),
])
def test_event_names(logger, registry, event, dio, iodd, name, description):
    m = Tmg(ADDR)
    rendered, descr = m._parseEvent(event, dio, iodd)
    assert (rendered[0], descr) == (name, description)
    assert rendered[1:6] == (event[0], "NOTIFICATION", event[2].name, event[3].name, 1)


def test_plain_master_asks_no_master_event_name(logger, registry):
    m = ScriptedMaster(ADDR)
    assert m.isMasterEventCode(16) is False
    assert m._parseEvent(ev(16, source=SOURCE.MASTER), False)[0][0] == ""
    with pytest.raises(T.NotImplementedAbstract):
        m.getMasterEventName(16)
    with pytest.raises(T.NotImplementedAbstract):
        m.getMasterEventDef()


@pytest.mark.parametrize("type,text", [(TYPE.INFO, None), (None, None),
                                       (TYPE.NOTIFICATION, "NOTIFICATION"), (TYPE.ERROR, "ERROR")])
def test_type_text(master, type, text):
    assert master._parseEvent(ev(1, type=type), False)[0][2] == text


TZ = datetime.timezone.utc


@pytest.mark.parametrize("when,text", [
    (datetime.timedelta(minutes=3, seconds=5.123456), "0:03:05.123 after startup"),
    (datetime.timedelta(seconds=5), "0:00:05 after startup"),
    (datetime.timedelta(days=1, hours=2), "1 day, 2:00:00 after startup"),
    (datetime.timedelta(days=3, microseconds=999999), "3 days, 0:00:00.999 after startup"),
    (datetime.datetime(2024, 1, 2, 10, 20, 30), "10:20:30"),
    (datetime.datetime(2024, 1, 2, 10, 20, 30, 250000, tzinfo=TZ), "10:20:30.250"),
    (datetime.time(12, 34, 56, tzinfo=TZ), "12:34:56+00:00 after startup"),
    (datetime.time(1, 2, 3, 999999), "01:02:03.999 after startup"),
    (EPOCH, local_clock(EPOCH) + ".250"),
    (1_700_000_000, local_clock(1_700_000_000) + ".000"),
    # milliseconds that round to a whole second carry into the seconds
    (1_700_000_000.9996, local_clock(1_700_000_001) + ".000"),
    (1_700_000_059.9999, local_clock(1_700_000_060) + ".000"),
])
def test_time_text(master, when, text):
    assert master._parseEvent(ev(1, time=when), False)[0][6] == text


def test_epoch_time_text_is_always_a_valid_time(master):
    for k in range(2000):
        t = 1_700_000_000 + k * 0.0005
        text = master._parseEvent(ev(1, time=t), False)[0][6]
        time.strptime(text.split(".")[0], "%H:%M:%S")
        assert len(text.split(".")[1]) == 3


def test_wrong_description_answer_is_a_value_error(master):
    class Bad(Description):
        def _getEventNameDescr(self, code):
            return ("only",)

    with pytest.raises(ValueError):
        master._parseEvent(ev(1), False, Bad())


# ---- master event names

TMG = B.CommonMasterDriver._masterEvents["TMG"]
MASKED = ({0xD012: "plain"},
          {(0xC000, 0xF000): "Channel %s fault", (0x0, 0xFF00): "low %s", (0xC0FF, 0xC0FF): "all set"})


@pytest.mark.parametrize("events,code,mode,name", [
    (TMG, 16, MODE.APPEARED, "Device has been disconnected: line break"),
    (TMG, 16, MODE.SINGLE_SHOT, "Device has been disconnected: line break"),
    (TMG, 16, MODE.DISAPPEARED, "Device has been disconnected: device is in operate"),
    (TMG, 16, None, "Device has been disconnected: line break / device is in operate"),
    (TMG, 2, MODE.APPEARED, "a frame with a CRC error has been received"),
    (TMG, 3, None, ""),
    (B.CommonMasterDriver._masterEvents["IFM"], 0x1800, None, "No Device"),
    (MASKED, 0xC012, None, "Channel 18 fault"),
    (MASKED, 0xD012, None, "plain"),
    (MASKED, 0x0012, None, "low 18"),
    (MASKED, 0xC0FF, None, "all set"),  # the last matching key wins
    (MASKED, 0xE000, None, ""),
    ((TMG, {}), 27, None, "Retries have been detected"),
    ({5: ""}, 5, None, ""),
])
def test_master_event_name_ex(events, code, mode, name):
    assert PM.getMasterEventNameEx(events, code, mode) == name


def test_master_event_definition_pair_must_be_a_pair():
    with pytest.raises(ValueError):
        PM.getMasterEventNameEx((TMG, {}, {}), 2)


# ---- wrong-device and lost-device tracking

A, D, S = MODE.APPEARED, MODE.DISAPPEARED, MODE.SINGLE_SHOT

TRACKING = [
    # variant, [(mode, code)], expected (wrong, lost) of port 1 after each
    ("Std", [(A, 0x1802), (D, 0x1802)], [(True, False), (False, False)]),
    ("Std", [(A, 0x1800), (D, 0x1800)], [(None, True), (False, False)]),
    ("Std", [(A, 0x1802), (A, 0x1800)], [(True, False), (True, True)]),
    ("Std", [(S, 0x1803), (A, 0x6001)], [(False, None), (True, False)]),
    ("Std", [(A, 0x1801), (A, 0x1804), (A, 16)], [(None, None)] * 3),
    ("Tmg", [(A, 26), (A, 72), (D, 64)], [(True, False), (True, False), (False, False)]),
    ("Tmg", [(A, 63), (A, 73), (A, 0x1800)], [(None, None)] * 3),
    ("Tmg", [(A, 16), (D, 16)], [(None, True), (False, False)]),
    ("Tmg", [(A, 26), (S, 36)], [(True, False), (False, False)]),
]


@pytest.mark.parametrize("variant,events,after", TRACKING)
def test_master_event_state_tracking(variant, events, after):
    update = getattr(PM, "_processMaster%sEventsState" % variant)
    wrong, lost = {}, {}
    for (mode, code), expected in zip(events, after):
        assert update(mode, code, None, ADDR, 1, wrong, lost) is None
        assert (wrong.get(1), lost.get(1)) == expected
    assert set(wrong) <= {1} and set(lost) <= {1}


@pytest.mark.parametrize("raw,mode,kind", [
    (0xC5, MODE.APPEARED, 0), (0x82, MODE.DISAPPEARED, 0), (0x40, MODE.SINGLE_SHOT, 0),
    (0x15, 0, TYPE.NOTIFICATION), (0x35, 0, TYPE.ERROR), (0x24, 0, TYPE.WARNING),
    (0xD0, MODE.APPEARED, TYPE.NOTIFICATION), (0xC3, MODE.APPEARED, 0),
])
def test_raw_event_qualifier(raw, mode, kind):
    got_mode = B.CommonMasterDriver._evModeFromRaw(raw)
    got_kind = B.CommonMasterDriver._evTypeFromRaw(raw)
    assert (got_mode, got_mode.__class__) == (mode, mode.__class__)
    assert (got_kind, got_kind.__class__) == (kind, kind.__class__)
