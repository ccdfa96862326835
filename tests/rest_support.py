"""Shared pieces of the REST-IP tests: a fresh registry and statistics
store, a front-end whose logger keeps every line, the REST peer on its own
127.0.0.x address, and a base driver pointed at loopback."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

# Loading the vendor module installs its statistics store; the other test
# areas expect the store the framework starts with, so it is put back.
_store = B.IoddBaseDriver.globalStat
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store
from net_support import Frontend
from peers.rest import RestPeer

D = B.IoddBaseDriver
LOOPBACK = {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]}


@pytest.fixture
def frontend(monkeypatch):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    fe = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    monkeypatch.setattr(P.RestIpBaseDriver, "_discoverTimeout", 5.0)
    yield fe


@pytest.fixture
def peer():
    p = RestPeer("127.0.0.61")
    yield p
    p.close()


def make_base(**options):
    opts = dict(LOOPBACK)
    opts.update(options)
    return P.RestIpBaseDriver(None, opts)


@pytest.fixture
def base(frontend):
    drivers = []

    def make(**options):
        drv = make_base(**options)
        drivers.append(drv)
        return drv
    make.first = None
    yield make
    for drv in drivers:
        if drv.isValid():
            drv.close()


def no_events(**extra):
    """Master options without the event timer and with fast activation."""
    opts = {"eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}
    opts.update(extra)
    return {"general": opts}
