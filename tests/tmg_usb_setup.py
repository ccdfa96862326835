"""Fixtures of the TMG USB tests: a fresh registry and statistics store, a
front-end with a logger that keeps every line, the pty peer listed as the
only serial port, the base driver and a master connected to the peer.

The vendor module is loaded on first use, not when the tests are collected:
loading it fills class-wide state that other suites check in its initial
form."""
import importlib
import time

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


class SlowLines(Lines):
    """A front-end logger that takes `pause` seconds for every stream line:
    slower than the stream, the tick never finds the line empty."""

    def __init__(self, pause):
        super().__init__()
        self.pause, self.spent = pause, []

    def debugSendRecv(self, fmt, *args):
        if fmt.startswith("read stream PD"):
            began = time.monotonic()
            time.sleep(self.pause)
            self.spent.append(time.monotonic() - began)
        self.lines.append(("debugSendRecv", fmt % args if args else fmt))


def stop_beside_a_slow_logger(master, peer, frontend, periodMs=10, frames=60):
    """A hardware stream recorded through a logger a fifth slower than its
    period, then stopped: every frame the peer sent is a row, none an error,
    and the stop takes its bound and the final read of what was left at the
    logger's pace, not the wait for a tick that reads on (seconds)."""
    frontend._logger = lines = SlowLines(1.2 * periodMs / 1000)
    master.streamProcessDataStart(1, None, periodMs, False)
    try:
        assert not master._pdTimedReading
        deadline = time.monotonic() + 60
        while len(peer.streamSent) < frames and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        rowsBefore = len(master.getStreamTable().rows)
        began = time.monotonic()
        table = master.streamProcessDataStop()
        took = time.monotonic() - began
    assert len(peer.streamSent) >= frames
    assert [bytes(row[1]) for row in table.rows] == peer.streamSent
    assert master.streamProcessDataGetNumErrors() == 0
    assert not [t for t in lines.at("warning") if "dropped" in t]
    # The tick's pass in progress, then the final read, each line at the
    # pace the logger showed here; one second for the thread and the stop.
    perLine = max(lines.spent[-20:])
    assert took < 2.0 + 2 * (len(table.rows) - rowsBefore + 2) * perLine, (took, len(table.rows) - rowsBefore)
