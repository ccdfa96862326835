"""The simulated process-data stream and its hand-over to the framework's stream reader."""
import queue
import threading
import time

import pytest

import velkor.base.Toolkin as T
from velkor.base._PortdevBase import IoddBaseDriver
from fakes import threads_refused
from stream_cycles import stop_beside_a_held_tick
from sim_standin import CapturingLogger, attach, base, connected, frontend, make_master, master  # noqa: F401


def stream_timers():
    return [t for t in threading.enumerate() if t.name.startswith("StreamTimer")]


def stream_threads():
    return [t for t in threading.enumerate() if t.name.startswith("SimPdStream")]


def until(cond):
    """Waits for what the stream thread does, however loaded the machine."""
    deadline = time.monotonic() + 5
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert cond()


def reads(obj):
    return sum(c[0] == "readProcessData" for c in obj._dev.calls)


def drain(m):
    out = []
    while True:
        item = m.parseStreamProcessDataCmd(None, True)
        if item is None:
            return out
        out.append(item)


@pytest.mark.parametrize("ms, timed, answer", [
    (0, None, (1, 0)), (-5, None, (1, 0)), (5, None, (-1, 5.0)), (3000, None, (-1, 3000.0)),
    (100, True, (-1, 100.0)),
])
def test_start_answers_without_a_thread(connected, ms, timed, answer):
    assert connected.streamProcessDataStartCmd(0, ms, timed) == answer
    assert connected.core._pdStreamTimer is None and stream_threads() == []


def test_sample_time_outside_the_limits(connected):
    with pytest.raises(T.DriverException, match="Too low sample time"):
        connected.streamProcessDataStartCmd(0, 5, False)
    with pytest.raises(T.DriverException, match="Too low sample time"):
        connected.streamProcessDataStartCmd(0, 0.4)
    assert connected.core._pdStreamTimer is None


def test_before_the_first_start(connected):
    assert connected._hasData() == (False, None) and connected.core._pdStreamData is None
    assert connected.parseStreamProcessDataCmd(None, True) is None
    with pytest.raises(queue.Empty):
        connected.parseStreamProcessDataCmd(None, False)
    assert connected.getStreamingSpec() == (1, 10, 2550, 0.5)


def test_a_100ms_stream_drained_after_stop(connected):
    dev = attach(connected, 0, pdIn=b"\x0a\x0b")
    start = time.monotonic()
    assert connected.streamProcessDataStartCmd(0, 100.7) == (0, 100)
    timer = connected.core._pdStreamTimer
    assert timer.name == "SimPdStream ('sim', 0)" and timer.interval == 0.1
    assert connected.streamProcessDataStartCmd(1) == (2, 0) and connected.core._pdStreamTimer is timer
    time.sleep(0.55)
    until(lambda: reads(dev) >= 3)
    connected.streamProcessDataStopCmd()
    elapsed = time.monotonic() - start
    timer.join(2)
    assert connected.core._pdStreamTimer is None and connected.core._pdPort is None
    assert connected._hasData()[0]
    samples = drain(connected)
    assert 3 <= len(samples) <= elapsed / 0.1 + 2 and set(samples) == {b"\x0a\x0b"}
    assert connected.parseStreamProcessDataCmd(None, True) is None
    connected.streamProcessDataStopCmd()  # idle: nothing happens
    assert connected.streamProcessDataStartCmd(3, 10) == (0, 10)  # a port without device
    until(lambda: connected._hasData()[0])
    connected.streamProcessDataStopCmd()
    assert set(drain(connected)) == {b"\x00"}


def test_a_failing_reading_ends_the_stream(connected, frontend):
    """A tick whose reading fails hands the end marker over and frees the master."""
    dev = attach(connected, 0, pdInByteLength=0)
    assert connected.streamProcessDataStartCmd(0, 10) == (0, 10)
    # the first tick, 10 ms on, may end the stream before the test looks at its timer
    until(lambda: connected.core._pdStreamTimer is None)
    for timer in [t for t in threading.enumerate() if t.name == "SimPdStream ('sim', 0)"]:
        timer.join(10)
        assert not timer.is_alive()
    assert connected.parseStreamProcessDataCmd(None, False) is None
    assert any("Process data in is not available" in t for t in frontend._logger.texts("error"))
    dev._dev.pdInByteLength = 2
    assert connected.streamProcessDataStartCmd(0, 10) == (0, 10)
    connected.streamProcessDataStopCmd()


