"""Stream start and stop end to end on the stream timer's thread: table,
file, counters, thread name and event checking; the start codes, the stop
target, and what a refused start or an overlapping or stalled stop leaves."""
import threading
import time

import pytest

from out_of_range import LONG_SPANS, ids
from scripted_stream_master import (B, ScriptedStreamMaster, T, logger,  # noqa: F401
                                    registry, wait_until)
from stream_cycles import stop_beside_a_held_tick

JOIN = 5.0


@pytest.fixture(autouse=True)
def no_stream_outlives_its_test():
    counters = (B.IoddBaseDriver.numStreamingActive(), B.IoddBaseDriver.numStreamPlottingActive())
    yield
    left = [t for t in threading.enumerate() if t.name.startswith("StreamTimer (")]
    for t in left:
        t.cancel()
        t.join(JOIN)
    assert not left, "stream timers left running: %r" % left
    B.IoddBaseDriver._numStreamingActive, B.IoddBaseDriver._numStreamPlottingActive = counters


@pytest.fixture
def master(registry, logger):
    m = ScriptedStreamMaster()
    yield m
    if m._pdTimer is not None:
        m.streamProcessDataStop()


def no_sample_before_the_target(master, n):
    """The timed reads wait until the stop has set its target of n samples: a
    loaded machine whose ticks took more before the stop was called would
    have recorded beyond it."""
    pd = master.pd

    def read():
        deadline = time.monotonic() + JOIN
        while master._pdMaxNum != n and time.monotonic() < deadline:
            time.sleep(0.001)
        return pd
    master.pd = read


def test_timed_stream_stopped_at_five_rows(master, logger, tmp_path):
    path = tmp_path / "rec.tsv"
    active = B.IoddBaseDriver.numStreamingActive()
    no_sample_before_the_target(master, 5)
    master.streamProcessDataStart(2, str(path), 10, True)
    timer = master._pdTimer
    assert timer.name == "StreamTimer (Scripted: '127.0.0.9', 2)" and timer.interval == 0.01
    assert isinstance(timer, T.RepeatTimer) and master.isStreamingActive(2)
    assert B.IoddBaseDriver.numStreamingActive() == active + 1 and master.ops() == ["disableEvents", "start"]

    table = master.streamProcessDataStop(maxNumber=5)
    assert table is master.getStreamTable() and len(table) == 5
    assert master.ops() == ["disableEvents", "start", "enableEvents"]     # no stop command when timed
    assert not timer.is_alive() and timer.cancelled and master._pdTimer is None
    assert B.IoddBaseDriver.numStreamingActive() == active and master._pdFile is None
    assert path.read_bytes().count(b"\r\n") == 6
    assert "Starting PD stream timer: 127.0.0.9 (period 0.01s, sampleTime 10.0ms, hw=False)" in logger.of("info")
    assert logger.of("info")[-1] == "Stopped PD stream timer: 127.0.0.9 (read 5 values)"


def test_hardware_stream_final_read_collects_the_rest(master):
    master.streamProcessDataStart(1, None, 20)
    assert master._pdTimer.interval == 0.2 and not master._pdTimedReading
    master.produce([bytes([i]) for i in range(6)], 0.01).join(JOIN)
    table = master.streamProcessDataStop()
    assert [r[1] for r in table.rows] == [bytes([i]) for i in range(6)]
    assert master.ops() == ["disableEvents", "start", "stop", "enableEvents"] and master._pdStreamEnd


def test_no_stream_data_found_leaves_the_stream_running(master):
    master.streamProcessDataStart(1, None, 10)
    with pytest.raises(T.LinquoException, match="^No stream data found$"):
        master.streamProcessDataStop(maxNumber=3)
    assert master._pdTimer is not None and master._pdMaxNum == 3
    assert len(master.streamProcessDataStop()) == 0


@pytest.mark.parametrize("answer, requested, timed, period, warning", [
    ((0, 100), 100, False, 0.2, None),
    ((0, 1000), 1000, False, 0.5, None),
    ((-1, 50), 40, True, 0.05, "Stream process data sample time set to 50 ms (requested: 40 ms)"),
])
def test_start_answers(master, logger, answer, requested, timed, period, warning):
    master.startAnswer = answer
    master.streamProcessDataStart(1, None, requested)
    assert master._pdTimedReading is timed and master._pdTimer.interval == period
    assert master._pdSampleTimeMs == answer[1]
    assert logger.of("warning") == ([warning] if warning else [])
    assert ("hw=%s)" % (not timed)) in logger.of("info")[-1]


