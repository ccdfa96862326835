"""The stream's two roads and the event-buffer read's two roads give the same
results: a running stream's engine (nothing overridden) against ticks,
readers and process-data reads overridden from Python (calling the
framework's own), on the scripted master and on the simulator; an owner whose
event poll is a family's idle poll against one whose poll is overridden."""
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from scripted_stream_master import (PdDescription, ScriptedStreamMaster, logger, registry,  # noqa: F401
                                    wait_until)
from sim_standin import attach, base, connected, frontend, master  # noqa: F401

N = 6


class NamedTick(ScriptedStreamMaster):
    def _pdStreamTimerCallback(self):
        return super()._pdStreamTimerCallback()


class NamedReader(ScriptedStreamMaster):
    def readStreamProcessData(self, finish=False):
        return super().readStreamProcessData(finish)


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


def run_stream(master, tmp_path, fail_at=None, **start):
    reads = iter(range(1, 1000))

    def pd():
        k = next(reads)
        if k == fail_at:
            raise OSError("read %d failed" % k)
        return bytes([k, 2 * k])

    master.pd = pd
    got = []
    iodd = PdDescription(fields={"a": "T1", "b": "T2"}, decode=lambda raw: {"a": raw[0], "b": raw[1]})
    master.streamProcessDataStart(1, str(tmp_path / "s.tsv"), 5, True, iodd=iodd, readNamedValues=True,
                                  callback=lambda index, time, data: got.append((index, data)), **start)
    master.engine = hasattr(master._pdTimer, "_run")
    table = master.streamProcessDataStop(maxNumber=N)
    lines = (tmp_path / "s.tsv").read_text().splitlines()
    return ([r[1:] for r in table.rows], [l.split("\t", 1)[1] for l in lines[1:]], got,
            master.streamProcessDataGetNumErrors())


@pytest.mark.filterwarnings("ignore:Traceback:RuntimeWarning")
@pytest.mark.parametrize("fail_at", [None, 3])
def test_engine_and_named_roads_stream_the_same(registry, logger, tmp_path, fail_at):
    results = {}
    for cls, on_engine in ((ScriptedStreamMaster, True), (NamedTick, False), (NamedReader, True)):
        logger.lines.clear()
        m = cls()
        rows, file_lines, callbacks, errors = run_stream(m, tmp_path, fail_at)
        assert m.engine == on_engine
        index = [i for c in callbacks for i in c[0]]
        data = [d for c in callbacks for d in c[1]]
        # Timing decides whether a tick runs after the limit (a line without
        # count) and whether a loaded machine makes a tick overrun its period.
        lines = sorted({line for line in logger.lines if "Traceback" not in line[1]
                        and line[1] != "PD stream callback triggered: 127.0.0.9" and "took longer" not in line[1]})
        results[cls.__name__] = (rows, file_lines, index, data, errors, lines)
    engine = results["ScriptedStreamMaster"]
    expected = [[k, 2 * k] for k in range(1, N + 2) if k != fail_at][:N]
    assert engine[0] == expected and engine[3] == [{"a": a, "b": b} for a, b in expected]
    assert engine[4] == (1 if fail_at else 0)
    assert results["NamedTick"] == engine and results["NamedReader"] == engine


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


def sim_stream(m):
    m.streamProcessDataStart(1, sampleTimeMs=5, timedSampling=True)
    table = m.streamProcessDataStop(1, maxNumber=N)
    return [r[1:] for r in table.rows]


def test_simulator_direct_reader_and_overridden_reader_agree(connected, frontend):
    attach(connected, 1, pdIn=b"\x01\x02")
    direct = sim_stream(connected)
    calls = []
    own = type(connected).readProcessData

    def overridden(ports, stat, noLock=False):
        calls.append((ports, noLock))
        return own(connected, ports, stat, noLock)

    connected.readProcessData = overridden     # an instance attribute shadows the class's reader
    shadowed = sim_stream(connected)
    assert direct == shadowed == [[b"\x01\x02"]] * N
    assert calls and set(calls) == {(1, True)}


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
