"""Shared set-up of the simulated-device tests: the simulator with its first
master, the example description objects and a front-end with a logger."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))

import description as D  # noqa: E402
import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Mimicor as M  # noqa: E402

Mode = B.PortmastDriver.Mode
EventType, EventMode, EventSource = B.Portdev.EventType, B.Portdev.EventMode, B.Portdev.EventSource
DsCfg = B.PortmastDriver.DataStorageCfg
InspLevel = B.PortmastDriver.InspectionLevel


class FrontEnd:
    def __init__(self):
        self._logger = D.RecordingLogger()


@pytest.fixture
def frontend():
    if B.IoddBaseDriver.globalStat is None:
        B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])
    old = T.CommonDriverManager.iodd
    fe = FrontEnd()
    T.CommonDriverManager.iodd = fe
    yield fe
    T.CommonDriverManager.iodd = old


def close_all(base):
    for master in list(base.getSimMasterDrivers()) if base.isValid() else []:
        if master.connected():
            master.disconnect(force=True)
    if base.isValid():
        base.close()


@pytest.fixture
def sim(frontend):
    """The simulator's base driver with its master "sim" connected."""
    base = M.SimBaseDriver()
    master = base.getMaster("sim")
    master.connect()
    master.eventCheckPeriod = 0  # no event timer taking the events the tests read
    yield base, master
    close_all(base)


@pytest.fixture
def base(sim):
    return sim[0]


@pytest.fixture
def master(sim):
    return sim[1]


@pytest.fixture
def device(master):
    """A described device at port 2, connected."""
    dev = master.createSimDevice(2, D.described())
    dev.connect()
    return dev


def stat_count(stat):
    got = stat.getStat()
    return got["count"] if got else 0


def receive_count(dev):
    return stat_count(dev.stat.receiveDuration)
