"""The stream's two roads and the event-buffer read's two roads give the same
results: a running stream's engine (nothing overridden) against ticks,
readers, process-data reads and the table's add_row overridden from Python
(calling the framework's own), on the scripted master and on the simulator;
an owner whose event poll is a family's idle poll against one whose poll is
overridden.  The samples' time stamps are the values datetime.now() gives."""
import datetime
import gc
import os
import threading
import time
import weakref

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from scripted_stream_master import (PdDescription, ScriptedStreamMaster, logger, registry,  # noqa: F401
                                    wait_until)
from sim_standin import CapturingLogger, FrontEnd, attach, base, connected, frontend, master  # noqa: F401
from program_changes import ACTIONS
from stream_cycles import stop_beside_a_held_tick

N = 6


class NamedTick(ScriptedStreamMaster):
    def _pdStreamTimerCallback(self):
        return super()._pdStreamTimerCallback()


class NamedReader(ScriptedStreamMaster):
    def readStreamProcessData(self, finish=False):
        return super().readStreamProcessData(finish)


class PythonRowTable(T.ProcessDataStreamTable):
    def add_row(self, row, *, divider=False):
        return super().add_row(row, divider=divider)


class PythonRowAdder(ScriptedStreamMaster):
    """Its stream table's add_row is overridden from Python."""

    def _preparePdStream(self, *args):
        super()._preparePdStream(*args)
        self._pdTable.__class__ = PythonRowTable


class RecordingLock:
    """A lock of its own type: the tick calls its methods."""

    def __init__(self):
        self.lock, self.calls = threading.Lock(), []

    def acquire(self, blocking=True, timeout=-1):
        self.calls.append(("acquire", blocking, timeout))
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.calls.append(("release",))
        self.lock.release()


def await_the_target(master):
    """No sample before the stop has set its target of N: a loaded machine
    that reached the target before the stop was called would stop without a
    limit and record beyond it."""
    deadline = time.monotonic() + 5
    while master._pdMaxNum != N and time.monotonic() < deadline:
        time.sleep(0.001)


def run_stream(master, tmp_path, fail_at=None, fault="read", **start):
    reads = iter(range(1, 1000))

    def pd():
        await_the_target(master)
        k = next(reads)
        if k == fail_at and fault == "read":
            raise OSError("read %d failed" % k)
        return bytes([k, 2 * k])

    def decode(raw):
        # A record with a field the table has no column for: its row is refused.
        extra = {"c": 0} if raw[0] == fail_at and fault == "row" else {}
        return {"a": raw[0], "b": raw[1], **extra}

    master.pd = pd
    got = []
    iodd = PdDescription(fields={"a": "T1", "b": "T2"}, decode=decode)
    master.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 5, True, iodd=iodd, readNamedValues=True,
                                  callback=lambda index, time, data: got.append((index, data)), **start)
    master.engine = hasattr(master._pdTimer, "_run")
    table = master.streamProcessDataStop(maxNumber=N)
    lines = (tmp_path / "s.tsv").read_text().splitlines()
    assert all(type(r) is list and type(r[0]) is datetime.datetime for r in table.rows)
    assert table.dividers == [False] * len(table.rows)
    return ([r[1:] for r in table.rows], [l.split("\t", 1)[1] for l in lines[1:]], got,
            master.streamProcessDataGetNumErrors())


