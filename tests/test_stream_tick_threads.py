"""Timed streams of simulated masters: a tick that runs code of the program's
(a device's value function, a read written onto the master while the stream
runs, the front-end's logger) runs on its own stream's timer thread, and one
stream's tick that blocks now and then holds back no other stream."""
import os
import sys
import threading
import time
from unittest import mock

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import description  # noqa: E402

STREAMS = 8
BLOCKS = 12  # blocks of the troubled stream (or of the logger) per case


class BlockingLogger:
    """The front-end's logger: its tick line blocks every `every`-th call
    for `hold` seconds, and notes each call's thread and blocks."""

    def __init__(self):
        self.every, self.hold, self.calls, self.on = 0, 0.0, 0, False
        self.threads, self.blocks = [], []

    def debugPeriodic(self, fmt, *args):
        if not self.on or "PD stream callback triggered" not in fmt:
            return
        self.threads.append((args[0], threading.current_thread()))
        self.calls += 1
        if self.every and self.calls % self.every == 0 and len(self.blocks) < BLOCKS:
            t0 = time.time()
            time.sleep(self.hold)
            self.blocks.append((args[0], t0, t0 + self.hold))

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)
        return lambda fmt, *args: None


@pytest.fixture
def plant(monkeypatch):
    """Eight connected simulated masters, a described device at port 1 of
    each; the front-end's logger is the system's own until a case sets
    another.  Each stream is stopped and every master closed after."""
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([M.Sim]))
    front = type("FrontEnd", (), {"_logger": T.Logger(0, "ticks")})()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", front)
    base = M.SimBaseDriver(options={"initMaster": ""})
    masters, devices = [], []
    for i in range(STREAMS):
        m = base.createSimMasterDriver("plant%d" % i, 2, options={"eventCheckPeriod": 0})
        m.connect({"eventCheckPeriod": 0})
        dev = m.createSimDevice(1, description.described())
        dev.connect()
        masters.append(m)
        devices.append(dev)
    yield front, masters, devices
    for m in masters:
        if m.isStreamingActive():
            m.streamProcessDataStop(1)
    base.close()


def stamps(master):
    return [row[0].timestamp() for row in master.getStreamTable().rows]


# A gap of the witness longer than this: the machine stood still (no thread
# of the process ran), not the driver.
STILL = 0.02


@pytest.fixture
def witness():
    """The times a plain thread of the test's own ran, every 2 ms: where
    it has a gap, the machine gave the process no time (a CPU quota's
    throttled periods, a loaded host), whatever the driver does."""
    seen, done = [], threading.Event()

    def run():
        while not done.wait(0.002):
            seen.append(time.time())
    t = threading.Thread(target=run, daemon=True)
    t.start()
    yield seen
    done.set()
    t.join()


def held_back(masters, blocks, seen):
    """The others' samples a second while a stream is blocked, against
    their samples a second outside the blocks, over the time the machine
    ran the process: a shared thread that waited for the blocked tick gives
    the others no sample within a block.  A block counts for the time it
    asked to sleep, and the stretches where the witness (`seen`) had a gap
    longer than STILL count neither inside nor outside: a machine that
    holds every thread back now and then (a CPU quota's throttled periods)
    does so in step with the blocks' rhythm, and would take their samples
    from the blocks' time while the driver held back nothing."""
    inside = outside = 0
    first = max(min(stamps(m)) for m in masters)
    last = min(max(stamps(m)) for m in masters)
    ws = [t for t in seen if first - STILL <= t <= last + STILL]
    still = [(a, b) for a, b in zip(ws, ws[1:]) if b - a > STILL]

    def ran(t0, t1):
        return (t1 - t0) - sum(max(0.0, min(t1, b) - max(t0, a)) for a, b in still)
    span_in = span_out = 0.0
    for m in masters:
        address = m.address
        own = [(t0, t1) for a, t0, t1 in blocks if a != address and first <= t0 and t1 <= last]
        ts = [t for t in stamps(m) if first <= t <= last]
        n_in = sum(any(t0 < t < t1 for t0, t1 in own) for t in ts)
        inside += n_in
        outside += len(ts) - n_in
        blocked = sum(ran(t0, t1) for t0, t1 in own)
        span_in += blocked
        span_out += ran(first, last) - blocked
    assert span_in > 0 and span_out > 0, "no block within the samples"
    return (inside / span_in) / (outside / span_out)


