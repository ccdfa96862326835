"""The stream reader called directly after the preparation, and the stream
timer's tick: stamps and series, the sample limit, the final drain, the two
callback forms, lock time-outs and tick errors."""
import datetime
import re
import threading
import warnings

import pytest

from scripted_stream_master import (END, PdDescription, ScriptedStreamMaster, logger,  # noqa: F401
                                    registry)
from test_stream_record import T0, arm

MS100 = datetime.timedelta(milliseconds=100)


@pytest.fixture
def master(registry, logger):
    m = ScriptedStreamMaster()
    m._preparePdStream(None, None, "", False, None)
    arm(m)
    return m


def test_hardware_drain_stamps_and_series(master):
    got = []
    master._pdCallback = got.append
    master._preparePdStream(None, None, "", False, None)
    master.getStreamTable().add_row([T0, b"old"])
    master.buffer.extend([b"\x01", b"\x02", b"\x03"])
    before = datetime.datetime.now()
    assert master.readStreamProcessData() == 3
    rows = master.getStreamTable().rows[1:]
    assert [r[0] for r in rows] == [T0, T0 + MS100, T0 + 2 * MS100]
    (series,) = got
    assert list(series) == ["index", "time", "value"]
    assert series == {"index": (2, 3, 4), "time": (T0 + MS100, T0 + 2 * MS100, T0 + 3 * MS100),
                      "value": (b"\x01", b"\x02", b"\x03")}
    assert master._pdStartTime >= before


def test_nothing_buffered_calls_no_parse_no_callback(master, monkeypatch):
    master._pdCallback = lambda s: pytest.fail("callback without samples")
    monkeypatch.setattr(master, "parseStreamProcessDataCmd", lambda *a: pytest.fail("parsed"))
    before = datetime.datetime.now()
    assert master.readStreamProcessData() == 0
    assert master._pdStartTime >= before


def test_finish_drains_up_to_the_end_answer(master):
    parsed = []
    real = master.parseStreamProcessDataCmd
    master.parseStreamProcessDataCmd = lambda data, finish: parsed.append((data, finish)) or real(data, finish)
    master.buffer.extend([b"\x01", END, b"\x09"])
    assert master.readStreamProcessData(True) == 1
    assert master._pdStreamEnd and parsed == [(b"\x01", True), (END, True)]
    master.buffer.clear()
    parsed.clear()
    assert master.readStreamProcessData(True) == 0 and parsed == []      # end seen: no parse
    master._pdStreamEnd = False
    assert master.readStreamProcessData(True) == 0 and parsed == [(None, True)]


@pytest.mark.parametrize("timed", [True, False])
def test_sample_limit_drops_but_still_reads(master, timed):
    master._pdTimedReading = timed
    master._pdMaxNum = 2
    master.buffer.extend([b"\x01"] * 4)
    assert sum(master.readStreamProcessData() for _ in range(4 if timed else 1)) == 2
    assert len(master.getStreamTable()) == 2
    assert (master.reads == 4) if timed else not master.buffer


def test_timed_read_stamps_the_time_before_the_read(master):
    stamps = []
    master._pdTimedReading = True
    master.pd = lambda: stamps.append(datetime.datetime.now()) or b"\x05"
    assert master.readStreamProcessData() == 1 and master.reads == 1
    (row,) = master.getStreamTable().rows
    assert row[0] <= stamps[0] and row[1] == b"\x05"


@pytest.mark.parametrize("raw, value", [(bytearray(b"\x0a\x1b"), 2587), (b"\x0a\x1b", b"\x0a\x1b")])
def test_mutable_buffers_enter_the_series_as_integers(master, raw, value):
    got = []
    master._pdCallback = lambda index, time, data: got.append(data)
    master.buffer.append(raw)
    master.readStreamProcessData()
    assert got == [(value,)] and master.getStreamTable().rows[0][1] == raw