@pytest.mark.filterwarnings("ignore:Traceback:RuntimeWarning")
@pytest.mark.parametrize("fail_at, fault", [(None, None), (3, "read"), (3, "row")])
def test_engine_and_named_roads_stream_the_same(registry, logger, tmp_path, fail_at, fault):
    results = {}
    roads = ((ScriptedStreamMaster, True), (NamedTick, False), (NamedReader, True), (PythonRowAdder, True))
    for cls, on_engine in roads:
        logger.lines.clear()
        m = cls()
        rows, file_lines, callbacks, errors = run_stream(m, tmp_path, fail_at, fault)
        assert m.engine == on_engine
        index = [i for c in callbacks for i in c[0]]
        data = [d for c in callbacks for d in c[1]]
        # Timing decides whether a tick runs after the limit (a line without
        # count) and whether a loaded machine makes a tick overrun its period;
        # an error's trace names the road's own frames.
        lines = sorted({(level, text.split("Traceback")[0]) for level, text in logger.lines
                        if text != "PD stream callback triggered: 127.0.0.9" and "took longer" not in text})
        results[cls.__name__] = (rows, file_lines, index, data, errors, lines)
    engine = results["ScriptedStreamMaster"]
    expected = [[k, 2 * k] for k in range(1, N + 2) if k != fail_at][:N]
    assert engine[0] == expected and engine[3] == [{"a": a, "b": b} for a, b in expected]
    assert engine[4] == (1 if fail_at else 0)
    if fault == "row":
        assert ("error", "PD stream callback error: Row has incorrect number of values, (actual) 4!=3 (expected)") \
            in engine[5]
        assert "3\t6\t0" in engine[1]    # the file line is written before the row is refused
    for road in ("NamedTick", "NamedReader", "PythonRowAdder"):
        assert results[road] == engine, road


def test_a_tick_set_on_the_instance_takes_the_stream_off_the_engine(registry, logger, tmp_path):
    m = ScriptedStreamMaster()
    ticks = []
    own = m._pdStreamTimerCallback

    def tick():
        ticks.append(1)
        return own()

    m._pdStreamTimerCallback = tick
    rows, *_ = run_stream(m, tmp_path)
    assert not m.engine and ticks and rows[:N] == [[k, 2 * k] for k in range(1, N + 1)]


@pytest.mark.parametrize("road", [NamedTick, NamedReader])
def test_named_roads_drop_what_a_held_tick_reads_after_the_stop(registry, logger, tmp_path, road):
    m = road()

    def hold_read(hold):
        m.pd = lambda: (hold(), b"\x0a\x1b")[1]
    stop_beside_a_held_tick(m, 1, tmp_path, "lock", hold_read, record=False)


class OwnStat(ScriptedStreamMaster):
    """The framework's own `_getStat`; the read keeps the statistics it is given."""
    _getStat = B.PortmastDriver._getStat

    def readProcessData(self, ports, stat, noLock=False):
        self.stats.append(stat)
        return b"\x01\x02"


def test_a_stream_reads_with_the_statistics_of_the_current_store(registry, logger, monkeypatch):
    m = OwnStat()
    m.stats = []
    first, second = T.Statistics([]), T.Statistics([])
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", first)
    m.streamProcessDataStart(1, None, 5, True)
    assert wait_until(lambda: len(m.stats) >= 2)
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", second)
    n = len(m.stats)
    assert wait_until(lambda: len(m.stats) >= n + 2)
    m.streamProcessDataStop()
    views = {id(v): v for v in m.stats}
    assert len(views) == 2 and m.stats[-1] is m._getStat(1)
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", first)
    assert m.stats[0] is m._getStat(1)


def test_a_row_holding_a_container_stays_with_the_collector(registry, logger):
    class Marker:
        pass

    m = ScriptedStreamMaster()
    holder = [Marker()]
    marker = weakref.ref(holder[0])
    m.streamProcessDataStart(1, None, 5, True, iodd=PdDescription(fields={"a": "T1", "b": "T2"},
                                                                   decode=lambda raw: {"a": holder, "b": raw[1]}))
    row = m.streamProcessDataStop(maxNumber=1).rows[0]
    holder.append(row)       # a cycle through the row
    del holder, row, m
    gc.collect()
    assert marker() is None


@pytest.fixture
def zone(monkeypatch):
    """Local time in a zone with daylight saving time."""
    monkeypatch.setenv("TZ", "Europe/Berlin")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


BERLIN_BACK_2023 = 1698541200      # 2023-10-29 01:00 UTC: 03:00 CEST becomes 02:00 CET
BERLIN_AHEAD_2024 = 1711846800     # 2024-03-31 01:00 UTC: 02:00 CET becomes 03:00 CEST


