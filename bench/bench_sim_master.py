"""Costs of the simulated master: a parameter read and a process-data read end
to end (guard, validity, IO-Link state, device lookup, device call), beside a
plain Python method call and the same road written as plain Python methods;
and 200 masters of 16 ports each with their event timers.

Run: .venv/bin/python -m pytest bench/bench_sim_master.py --benchmark-only
"""
import os
import sys
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from sim_standin import SimDeviceType, attach  # noqa: E402

N = 1000
PM = B.PortmastDriver
NO_EVENTS = {"eventCheckPeriod": 0}


class Dev:
    """The device core at the port: answers at once."""

    def read(self, index, subIdx=0, simAccessRightsCheck=True, data=None):
        return b"Velkor"

    def readProcessData(self):
        return b"\x01\x02"

    def connected(self):
        return True


# ---- the same road as plain Python methods

class PyBase:
    _active = True

    def checkValid(self):
        if not self._active:
            raise T.DriverException("invalid")


class PyCore:
    def __init__(self, dev):
        self._valid, self.baseDrv = True, PyBase()
        self._pluggedin, self._simDevices = True, {2: dev}
        self._portModes = [PM.Mode.OPERATE] * 16
        self._cfgPortMode = [PM.Mode.OPERATE] * 16

    def checkValid(self):
        if not self._valid:
            raise T.DriverException("invalid")
        self.baseDrv.checkValid()

    def getPortMode(self, port, noLock=False):
        mode = self._cfgPortMode[int(port)]
        self._portModes[int(port)] = mode
        return mode

    def hasIolink(self, port):
        if port not in self._simDevices:
            return -1
        return PM._hasIolink(self.getPortMode(port))

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.checkValid()
        if self.hasIolink(port) <= 0:
            raise T.IOLinkException(1, iodd)
        return self._simDevices[port]._dev.read(index, subIdx)

    def readProcessData(self, ports, stat, noLock=False):
        self.checkValid()
        dev = self._simDevices.get(ports)
        return dev._dev.readProcessData() if dev else b"\x00"


class PyDriver:
    def __init__(self, core):
        self.core, self._connected = core, True

    def _checkComm(self):
        if not self._connected:
            raise T.MasterNotConnectedException()
        if not self.core._pluggedin:
            raise T.CommunicationFailedError()

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._checkComm()
        return self.core.read(port, index, subIdx, stat, iodd, noLock)

    def readProcessData(self, ports, stat, noLock=False):
        self._checkComm()
        return self.core.readProcessData(ports, stat, noLock)


class Holder:
    def __init__(self, dev):
        self._dev = dev


@pytest.fixture
def sim(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([SimDeviceType]))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    base = M.SimBaseDriver(options={"initMaster": ""})
    yield base
    base.close()


@pytest.fixture
def master(sim):
    m = sim.createSimMasterDriver("bench", 16, options=NO_EVENTS)
    m.connect(NO_EVENTS)
    obj = attach(m, 2)
    obj._dev = Dev()
    return m


def loop(fn, *args):
    def run():
        for _ in range(N):
            fn(*args)
    return run


@pytest.mark.benchmark(group="simulated master read")
def test_read_end_to_end(benchmark, master):
    assert master.read(2, 16) == b"Velkor"
    benchmark(loop(master.read, 2, 16))


@pytest.mark.benchmark(group="simulated master read")
def test_read_process_data_end_to_end(benchmark, master):
    assert master.readProcessData(2, None) == b"\x01\x02"
    benchmark(loop(master.readProcessData, 2, None))