def until(cond, seconds):
    deadline = time.monotonic() + seconds
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.01)
    return cond()


@pytest.mark.parametrize("period_ms", [1, 2, 10])
@pytest.mark.parametrize("kind", ["device callback", "replaced reader", "logger"])
def test_program_code_runs_on_its_streams_thread_and_holds_back_no_other(plant, witness, kind, period_ms):
    front, masters, devices = plant
    period = period_ms / 1000
    hold = max(0.02, 5 * period)  # each block: several periods of the others
    every = max(4, round(hold / period))  # the stream samples between its blocks too
    troubled = masters[0]
    threads, blocks = [], []

    def blocking(read):
        """Calls `read`, noting the thread; every `every`-th call blocks
        with the interpreter lock released."""
        calls = [0]

        def wrapped(*args, **kw):
            threads.append((troubled.address, threading.current_thread()))
            calls[0] += 1
            if calls[0] % every == 0 and len(blocks) < BLOCKS:
                t0 = time.time()
                time.sleep(hold)
                blocks.append((troubled.address, t0, t0 + hold))
            return read(*args, **kw)
        return wrapped

    for m in masters:
        m.streamProcessDataStart(1, sampleTimeMs=period_ms, timedSampling=True)
    # The program's code comes while the streams run, their ticks shared.
    until(lambda: all(len(m.getStreamTable()) >= 5 for m in masters), 5)
    patch = logger = None
    if kind == "device callback":
        devices[0].setReadProcessData(blocking(lambda cursor: (b"\x01\x02\x03\x04", False)))
    elif kind == "replaced reader":
        patch = mock.patch.object(troubled, "readProcessData", blocking(troubled.readProcessData))
        patch.start()
    else:
        logger = BlockingLogger()
        logger.every, logger.hold, logger.on = STREAMS * every, hold, True
        threads, blocks = logger.threads, logger.blocks
        front._logger = logger
    try:
        assert until(lambda: len(blocks) >= BLOCKS, 30 + BLOCKS * hold * 20), "%d blocks" % len(blocks)
        timers = {m.address: m._pdTimer for m in masters}
        tables = [len(m.getStreamTable()) for m in masters]
    finally:
        if patch is not None:
            patch.stop()
        if logger is not None:
            logger.on = False
        for m in masters:
            m.streamProcessDataStop(1)
    assert threads and all(t is timers[a] for a, t in threads), \
        "code of the program's ran on another stream's thread"
    assert min(tables) > 0 and all(m.streamProcessDataGetNumErrors() == 0 for m in masters)
    # The others sample on while a stream's tick is blocked.
    others = masters if kind == "logger" else masters[1:]
    assert held_back(others, blocks, witness) > 0.3


def test_an_error_of_a_shared_tick_is_reported_on_its_streams_thread(plant, monkeypatch):
    """A tick that fails without calling the program's code (a row that no
    longer fits the table's header) is counted and reported, its warning
    shown on its own stream's timer thread; the other streams sample on
    without an error."""
    front, masters, devices = plant
    shown = []
    monkeypatch.setattr("warnings.showwarning", lambda *a, **k: shown.append(threading.current_thread()))
    for m in masters:
        m.streamProcessDataStart(1, sampleTimeMs=1, timedSampling=True)
    until(lambda: all(len(m.getStreamTable()) >= 5 for m in masters), 5)
    troubled, others = masters[-1], masters[:-1]
    troubled.getStreamTable()._field_names.append("extra")
    assert until(lambda: troubled.streamProcessDataGetNumErrors() >= 3 and shown, 10)
    timer = troubled._pdTimer
    counts = [len(m.getStreamTable()) for m in others]
    assert until(lambda: all(len(m.getStreamTable()) >= n + 20 for m, n in zip(others, counts)), 10)
    for m in masters:
        m.streamProcessDataStop(1)
    assert shown and all(t is timer for t in shown)
    assert all(m.streamProcessDataGetNumErrors() == 0 for m in others)