def test_start_without_a_front_end_object(connected, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    dev = attach(connected, 0)
    assert connected.streamProcessDataStartCmd(0, 20) == (0, 20)
    until(lambda: reads(dev) >= 1)
    connected.streamProcessDataStopCmd()
    assert drain(connected)


def test_disconnect_ends_a_direct_stream(connected):
    connected.streamProcessDataStartCmd(2, 10)
    timer = connected.core._pdStreamTimer
    connected.disconnect()
    timer.join(10)
    assert not timer.is_alive() and connected.core._pdStreamTimer is None


def test_framework_stream_over_the_simulator(connected):
    dev = attach(connected, 1, pdIn=b"\x01\x02")
    start = time.monotonic()
    connected.streamProcessDataStart(1, sampleTimeMs=100)
    time.sleep(0.45)
    until(lambda: reads(dev) >= 2)
    connected.streamProcessDataStop(1)
    elapsed = time.monotonic() - start
    table = connected.getStreamTable()
    assert 2 <= len(table) <= elapsed / 0.1 + 2
    assert stream_threads() == []


@pytest.mark.parametrize("block", ["lock", "busy"])
def test_timed_stream_stop_keeps_its_bound_beside_a_held_tick(connected, tmp_path, block):
    attach(connected, 1, pdIn=b"\x01\x02")
    stop_beside_a_held_tick(connected, 1, tmp_path, block)


def test_a_sample_thread_that_cannot_start_leaves_the_core_idle(connected):
    dev = attach(connected, 0, pdIn=b"\x0a\x0b")
    with threads_refused(), pytest.raises(RuntimeError, match="can't start new thread"):
        connected.streamProcessDataStartCmd(0, 10)
    assert connected.core._pdStreamTimer is None and connected.core._pdPort is None
    connected.streamProcessDataStopCmd()  # idle: nothing to stop
    assert connected.streamProcessDataStartCmd(0, 10) == (0, 10)
    until(lambda: reads(dev) >= 1)
    connected.streamProcessDataStopCmd()
    assert set(drain(connected)) == {b"\x0a\x0b"}


@pytest.mark.parametrize("timed", [False, True])
def test_a_stream_timer_that_cannot_start_leaves_the_master_ready(connected, tmp_path, timed):
    """The simulator's sample thread (hardware stream) or the framework's
    stream timer (timed reading) refused: no stream is left half set, the
    counter of running streams is untouched, and the next start runs."""
    dev = attach(connected, 1, pdIn=b"\x01\x02")
    active = IoddBaseDriver._numStreamingActive
    path = tmp_path / "refused.csv"
    with threads_refused(), pytest.raises(RuntimeError, match="can't start new thread"):
        connected.streamProcessDataStart(1, str(path), 10, timed)
    assert connected._pdTimer is None and not connected.isStreamingActive()
    assert connected._pdFile is None and IoddBaseDriver._numStreamingActive == active
    with pytest.raises(T.LinquoException, match="not started"):
        connected.streamProcessDataStop(1)
    assert IoddBaseDriver._numStreamingActive == active
    connected.streamProcessDataStart(1, str(tmp_path / "ran.csv"), 10, timed)
    until(lambda: reads(dev) >= 2)
    assert IoddBaseDriver._numStreamingActive == active + 1
    connected.streamProcessDataStop(1)
    assert IoddBaseDriver._numStreamingActive == active and len(connected.getStreamTable()) >= 1


@pytest.mark.parametrize("trouble", ["stop", "busy", "callback"])
def test_timed_streams_tick_on_beside_one_in_trouble(base, trouble):
    """Timed streams of several masters go on sampling while one of them is
    stopped (the first started), has its bus lock held by another thread, or
    calls back slowly; the one whose lock was held samples again after."""
    ms = [make_master(base, "m%d" % i) for i in range(4)]
    for m in ms:
        m.eventCheckPeriod = 0
        attach(m, 1, pdIn=b"\x01\x02")
    released = threading.Event()
    first, others = ms[0], ms[1:]
    first.streamProcessDataStart(1, sampleTimeMs=1, timedSampling=True,
                                 callback=(lambda series: released.wait(10)) if trouble == "callback" else None)
    for m in others:
        m.streamProcessDataStart(1, sampleTimeMs=1, timedSampling=True)
    rows = lambda m: len(m.getStreamTable())  # noqa: E731
    try:
        until(lambda: all(rows(m) > 0 for m in ms))
        if trouble == "stop":
            first.streamProcessDataStop(1)
        elif trouble == "busy":
            first._commThreadLock.acquire()
        counts = [rows(m) for m in others]
        until(lambda: all(rows(m) >= n + 20 for m, n in zip(others, counts)))
    finally:
        if trouble == "busy":
            first._commThreadLock.release()
        released.set()
    if trouble == "busy":
        n = rows(first)
        until(lambda: rows(first) > n)
    for m in others + ([first] if trouble != "stop" else []):
        m.streamProcessDataStop(1)
    assert all(m.streamProcessDataGetNumErrors() == 0 for m in ms)
    assert stream_timers() == []


def test_many_timed_streams_sample_and_stop(base):
    """More streams than share one thread: each samples, and each stop ends
    its timer's thread."""
    ms = [make_master(base, "m%d" % i) for i in range(40)]
    for m in ms:
        m.eventCheckPeriod = 0
        attach(m, 1, pdIn=b"\x01\x02")
        m.streamProcessDataStart(1, sampleTimeMs=2, timedSampling=True)
    until(lambda: all(len(m.getStreamTable()) >= 5 for m in ms))
    for m in reversed(ms):
        m.streamProcessDataStop(1)
    assert all(m.streamProcessDataGetNumErrors() == 0 for m in ms)
    assert stream_timers() == []