@pytest.fixture
def described(sim, monkeypatch):
    """A master whose port 2 holds a simulated device of the example
    description (examples/description.py), as the README's quick start makes it."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    import description
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([M.Sim]))
    m = sim.createSimMasterDriver("described", 16, options=NO_EVENTS)
    m.connect(NO_EVENTS)
    m.createSimDevice(2, description.described()).connect()
    return m


@pytest.mark.benchmark(group="simulated master read")
def test_read_example_description_device(benchmark, described):
    assert described.read(2, 16)
    benchmark(loop(described.read, 2, 16))


@pytest.mark.benchmark(group="simulated master read")
def test_read_process_data_example_description_device(benchmark, described):
    described.readProcessData(2, None)
    benchmark(loop(described.readProcessData, 2, None))


@pytest.mark.benchmark(group="simulated master read")
def test_plain_python_call(benchmark):
    benchmark(loop(Dev().read, 16, 0))


@pytest.mark.benchmark(group="simulated master read")
def test_python_road_read(benchmark):
    drv = PyDriver(PyCore(Holder(Dev())))
    assert drv.read(2, 16) == b"Velkor"
    benchmark(loop(drv.read, 2, 16))


@pytest.mark.benchmark(group="simulated master read")
def test_python_road_read_process_data(benchmark):
    drv = PyDriver(PyCore(Holder(Dev())))
    benchmark(loop(drv.readProcessData, 2, None))


# ---- 200 masters of 16 ports

MASTERS = 200


def make_masters(base, period):
    options = {"eventCheckPeriod": period}
    times = []
    masters = []
    for k in range(MASTERS):
        t0 = time.perf_counter()
        m = base.createSimMasterDriver("m%d" % k, 16, options=options)
        m.connect(options)
        times.append(time.perf_counter() - t0)
        obj = attach(m, 2)
        obj._dev = Dev()
        masters.append(m)
    return masters, times


@pytest.mark.benchmark(group="200 simulated masters")
def test_read_round_robin_over_200_masters(benchmark, sim):
    masters, _ = make_masters(sim, 0)
    reads = [m.read for m in masters]

    def run():
        for r in reads * (N // MASTERS):
            r(2, 16)

    benchmark(run)


@pytest.mark.benchmark(group="200 simulated masters")
def test_create_and_connect_first_and_200th(benchmark, sim):
    def run():
        masters, times = make_masters(sim, 0.1)
        for m in masters:
            sim.removeSimMasterDriver(m.address, force=True)
        return times

    times = benchmark.pedantic(run, rounds=3, iterations=1)
    benchmark.extra_info["first_ms"] = times[0] * 1e3
    benchmark.extra_info["last_ms"] = times[-1] * 1e3
    print("\ncreate+connect: first %.3f ms, 200th %.3f ms, ratio %.2f"
          % (times[0] * 1e3, times[-1] * 1e3, times[-1] / times[0]))


def cpu_over(seconds):
    t0 = time.process_time()
    time.sleep(seconds)
    return time.process_time() - t0


@pytest.mark.benchmark(group="200 simulated masters")
def test_idle_cpu_of_200_event_timers(benchmark, sim):
    threads_before = len(os.listdir("/proc/self/task"))
    masters, _ = make_masters(sim, 0.1)
    sim_cpu = cpu_over(2.0)

    class Nothing:
        def readEvent(self, port=None, timeout=0):
            return (None, None, False)

    nothing = Nothing()
    timers = [T.RepeatTimer("Poll %d" % k, 0.1, nothing.readEvent, None) for k in range(MASTERS)]
    for t in timers:
        t.start()
    base_cpu = cpu_over(2.0)
    for t in timers:
        t.cancel()
    for t in timers:
        t.join()
    for m in masters:
        sim.removeSimMasterDriver(m.address, force=True)
    assert len(os.listdir("/proc/self/task")) <= threads_before
    assert not [t for t in threading.enumerate() if t.name.startswith(("EventTimer", "SimPdStream"))]
    benchmark.extra_info["sim_cpu_s"] = sim_cpu
    benchmark.extra_info["timers_cpu_s"] = base_cpu
    benchmark.extra_info["ratio"] = sim_cpu / base_cpu
    print("\nidle CPU over 2 s: simulator %.3f s, do-nothing timers %.3f s, ratio %.2f"
          % (sim_cpu, base_cpu, sim_cpu / base_cpu))
    benchmark.pedantic(lambda: None, rounds=1, iterations=1)  # records the figures above
