"""Fixtures of the Turck tests: a fresh registry and statistics store, host
interfaces on loopback, a Turck master peer on its own 127.0.0.x address and
the family's base driver (one at a time: its UDP port 51558 is fixed)."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

# Loading the vendor module installs its statistics store on the base driver
# class; the framework's tests expect the class as they left it, and these
# tests make a store of their own.
_store = B.IoddBaseDriver.globalStat
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store

from net_support import Device, Frontend, inet
from peers.scaffold import made
from peers.turck import TurckPeer

D = B.IoddBaseDriver
IP = "127.0.0.190"
IP2 = "127.0.0.191"


def opts(**kw):
    """Driver options of the family's section."""
    return {"Turck-IP": kw}


QUIET = opts(eventCheckPeriod=0)  # no event timer: the keep-alive timer runs


@pytest.fixture
def fe(monkeypatch):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics([Device(P.TurckIpBaseDriver)]))
    frontend = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", frontend)
    B._setHostInterfaces([inet(IP, "255.255.255.255", IP)])
    yield frontend
    B._setHostInterfaces(None)


@pytest.fixture
def peers():
    yield from made(lambda ip=IP, **kw: TurckPeer(ip, **kw))


@pytest.fixture
def peer(peers):
    return peers()


@pytest.fixture
def base(fe):
    b = P.TurckIpBaseDriver()
    yield b
    b.close()


@pytest.fixture
def master(base, peer):
    """A connected master on the peer, without event timer."""
    m = base.getMaster(IP, QUIET, connect=True)
    peer.clear()
    yield m
    if m.connected():
        m.disconnect(force=True)