@pytest.mark.parametrize("secs", [BERLIN_BACK_2023 + d for d in (-3601, -3600, -1, 0, 1, 3599, 3600)]
                         + [BERLIN_AHEAD_2024 + d for d in (-1, 0, 1)] + [0, 86399, 951782400])
@pytest.mark.parametrize("nsec", [0, 999, 1000, 123456789, 999999999])
def test_sample_stamps_are_what_datetime_now_gives(registry, zone, secs, nsec):
    stamp = stamp_at(secs, nsec)
    expected = datetime.datetime.fromtimestamp(secs).replace(microsecond=nsec // 1000)
    assert type(stamp) is datetime.datetime and stamp.tzinfo is None
    assert (stamp, stamp.fold) == (expected, expected.fold)


def stamp_at(secs, nsec, timer=[]):
    """The stamp a stream gives its sample for a wall-clock reading."""
    if not timer:
        m = ScriptedStreamMaster()
        m.streamProcessDataStart(1, None, 5, True)
        timer.append(type(m._pdTimer))
        m.streamProcessDataStop(maxNumber=1)
    return timer[0]._stampAt(secs, nsec)


@pytest.mark.parametrize("secs,nsec", [(2**61, 0), (-2**61, 0), (2**63 - 1, 999_999_999)])
def test_a_reading_beyond_every_date_is_refused(secs, nsec):
    # As the host's datetime.fromtimestamp refuses it; no overflow on the way.
    with pytest.raises((OSError, OverflowError, ValueError)):
        stamp_at(secs, nsec)


@pytest.mark.parametrize("zones", [("UTC", "Europe/Berlin"), ("Europe/Berlin", "America/New_York"),
                                   ("Asia/Kolkata", "Europe/Berlin")])
def test_stamps_follow_a_change_of_zone_and_a_clock_step(registry, monkeypatch, zones):
    # A second, the hour before (a clock step back), the next second and the
    # first again, in one zone after the other and back (the same second on
    # either side of each change): each as datetime shows it there.
    try:
        for tz in zones + zones[:1]:
            monkeypatch.setenv("TZ", tz)
            time.tzset()
            for secs in (BERLIN_BACK_2023, BERLIN_BACK_2023 - 3600, BERLIN_BACK_2023 + 1, BERLIN_BACK_2023):
                stamp = stamp_at(secs, 5000)
                expected = datetime.datetime.fromtimestamp(secs).replace(microsecond=5)
                assert (tz, stamp, stamp.fold) == (tz, expected, expected.fold)
    finally:
        monkeypatch.undo()
        time.tzset()


JULY_2024 = 1719835200     # 2024-07-01 12:00 UTC


@pytest.mark.parametrize("takes", ["tzset", "mktime"])
def test_stamps_follow_new_rules_of_one_zone_name_within_a_second(registry, monkeypatch, takes):
    # The same zone names and offsets, only the rules differ: summer time
    # in July, then none; the same second stamped on either side of the
    # change.  The C library takes the new rules at `time.tzset` or at a
    # `time.mktime` (which reads the zone anew without the host's tzset).
    hours = []
    try:
        for tz in ("EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M11.1.0,M11.2.0", "EST5EDT,M3.2.0,M11.1.0"):
            monkeypatch.setenv("TZ", tz)
            if takes == "tzset":
                time.tzset()
            else:
                time.mktime(time.gmtime(0))
            stamp = stamp_at(JULY_2024, 1000)
            expected = datetime.datetime.fromtimestamp(JULY_2024).replace(microsecond=1)
            assert (tz, stamp, stamp.fold) == (tz, expected, expected.fold)
            hours.append(stamp.hour)
        assert hours == [8, 7, 8]
    finally:
        monkeypatch.undo()
        time.tzset()


def test_the_folds_of_a_zone_are_found(registry, zone):
    assert [stamp_at(BERLIN_BACK_2023 + d, 0).fold for d in (-3600, 0)] == [0, 1]


def test_stream_stamps_lie_between_datetime_now_readings(registry, logger):
    m = ScriptedStreamMaster()
    before = datetime.datetime.now()
    m.streamProcessDataStart(1, None, 5, True)
    table = m.streamProcessDataStop(maxNumber=3)
    after = datetime.datetime.now()
    assert all(before <= r[0] <= after for r in table.rows)


def test_a_lock_of_another_type_is_called_through_its_methods(registry, logger, tmp_path):
    m = ScriptedStreamMaster()
    m._commThreadLock = lock = RecordingLock()
    rows, *_ = run_stream(m, tmp_path)
    assert len(rows) == N
    assert lock.calls[0] == ("acquire", True, 0.0025)
    assert lock.calls[1::2] == [("release",)] * (len(lock.calls) // 2) and not lock.lock.locked()


def test_engine_tick_waits_for_a_busy_plain_lock_and_gives_up(registry, logger):
    m = ScriptedStreamMaster()
    m._commThreadLock.acquire()
    try:
        m.streamProcessDataStart(1, None, 5, True)
        assert wait_until(lambda: ("warning", "PD stream (127.0.0.9): Failed to get lock") in logger.lines)
        assert m.reads == 0
    finally:
        m._commThreadLock.release()
    m.streamProcessDataStop(maxNumber=2)
    assert m.reads >= 2 and m.streamProcessDataGetNumErrors() == 0


def sim_stream(m, dev):
    core = dev._dev

    def read():   # the device's own answer, once the stop has set its target
        await_the_target(m)
        return type(core).readProcessData(core)
    core.readProcessData = read
    try:
        m.streamProcessDataStart(1, sampleTimeMs=5, timedSampling=True)
        table = m.streamProcessDataStop(1, maxNumber=N)
    finally:
        del core.readProcessData
    return [r[1:] for r in table.rows]


def test_simulator_direct_reader_and_overridden_reader_agree(connected, frontend):
    dev = attach(connected, 1, pdIn=b"\x01\x02")
    direct = sim_stream(connected, dev)
    calls = []
    own = type(connected).readProcessData

    def overridden(ports, stat, noLock=False):
        calls.append((ports, noLock))
        return own(connected, ports, stat, noLock)

    connected.readProcessData = overridden     # an instance attribute shadows the class's reader
    shadowed = sim_stream(connected, dev)
    assert direct == shadowed == [[b"\x01\x02"]] * N
    assert calls and set(calls) == {(1, True)}


class Counted:
    """Stands in for one of the master's operations (or the front-end) from
    the moment it is written: counts its calls."""

    def __init__(self):
        self.calls = 0


def write_instance_op(m, name, counted, monkeypatch):
    own = getattr(type(m), name)

    def op(*args, **kw):
        counted.calls += 1
        return own(m, *args, **kw)
    monkeypatch.setattr(m, name, op, raising=False)


def write_class_op(m, name, counted, monkeypatch):
    own = getattr(type(m), name)

    def op(self, *args, **kw):
        counted.calls += 1
        return own(self, *args, **kw)
    monkeypatch.setattr(type(m), name, op)


class CountingLogger(CapturingLogger):
    def __init__(self, counted):
        super().__init__()
        self.counted = counted

    def debugPeriodic(self, fmt, *args):
        self.counted.calls += 1


def write_logger(m, frontend, counted, monkeypatch):
    monkeypatch.setattr(frontend, "_logger", CountingLogger(counted))


class LoggerByDefault:
    """A front-end of a plain class whose logger is the class's until one
    is written on the object: that write adds an attribute to it."""
    _logger = None

    def __init__(self):
        self.name = "front-end"


def write_new_logger(m, frontend, counted, monkeypatch):
    monkeypatch.setattr(frontend, "_logger", CountingLogger(counted), raising=False)


def write_frontend(m, frontend, counted, monkeypatch):
    other = FrontEnd()
    other._logger = CountingLogger(counted)
    monkeypatch.setattr(T.CommonDriverManager, "iodd", other)


@pytest.mark.parametrize("write", [
    lambda m, fe, c, mp: write_instance_op(m, "readProcessData", c, mp),
    lambda m, fe, c, mp: write_class_op(m, "readProcessData", c, mp),
    lambda m, fe, c, mp: write_instance_op(m, "_getStat", c, mp),
    lambda m, fe, c, mp: write_class_op(m, "_getStat", c, mp),
    lambda m, fe, c, mp: write_instance_op(m, "readStreamProcessData", c, mp),
    lambda m, fe, c, mp: write_class_op(m, "readStreamProcessData", c, mp),
    write_logger,
    write_new_logger,
    write_frontend,
], ids=["instance reader", "class reader", "instance statistics", "class statistics", "instance stream reader",
        "class stream reader", "front-end's logger", "new attribute on a plain object", "front-end"])
@pytest.mark.parametrize("recorded", [False, True], ids=["shared tick", "own thread"])
def test_what_a_running_stream_looks_up_is_looked_up_again_once_written(connected, frontend, monkeypatch, tmp_path,
                                                                        write, recorded):
    """A running stream on the simulator's own road (its ticks on a shared
    thread, or on its own for a recording), then an operation of its master,
    the front-end or its logger written: the ticks after use the new one."""
    dev = attach(connected, 1, pdIn=b"\x01\x02")
    # No tick's line until the write.
    if write is write_new_logger:
        frontend = LoggerByDefault()
        monkeypatch.setattr(T.CommonDriverManager, "iodd", frontend)
    else:
        frontend._logger = None
    counted = Counted()
    connected.streamProcessDataStart(1, str(tmp_path / "s.tsv") if recorded else None, sampleTimeMs=2,
                                     timedSampling=True)
    try:
        assert hasattr(connected._pdTimer, "_run")
        assert wait_until(lambda: len(connected._pdTable.rows) >= 2)
        write(connected, frontend, counted, monkeypatch)
        assert wait_until(lambda: counted.calls >= 2)
    finally:
        connected.streamProcessDataStop(1)
    assert connected.streamProcessDataGetNumErrors() == 0


def test_a_limit_written_to_a_running_stream_holds_from_the_next_tick(connected, frontend):
    dev = attach(connected, 1, pdIn=b"\x01\x02")
    core, reads = dev._dev, []

    def read():
        reads.append(1)
        return type(core).readProcessData(core)
    core.readProcessData = read
    connected.streamProcessDataStart(1, sampleTimeMs=2, timedSampling=True)
    try:
        assert wait_until(lambda: len(connected._pdTable.rows) >= 2)
        # A tick under way when the limit is written may still add its row.
        limit = len(connected._pdTable.rows) + 1
        connected._pdMaxNum = limit
        n = len(reads)
        assert wait_until(lambda: len(reads) >= n + 3)
        assert len(connected._pdTable.rows) == limit
        connected._pdMaxNum = 0     # and lifted again
        assert wait_until(lambda: len(connected._pdTable.rows) >= limit + 2)
    finally:
        connected.streamProcessDataStop(1)


class IdlePollOwner(P.RestCommDriver, B.IpCommDriver, B.IoddBaseDriver):
    def __init__(self):
        B.IoddBaseDriver.__init__(self)
        B.IpCommDriver.__init__(self)
        self._hasConnErr = {}


class PollingOwner(IdlePollOwner):
    def _checkUpdateEvents(self, address=None):
        self.polls.append((address, self._threadLock.locked()))
        return super()._checkUpdateEvents(address)


ADDR = "127.0.0.41"


def tmg_event(port, code):
    record = bytes([3, 0xC0, 0x30, 0xAA, 0]) + code.to_bytes(2, "little")
    body = bytes([0x02, 0x04, port]) + record
    return (len(body) + 2).to_bytes(2, "little") + body


@pytest.mark.parametrize("override", ["class", "instance"])
def test_event_buffer_read_with_idle_and_overridden_poll(registry, override):
    def drain(owner):
        for port, code in [(1, 16), (2, 17), (1, 18)]:
            owner._processEventTmg(tmg_event(port, code), ADDR)
        reads = [owner._readEventBuffer(ADDR, 2), owner._readEventBuffer(ADDR), owner._readEventBuffer(ADDR),
                 owner._readEventBuffer(ADDR), owner._readEventBuffer("127.0.0.42")]
        return [(p, e if e is None else (e[0], e[4])) for p, e in reads]

    idle = IdlePollOwner()
    if override == "class":
        polled = PollingOwner()
        polled.polls = []
        polls = polled.polls
    else:
        polled, polls = IdlePollOwner(), []
        polled._checkUpdateEvents = lambda address=None: polls.append((address, polled._threadLock.locked()))
    assert drain(idle) == drain(polled) == [(2, (17, 1)), (1, (16, 1)), (1, (18, 2)), (None, None),
                                            (None, None)]
    assert polls == [(ADDR, False)] * 4 + [("127.0.0.42", False)]


def rows_after(m, more):
    n = len(m._pdTable.rows)
    assert wait_until(lambda: len(m._pdTable.rows) >= n + more)


@pytest.mark.parametrize("action", sorted(ACTIONS))
@pytest.mark.parametrize("name", ["readProcessData", "_getStat", "readStreamProcessData", "debugPeriodic"])
def test_a_step_changed_on_a_running_stream_is_taken_from_the_next_tick(connected, frontend, name, action):
    """A running stream on the simulator's own road, then one of its steps
    changed on the master (the tick's line: on the front-end's logger, a
    plain object of a few attributes, which logs no such line itself), its
    class or by a class assignment: the ticks after take the new step; once
    the change is undone, none does."""
    attach(connected, 1, pdIn=b"\x01\x02")
    holder = connected
    if name == "debugPeriodic":
        holder = frontend._logger = T.Logger(3)
    calls = []

    def standin(step, obj, *args, **kw):
        calls.append(1)
        return step(obj, *args, **kw)
    connected.streamProcessDataStart(1, sampleTimeMs=2, timedSampling=True)
    try:
        rows_after(connected, 2)
        undo = ACTIONS[action](holder, name, standin)
        try:
            assert wait_until(lambda: len(calls) >= 2)
        finally:
            undo()
        rows_after(connected, 2)     # a tick under way at the undo has ended
        taken = len(calls)
        rows_after(connected, 3)
        assert len(calls) == taken
    finally:
        connected.streamProcessDataStop(1)
    assert connected.streamProcessDataGetNumErrors() == 0


def test_a_lock_property_is_read_at_every_tick(connected, frontend):
    """The bus-access lock as a property computed from other state (given by
    a class assignment to a running stream's master): while it names a lock
    the program holds, no tick reads; once it names a free one, ticks read."""
    attach(connected, 1, pdIn=b"\x01\x02")
    free, held = threading.Lock(), threading.Lock()
    now = {"lock": free}
    cls = type(connected)
    connected.streamProcessDataStart(1, sampleTimeMs=2, timedSampling=True)
    try:
        rows_after(connected, 2)
        connected.__class__ = type("LockByState", (cls,), {"_commThreadLock": property(lambda self: now["lock"])})
        rows_after(connected, 2)
        def refused():
            return sum("Failed to get lock" in text for _, text in frontend._logger.lines)
        with held:
            now["lock"] = held
            # Ticks run one after another: after one refused, none reads.
            assert wait_until(lambda: refused() >= 1)
            n, after = len(connected._pdTable.rows), refused()
            assert wait_until(lambda: refused() >= after + 3)
            assert len(connected._pdTable.rows) == n
            now["lock"] = free
            rows_after(connected, 2)
    finally:
        connected.streamProcessDataStop(1)
        connected.__class__ = cls