@pytest.mark.parametrize("answer, error", [
    ((3, 100), "Failed to start process data stream: code 0x3"),
    ((255, 100), "Failed to start process data stream: code 0xFF"),
    (T.DriverException("master says no"), "master says no"),
])
def test_failed_start_resumes_events_closes_the_file_and_allows_a_new_start(master, tmp_path, answer, error):
    master.startAnswer = answer
    with pytest.raises(T.LinquoException) as e:
        master.streamProcessDataStart(1, str(tmp_path / "f.tsv"), 100)
    assert str(e.value) == error and master.ops() == ["disableEvents", "start", "enableEvents"]
    assert master._pdTimer is None and master._pdFile is None and master._pdWriter is None
    master.startAnswer = None
    master.streamProcessDataStart(1, None, 100, True)         # no file: nothing reaches f.tsv
    master.streamProcessDataStop(maxNumber=1)
    assert (tmp_path / "f.tsv").read_bytes() == b"time\tPD (bytes)\r\n"


@pytest.mark.parametrize("kwargs, error", [
    ({"sampleTimeMs": 0}, "Sample time should be > 0"),
    ({"sampleTimeMs": -5}, "Sample time should be > 0"),
    ({"filename": lambda s: None, "callback": len}, "Callback is specified twice. Use only one of both options!"),
    ({"filename": ["value"], "plot": True}, "Plot is specified twice. Use only one of both options!"),
])
def test_argument_errors(master, kwargs, error):
    master._checkRefreshConnection = lambda: master.calls.append(("refresh",))
    with pytest.raises(ValueError, match="^%s$" % error):
        master.streamProcessDataStart(1, **kwargs)
    assert ("refresh",) in master.calls if kwargs.get("sampleTimeMs", 1) > 0 else master.calls == []


SAMPLE_TIMES = [(v * 1000, e) for v, e in LONG_SPANS]      # milliseconds


@pytest.mark.parametrize("sampleTimeMs, error", SAMPLE_TIMES, ids=ids(SAMPLE_TIMES))
def test_sample_times_no_clock_counts_are_refused_before_anything_starts(master, sampleTimeMs, error):
    with pytest.raises(error):
        master.streamProcessDataStart(1, None, sampleTimeMs, True)
    assert master._pdTimer is None and master.ops() == []


def test_function_as_file_name_is_the_callback(master):
    got = []

    def sink(series):
        got.append(series)

    no_sample_before_the_target(master, 2)
    master.streamProcessDataStart(1, sink, 10, True)
    master.streamProcessDataStop(maxNumber=2)
    assert master._pdFile is None and sum(len(s["index"]) for s in got) == 2


def test_refused_second_start_leaves_the_running_stream_alone(master):
    master.streamProcessDataStart(1, None, 10, True)
    queues, master._plotQueues["line"] = master._plotQueues, "pending"
    master._plotCategories["line"] = ["low"]
    master._pdErrors = 4
    with pytest.raises(T.LinquoException, match="^Process data streaming already running$"):
        master.streamProcessDataStart(1, None, 10, True)
    assert master._plotQueues == {"line": "pending"} and master._plotCategories == {"line": ["low"]}
    assert master._pdErrors == 4 and master.ops().count("start") == 1
    master._plotQueues.clear()
    master.streamProcessDataStop()


@pytest.mark.parametrize("number, secs, target", [
    (50, 0, (50, 5.0)),
    (0, 2, (20, 2.0)),
    (50, 2, (20, 2.0)),
    (0, 0.05, (1, 0.1)),
    (0, 2.5, (25.0, 2.5)),
    (0, 0, (0, 0)),
])
def test_stop_target(master, number, secs, target):
    master.startAnswer = (0, 100)
    master.streamProcessDataStart(1, None, 100)
    got = master._streamProcessDataStopTime(None, number, secs)
    assert got == target and type(got[0]) is type(target[0])
    assert master.streamProcessDataEstimatedTime(maxDurationSecs=secs, maxNumber=number) == target[1]
    for _ in range(20):
        master.getStreamTable().add_row([None, b""])
    assert master._streamProcessDataStopTime(None, 0, 2) == (0, 0)


def test_stop_without_a_stream(master):
    for op in (master.streamProcessDataStop, master.streamProcessDataEstimatedTime):
        with pytest.raises(T.LinquoException, match="^Process data streaming not started. Please start first.$"):
            op()
    assert master.ops() == []


def test_timer_stop_needs_the_lock_and_stops_a_timerless_hardware_stream(master):
    with pytest.raises(T.DriverException, match="^Application error"):
        master._stopPdStreamTimer()
    with master._threadLock:
        master._stopPdStreamTimer()
    assert master.ops() == ["stop"]


def test_overlapping_stops_end_the_stream_once(master, monkeypatch):
    # The samples wait until both stops wait for them (the stop's waits are
    # the driver's sleep): on a loaded machine the second thread can start
    # after the first stop has ended the stream, and its stop then finds
    # none to stop.
    waiting = set()
    sleep = B.IoddBaseDriver.sleep

    def noting_sleep(secs):
        waiting.add(threading.get_ident())
        return sleep(secs)
    monkeypatch.setattr(B.IoddBaseDriver, "sleep", staticmethod(noting_sleep))
    pd, stops = master.pd, []

    def read():
        deadline = time.monotonic() + JOIN
        while not (stops and {t.ident for t in stops} <= waiting) and time.monotonic() < deadline:
            time.sleep(0.001)
        return pd
    master.pd = read
    master.streamProcessDataStart(1, None, 10, True)
    active = B.IoddBaseDriver.numStreamingActive()
    results = []
    stops += [threading.Thread(target=lambda: results.append(master.streamProcessDataStop(maxNumber=4)))
              for _ in range(2)]
    for t in stops:
        t.start()
    for t in stops:
        t.join(JOIN)
    assert len(results) == 2 and results[0] is results[1]
    assert master.ops().count("enableEvents") == 1 and B.IoddBaseDriver.numStreamingActive() == active - 1


