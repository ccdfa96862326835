"""The fixtures of the network transport tests: a fresh registry and
statistics store, and a host interface list (tests/net_support.py holds
the pieces that the tests' child processes import too)."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_support import D, Device, Frontend, HttpFamily, UdpFamily


@pytest.fixture
def frontend(monkeypatch):
    """A fresh registry and statistics store, and a front-end whose logger keeps every line."""
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics([Device(UdpFamily), Device(HttpFamily)]))
    fe = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    yield fe


@pytest.fixture
def hosts():
    """Installs a host interface list: hosts(entry, ...); restored afterwards."""
    def install(*entries):
        B._setHostInterfaces(list(entries))
    yield install
    B._setHostInterfaces(None)
