"""Shared pieces of the ifm tests: a fresh registry and statistics store
with a front-end whose logger keeps every line, the ifm-IP base driver
pointed at loopback, and the ifm master peer."""

import pytest

import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from net_support import Frontend, free_port  # noqa: F401  (the tests' own too)
from peers.ifm import IfmPeer

D = P.IoddBaseDriver
MASTER_IP = "127.0.18.2"


@pytest.fixture
def frontend(monkeypatch):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    fe = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    yield fe


def base_options(**extra):
    opts = {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}], "eventListenerPort": free_port(),
            "timeout": 3.0}
    opts.update(extra)
    return opts


@pytest.fixture
def base(frontend):
    b = P.IfmIpBaseDriver(None, base_options())
    yield b
    b.close()


@pytest.fixture
def peer():
    p = IfmPeer(MASTER_IP)
    yield p
    p.close()


@pytest.fixture
def master(base, peer):
    """A connected IP master of the peer, ports left as they are, no event timer."""
    m = base.getMaster(MASTER_IP, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True)
    yield m
    if m.connected():
        m.disconnect()
