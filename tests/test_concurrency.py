"""Masters used as applications use them: several threads at once while the
event timer and a stream run, disconnect and close while a stream tick is
busy, and many connect/disconnect cycles that must leave no descriptor and
no thread behind.  Every value read is tagged with its port and index, so an
answer that belongs to another request shows."""
import os
import random
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
from simdev import D, FrontEnd, close_all
from tmg_ip_setup import A1, QUICK, base, peer, peers, registry  # noqa: F401  (fixtures)
from tmg_usb_setup import frontend  # noqa: F401  (fixture)

RUN_SECONDS = 1.0
TAGGED = 40          # parameters 300 .. 339 of the simulated device; 300 + k holds k


@pytest.fixture
def sim_base(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([M.Sim]))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", FrontEnd())
    drv = M.SimBaseDriver()
    yield drv
    close_all(drv)


def resources():
    """Open descriptors (number and what each refers to), thread ids and the
    names of the host's threads."""
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:  # the descriptor of the listing itself, closed by now
            pass
    return fds, set(os.listdir("/proc/self/task")), {t.name for t in threading.enumerate()}


def left_behind(before, seconds=5):
    """What is open now and was not before, once threads that were told to stop
    have ended.  A thread or descriptor of an earlier test that ends meanwhile
    is no concern of the test, so only what is new counts."""
    deadline = time.monotonic() + seconds
    while True:
        new = tuple(sorted(now - then) for now, then in zip(resources(), before))
        if not any(new) or time.monotonic() >= deadline:
            return new
        time.sleep(0.02)


def hammer(threads, step, until=None):
    """Runs step(rng, i) on `threads` threads for RUN_SECONDS, and on until
    until() holds when given (a loaded machine may give a timer thread few
    turns among the workers); the failures."""
    failures, stop = [], threading.Event()

    def run(n):
        rng, i = random.Random(n), 0
        try:
            while not stop.is_set():
                problem = step(rng, n, i)
                if problem:
                    failures.append(problem)
                i += 1
        except Exception as e:   # noqa: BLE001  (every failure is reported)
            failures.append((n, i, repr(e)))
    workers = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    time.sleep(RUN_SECONDS)
    deadline = time.monotonic() + 60
    while until is not None and not until() and time.monotonic() < deadline and not failures:
        time.sleep(0.05)
    stop.set()
    for w in workers:
        w.join(10)
    assert not any(w.is_alive() for w in workers), "a worker hangs"
    return failures


def sim_master(base, ports=(1, 2, 3)):
    master = base.getMaster("sim")
    master.connect()
    for p in ports:
        master.createSimDevice(p, D.with_ds_entries(TAGGED)).connect()
    return master


# ---------------------------------------------------------------- several threads on one master

def test_threads_on_a_simulated_master_with_its_timers(sim_base):
    master = sim_master(sim_base)
    master.eventCheckPeriod = 0.01
    master.streamProcessDataStart(1, sampleTimeMs=10)
    names = {t.name for t in threading.enumerate()}
    assert "EventTimer (Sim: sim)" in names and "SimPdStream ('sim', 1)" in names

    def step(rng, n, i):
        port = rng.choice((1, 2, 3))
        if i % 3 == 0:          # each thread writes its own parameter and reads it back
            index, value = 300 + 2 * n, bytes([(n * 37 + i) & 0xFF])
            master.write(port, index, 0, value, None)
            got, want = master.read(port, index), value
        else:
            k = rng.randrange(1, TAGGED, 2)          # 16-bit parameters
            got, want = master.read(port, 300 + k), k.to_bytes(2, "big")
        if i % 50 == 0:
            master.triggerEvent(port, 0x1800 + port, B.Portdev.EventType.NOTIFICATION,
                                B.Portdev.EventMode.SINGLE_SHOT)
        return None if got == want else (n, i, port, got, want)
    assert hammer(6, step, until=lambda: len(master.getStreamTable()) > 10) == []
    master.streamProcessDataStop(1)
    assert len(master.getStreamTable()) > 10


def test_threads_on_a_network_master_with_its_timers(base, peer):
    for port in range(4):
        for k in range(20):
            peer.ports[port].params[(200 + k, 0)] = bytes([port, k])
    master = base.getMaster(A1, options={"TMG-IP": dict(QUICK, eventCheckPeriod=0.05)}, connect=True)
    master.streamProcessDataStart(2, sampleTimeMs=20)

    def step(rng, n, i):
        port, k = rng.randrange(4), rng.randrange(20)
        got = master.read(port, 200 + k, 0, None)
        return None if got == bytes([port, k]) else (n, i, port, k, got)
    assert hammer(4, step) == []
    # A tick gives up a lock busy for half a period: on a loaded machine the
    # threads may have left it few turns, so the stream is seen going on.
    deadline = time.monotonic() + 10
    while len(master.getStreamTable()) <= 5 and time.monotonic() < deadline:
        time.sleep(0.02)
    master.streamProcessDataStop(2)
    assert len(master.getStreamTable()) > 5


# ---------------------------------------------------------------- shutdown while busy

def ended_in_time(end):
    done = threading.Event()

    def run():
        end()
        done.set()
    threading.Thread(target=run).start()
    return done.wait(5)


def test_disconnect_while_a_stream_ticks(sim_base):
    master = sim_master(sim_base, (1,))
    rng = random.Random(3)
    master.disconnect(force=True)
    before = resources()
    for _ in range(20):
        master.connect()
        master.streamProcessDataStart(1, sampleTimeMs=10)
        time.sleep(rng.uniform(0, 0.03))
        assert ended_in_time(lambda: master.disconnect(force=True)), "disconnect hangs"
    assert left_behind(before) == ([], [], [])


def test_close_while_a_stream_ticks(sim_base):
    close_all(sim_base)
    rng = random.Random(4)
    before = resources()
    for _ in range(20):
        base = M.SimBaseDriver()
        master = sim_master(base, (1,))
        master.streamProcessDataStart(1, sampleTimeMs=10)
        time.sleep(rng.uniform(0, 0.03))
        assert ended_in_time(lambda: close_all(base)), "close hangs"
    assert left_behind(before) == ([], [], [])


# ---------------------------------------------------------------- connect/disconnect cycles

def test_simulated_master_cycles_leave_nothing_behind(sim_base):
    master = sim_base.getMaster("sim")
    master.connect()
    master.disconnect()
    before = resources()
    for _ in range(2000):
        master.connect()
        master.disconnect()
    assert left_behind(before) == ([], [], [])


def test_network_master_cycles_leave_nothing_behind(base, peer):
    master = base.getMaster(A1, options={"TMG-IP": dict(QUICK, eventCheckPeriod=0.5)}, connect=True)
    master.disconnect()
    before = resources()
    for _ in range(300):
        master.connect()
        master.disconnect()
    assert left_behind(before) == ([], [], [])