def test_stalled_stream_is_stopped_and_reported(master):
    master.streamProcessDataStart(1, None, 10)          # hardware: nothing comes after two samples
    master.buffer.extend([b"\x01", b"\x02"])
    with pytest.raises(T.LinquoException, match="^Process data stream stalled: 2 of 10 samples$"):
        master.streamProcessDataStop(maxNumber=10)
    assert master._pdTimer is None and master.ops()[-2:] == ["stop", "enableEvents"]


def test_a_tick_that_does_not_end_is_a_stall(master):
    """A busy tick is waited for, but not without end: one whose read hangs
    is taken for a stall once it has run for the time a reading tick is
    waited for and the callback bound (11 s).  A read let go after 40 s
    (the safety of this test) would let the stop count its 10 samples."""
    release = threading.Event()
    pd = master.pd

    def read():
        if master.reads == 3:
            release.wait(40)
        return pd

    master.pd = read
    safety = threading.Timer(40, release.set)
    safety.start()
    master.streamProcessDataStart(1, None, 10, True)
    timer = master._pdTimer
    try:
        with pytest.raises(T.LinquoException, match="^Process data stream stalled: 2 of 10 samples$"):
            master.streamProcessDataStop(maxNumber=10)
    finally:
        release.set()
        safety.cancel()
        timer.join(JOIN)
    assert master._pdTimer is None and len(master.getStreamTable()) == 2


def test_final_read_waits_for_a_running_tick(master):
    """A tick still reading when the stop's 1 s wait ends finishes before
    the final read: rows stay in order and none arrives after the stop."""
    release = threading.Event()
    entered = threading.Event()
    real = master._hasData

    def slow_has_data():
        if not entered.is_set():
            entered.set()
            release.wait(JOIN)
            return True, b"\x01"
        return real()

    master._hasData = slow_has_data
    master.streamProcessDataStart(1, None, 200)
    assert entered.wait(JOIN)
    threading.Timer(1.3, release.set).start()
    table = master.streamProcessDataStop()
    assert [r[1] for r in table.rows] == [b"\x01"]
    time.sleep(0.05)
    assert len(table) == 1


@pytest.mark.parametrize("where", ["callback", "read"])
@pytest.mark.parametrize("block", ["lock", "busy"])
def test_stop_keeps_its_bound_beside_a_held_tick(master, tmp_path, where, block):
    hold_read = None
    if where == "read":
        def hold_read(hold):
            master.pd = lambda: (hold(), b"\x0a\x1b")[1]
    stop_beside_a_held_tick(master, 2, tmp_path, block, hold_read, record=where == "callback")


def test_a_stop_from_the_stream_callback_ends_its_own_stream(master, tmp_path):
    """The stop made by the tick itself ends the stream at once: the tick
    records and calls back nothing more, and the timer thread ends."""
    path = tmp_path / "own.tsv"
    got = []

    def callback(series):
        got.append(series["index"])
        if len(got) == 2:
            got.append(master.streamProcessDataStop())

    master.streamProcessDataStart(2, str(path), 10, True, callback=callback)
    timer = master._pdTimer
    timer.join(JOIN)
    assert not timer.is_alive() and master._pdTimer is None
    table = got[2]
    assert len(got) == 3 and len(table) == 2 and master.streamProcessDataGetNumErrors() == 0
    assert path.read_bytes().count(b"\r\n") == 3
    assert master.ops() == ["disableEvents", "start", "enableEvents"]


def test_disconnect_stops_a_running_stream(master):
    master.connect = None
    master.streamProcessDataStart(1, None, 10, True)
    master.stopAllThreads()
    assert master._pdTimer is None and wait_until(lambda: not any(
        t.name.startswith("StreamTimer (") for t in threading.enumerate()))


def test_stop_empties_the_plot_queues_under_the_plot_mutex(master):
    master.streamProcessDataStart(1, None, 10, True)
    master._plotQueues["line"] = "pending"
    master._plotMutex.acquire()                 # a refresh walking the map
    done = threading.Event()
    stopper = threading.Thread(target=lambda: (master.streamProcessDataStop(), done.set()))
    stopper.start()
    try:
        assert not done.wait(0.5) and master._plotQueues == {"line": "pending"}
    finally:
        master._plotMutex.release()
    stopper.join(JOIN)
    assert done.is_set() and master._plotQueues == {}
