"""Fixtures of the TMG USB tests: a fresh registry and statistics store, a
front-end with a logger that keeps every line, the pty peer listed as the
only serial port, the base driver and a master connected to the peer.

The vendor module is loaded on first use, not when the tests are collected:
loading it fills class-wide state that other suites check in its initial
form."""
import importlib

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from peers.tmg import TmgPeer, tg, event  # noqa: F401  (re-exported for the tests)
from usb_timeouts import GENEROUS, SHORT, short_timeout  # noqa: F401  (re-exported for the tests)



class _Lazy:
    """A name of the vendor module, looked up when it is used."""

    def __init__(self, *path):
        self._path = path

    def _get(self):
        obj = importlib.import_module("velkor.base._Portdev")
        for name in self._path:
            obj = getattr(obj, name)
        return obj

    def __getattr__(self, name):
        # the collector's probes (dunder names, marks) do not load the module
        if name.startswith("__") or any(w in name for w in ("pytest", "fixture", "mock")):
            raise AttributeError(name)
        return getattr(self._get(), name)

    def __call__(self, *args, **kwargs):
        return self._get()(*args, **kwargs)


P = _Lazy()
M = _Lazy("TmgUsbSerialMasterDriver")
D = B.IoddBaseDriver
PM = B.PortmastDriver
Mode, DioMode = PM.Mode, PM.DioMode
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0, "timeout": GENEROUS, "receiveRetries": 2}


class Lines:
    """A logger that keeps (level, text) for every level the driver uses."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)

        def log(fmt, *args):
            self.lines.append((level, fmt % args if args else fmt))
        return log

    def at(self, level):
        return [text for lvl, text in self.lines if lvl == level]


class FrontEnd:
    def __init__(self):
        self._logger = Lines()

    def _getIndexVar(self, index):
        return {"name": "index%d" % index}


@pytest.fixture
def frontend(monkeypatch):
    fe = FrontEnd()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    return fe


@pytest.fixture
def registry(monkeypatch, frontend):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics([P.TmgUsbSerial]))
    yield D.commonDrivers
    B._setSerialPorts(None)


@pytest.fixture
def peer():
    p = TmgPeer()
    yield p
    p.close()


@pytest.fixture
def base(registry, peer):
    B._setSerialPorts(lambda: [peer.port_entry()])
    drv = P.TmgUsbSerialBaseDriver(options={"TMG-USB": QUICK})
    yield drv
    for master in list(registry._masters.values()):
        if master._connected:
            master.disconnect(force=True)
    drv.close()


@pytest.fixture
def master(base, peer):
    m = base.getMaster(peer.path, options=QUICK, connect=True)
    peer.requests.clear()
    return m