def test_record_samples_both_callback_forms(master, tmp_path):
    iodd = PdDescription(fields={"a": "T1", "b": "T2"}, decode=lambda raw: {"a": raw[0], "b": raw[1]})
    master._preparePdStream(str(tmp_path / "r.tsv"), iodd, "", False, None)
    arm(master, iodd)
    master._pdStreamReadNamedValues = True
    three, one = [], []

    class Sink:
        def take(self, index, time, data):   # a bound method: self is not counted
            three.append((index, data))

    master._pdCallback = Sink().take
    master.buffer.extend([b"\x01\x02", b"\x03\x04"])
    master.readStreamProcessData()
    assert three == [((1, 2), [{"a": 1, "b": 2}, {"a": 3, "b": 4}])]
    assert ("parse", True) in iodd.calls
    assert [r[1:] for r in master.getStreamTable().rows] == [[1, 2], [3, 4]]

    master._pdCallback = one.append
    master.buffer.append(b"\x05\x06")
    master.readStreamProcessData()
    assert one[0]["a"] == (5,) and one[0]["b"] == (6,) and one[0]["index"] == (3,)
    master._pdFile.close()
    assert (tmp_path / "r.tsv").read_bytes().endswith(b"\t1\t2\r\n\t3\t4\r\n\t5\t6\r\n")


def test_a_reader_error_keeps_earlier_rows_and_the_anchor(master):
    master.buffer.extend([b"\x01", b"boom"])
    real = master.parseStreamProcessDataCmd
    master.parseStreamProcessDataCmd = lambda d, f: (_ for _ in ()).throw(OSError("bad")) if d == b"boom" else real(d, f)
    with pytest.raises(OSError):
        master.readStreamProcessData()
    assert len(master.getStreamTable()) == 1 and master._pdStartTime == T0


# ---- the tick

class FakeTimer:
    interval = 0.1


@pytest.fixture
def ticking(master):
    master._pdTimer = FakeTimer()
    yield master
    master._pdTimer = None


# The second message holds a lone surrogate: the warning carries any text.
@pytest.mark.parametrize("message", ["decoder broke", "decoder broke: a\udcffb"])
def test_tick_counts_a_failure_once_and_warns_with_the_trace(ticking, logger, message):
    ticking.buffer.append(b"\x01")
    ticking._hasData = lambda: (_ for _ in ()).throw(RuntimeError(message))
    logger._logLevel = 3
    with pytest.warns(RuntimeWarning, match="(?s)Traceback.*RuntimeError: " + re.escape(message)):
        ticking._pdStreamTimerCallback()
    assert ticking.streamProcessDataGetNumErrors() == 1 and logger.of("error") == []
    assert not ticking._commThreadLock.locked()

    logger._logLevel = 11
    with pytest.warns(RuntimeWarning):
        ticking._pdStreamTimerCallback()
    (line,) = logger.of("error")
    assert line.startswith("PD stream callback error: decoder broke") and "Traceback" in line
    del ticking._hasData
    ticking._pdStreamTimerCallback()          # the next tick reads again
    assert ticking._pdErrors == 2 and len(ticking.getStreamTable()) == 1


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt(), GeneratorExit()])
def test_tick_ended_by_a_base_exception_releases_the_lock(ticking, error):
    def callback(series):
        raise error

    ticking._pdCallback = callback
    ticking.buffer.append(b"\x01")
    with pytest.raises(type(error)):
        ticking._pdStreamTimerCallback()
    assert not ticking._commThreadLock.locked() and ticking._pdErrors == 0
    ticking._pdCallback = None
    ticking.buffer.append(b"\x02")
    ticking._pdStreamTimerCallback()          # the next tick gets the lock and records
    assert [r[1] for r in ticking.getStreamTable().rows] == [b"\x01", b"\x02"]


def test_tick_gives_up_on_a_busy_lock(ticking, logger):
    ticking._commThreadLock.acquire()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            ticking._pdStreamTimerCallback()
    finally:
        ticking._commThreadLock.release()
    assert logger.of("warning") == ["PD stream (127.0.0.9): Failed to get lock"]
    assert ticking._pdErrors == 0


def test_tick_logs_what_it_processed(ticking, logger):
    ticking.buffer.extend([b"\x01", b"\x02"])
    ticking._pdStreamTimerCallback()
    ticking._pdStreamTimerCallback()
    assert logger.of("debugPeriodic") == ["PD stream callback triggered: 127.0.0.9 (2 processed)",
                                         "PD stream callback triggered: 127.0.0.9"]
    assert "read stream PD for 127.0.0.9: b'\\x01'" in logger.of("debugSendRecv")
