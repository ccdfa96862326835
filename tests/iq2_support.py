"""Shared pieces of the IQ2 tests: a fresh registry and statistics store, a
front-end with a logger that keeps every level, and a master on a scripted
wire (the peer's protocol model answers each telegram directly)."""
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

# Loading the vendor module installs its statistics store; the other test
# areas expect the store the framework starts with, so it is put back.
_store = B.IoddBaseDriver.globalStat
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store
from net_support import LevelLogger
from peers.iq2 import Iq2Model

D = B.IoddBaseDriver
PM = B.PortmastDriver
Mode = PM.Mode


class Frontend:
    """The front-end object: its logger and the device description variables."""

    def __init__(self):
        self._logger = LevelLogger()
        self.indexVars = {i: {"name": "var%d" % i} for i in range(16, 25)}

    def _getIndexVar(self, index):
        return self.indexVars.get(index)

    def _getErrorText(self, code):
        return "device error 0x%04X" % code


@pytest.fixture
def frontend(monkeypatch):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    fe = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    B._setHostInterfaces([])
    yield fe
    B._setHostInterfaces(None)


class RecordingLock:
    """A lock that counts how often it was taken."""

    def __init__(self):
        self._lock = threading.Lock()
        self.taken = 0

    def acquire(self, *args):
        self.taken += 1
        return self._lock.acquire(*args)

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


class Wire(P.Iq2MasterDriver):
    """An IQ2 master whose telegrams go to `model` (or to `replies`, bytes
    handed out in order) instead of a transport; every telegram sent is kept."""

    def __init__(self, model=None, replies=None):
        self._threadLock = RecordingLock()
        self._isduLock = threading.Lock()
        self._isduSeq = 0
        self.address = "wire"
        self._masterInfo = None
        self.model = model if model is not None else Iq2Model()
        self.replies = replies
        self.sent = []
        self.events = []
        self._getNumPorts()

    def _getStat(self, port):
        return None

    def _iq2sendRcvNoLock(self, data, stat):
        self.sent.append(bytes(data))
        if self.replies is not None:
            return self.replies.pop(0)
        return self.model.answer(bytes(data))

    def _iq2processEvent(self, port, ret, address, parseRawEvent, store=True):
        counters = getattr(self, "counters", {})
        self.counters = counters
        parsed = parseRawEvent(ret, port, address, counters)
        self.events.append((port, bytes(ret), store))
        return parsed[0]

    def _updatePortCfg(self, port, pinCQ, pinDIO, lastPort, noLock, check=True):
        self.updated = (port, pinCQ, pinDIO, lastPort, noLock, check)

    def _setCachedInspLevel(self, port, inspLevel, vid, did):
        self.cached = (port, inspLevel, vid, did)

    def commands_sent(self):
        return [(t[2], t[3:]) for t in self.sent]
