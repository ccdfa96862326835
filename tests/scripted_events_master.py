"""A master driver whose master is a script of events, for the event tests.

`ScriptedMaster` derives from PortmastDriver and supplies the reading side
that a master family supplies: `readEvent` takes the oldest scripted entry (of
one port, when asked for a port), `getStatusEventAvailable` reports what is
left, `hasConnectionError` answers a flag.  A scripted entry is a
(port, event, dioEvent) triple, or an exception instance, which that read
raises.  Every read is recorded with its arguments.

`RecordingLogger` stands in for the front-end logger: it keeps each line as
(operation, rendered text), and `Frontend` carries it as `_logger`.
`Description` stands in for a device description: it names device events and
shapes events for callbacks as the front-end's description objects do.
"""
import collections
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

PM = B.PortmastDriver
TYPE = B.Portdev.EventType
MODE = B.Portdev.EventMode
SOURCE = B.Portdev.EventSource

EPOCH = 1_700_000_000.25


def ev(code, type=TYPE.NOTIFICATION, mode=MODE.APPEARED, source=SOURCE.DEVICE, counter=1,
       time=EPOCH, text=None):
    """An EventTuple."""
    return (code, type, mode, source, counter, time, text)


class RecordingLogger:
    LEVELS = {"error": 1, "warning": 2, "info": 3, "debug": 9, "debugPeriodic": 10}

    def __init__(self, level=10):
        self._logLevel = level
        self.lines = []

    def _log(self, op, fmt, args):
        if self.LEVELS[op] <= self._logLevel:
            self.lines.append((op, fmt % args))

    def error(self, fmt, *args):
        self._log("error", fmt, args)

    def warning(self, fmt, *args):
        self._log("warning", fmt, args)

    def info(self, fmt, *args):
        self._log("info", fmt, args)

    def debug(self, fmt, *args):
        self._log("debug", fmt, args)

    def debugPeriodic(self, fmt, *args):
        self._log("debugPeriodic", fmt, args)

    def of(self, *ops):
        return [text for op, text in self.lines if op in ops]


class Frontend:
    def __init__(self, logger):
        self._logger = logger


class Description:
    """A device description: names device events, shapes events for callbacks."""

    def __init__(self, names=None, connected=True):
        self.names = names or {}
        self.connected = connected
        self.parsed = []

    def _getEventNameDescr(self, code):
        return self.names.get(code, ("", ""))

    def _parseEvent(self, event, port, dioEvent, n):
        self.parsed.append((event, port, dioEvent, n))
        return ("shaped", port, event[0], dioEvent, n, "tail6", "tail7"), "text"


class ScriptedBase:
    """The base driver of the scripted family."""

    def __init__(self):
        self.debugEventTimer = 0

    @staticmethod
    def driverName():
        return "Scripted"


class ScriptedMaster(PM):
    def __init__(self, address="127.0.0.5", numPorts=4, options=None, base=None):
        super().__init__(base or ScriptedBase(), address, options)
        self.numPorts = numPorts
        self.script = collections.deque()
        self.reads = []
        self.connError = False
        self.statusPolls = 0

    @staticmethod
    def driverName():
        return "Scripted"

    @staticmethod
    def getBaseDriverType():
        return ScriptedBase

    # the reading side a master family supplies
    def readEvent(self, port=None, timeout=0):
        self.reads.append((port, timeout))
        for i, entry in enumerate(self.script):
            if port is None or isinstance(entry, BaseException) or entry[0] == port:
                del self.script[i]
                if isinstance(entry, BaseException):
                    raise entry
                return entry
        return (None, None, False)

    def getStatusEventAvailable(self, port=None):
        self.statusPolls += 1
        pending = [e for e in self.script if not isinstance(e, BaseException)]
        return [any(e[0] == p for e in pending) for p in range(self.numPorts)]

    def hasConnectionError(self):
        return self.connError

    # a family's connect: register, mark connected, set up the event timer
    def connect(self, options=None, check=False, activatePorts=True):
        registry = B.IoddBaseDriver.commonDrivers
        if not registry.checkBaseDriverActive(type(self.baseDrv)):
            registry.addBaseDriver(self.baseDrv)
        registry.addActiveMasterDriver(self.address, self)
        self._connected = True
        with self._threadLock:
            self._setupEventTimer()

    def isStreamingActive(self, port=None):
        return False  # this family never streams

    # and its disconnect, through the shared bookkeeping
    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        self._disconnectDefault(None, options, check)
        self._disconnectMaster(options, force, removeDriverOrigin)

    # scripting
    def feed(self, *entries):
        self.script.extend(entries)
        return self

    def tick(self, *entries):
        """Runs one tick over the given pending entries."""
        self.feed(*entries)
        self._eventTimerCallback()
        return self


def lock_held_elsewhere(lock):
    """Holds `lock` on another thread until the returned event is set."""
    taken, done = threading.Event(), threading.Event()

    def hold():
        with lock:
            taken.set()
            done.wait(5)

    t = threading.Thread(target=hold)
    t.start()
    taken.wait(5)
    return done, t


@pytest.fixture
def logger(monkeypatch):
    """The front-end's logger, recording every line up to periodic debug."""
    log = RecordingLogger()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend(log))
    return log


@pytest.fixture
def registry(monkeypatch):
    """A registry of its own for the test."""
    reg = T.CommonDriverManager()
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", reg, raising=False)
    return reg


__all__ = ["logger", "registry", "PM", "TYPE", "MODE", "SOURCE", "EPOCH", "ev", "RecordingLogger", "Frontend",
           "Description", "ScriptedBase", "ScriptedMaster", "lock_held_elsewhere", "T", "B"]
