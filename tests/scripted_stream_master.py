"""A master driver whose master is a script of stream answers, for the
streaming tests.

`ScriptedStreamMaster` derives from PortmastDriver and supplies what a master
family supplies to the streaming framework: its streaming limits, a start
command that runs the shared sample-time check (or answers a scripted pair),
a stop command that queues the master's end answer, a stream buffer that a
producer thread can fill, the parse hook, a timed process-data read and the
pause and resume of event checking.  Every hook call is recorded in `calls`.
"""
import collections
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from scripted_events_master import Frontend, RecordingLogger, ScriptedBase, registry  # noqa: F401

PM = B.PortmastDriver
END = b"END"
TMG_IP_SPEC = (5, 10, 255, 10.0)   # minDt, scale, maxDt, minDtTimedMs
SIM_SPEC = (10, 1, 2550, 0.5)


class ScriptedStreamMaster(PM):
    def __init__(self, address="127.0.0.9", spec=SIM_SPEC, numPorts=4):
        super().__init__(ScriptedBase(), address, None)
        self.numPorts = numPorts
        self._commThreadLock = threading.Lock()
        self._pdStreamEnd = False
        self.spec = spec
        self.startAnswer = None      # a pair (or an error) instead of the family steps
        self.calls = []
        self.pd = b"\x0a\x1b"        # the timed read's answer, or a callable giving it
        self.buffer = collections.deque()
        self.reads = 0
        self.producer = None

    @staticmethod
    def driverName():
        return "Scripted"

    # the streaming hooks of a family
    def getStreamingSpec(self):
        return self.spec

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        self.calls.append(("start", port, sampleTimeMs, timedSampling))
        if isinstance(self.startAnswer, BaseException):
            raise self.startAnswer
        if self.startAnswer is not None:
            return self.startAnswer
        minDt, scale, maxDt, minTimed = self.getStreamingSpec()
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minTimed,
                                                  timedSampling)
        if timed:
            return (-1, dt * scale)
        self.clearStreamBuffer()
        self._pdStreamEnd = False
        return (0, dt * scale)

    def streamProcessDataStopCmd(self):
        self.calls.append(("stop",))
        if self.producer is not None:
            self.producer.stop()
        self.buffer.append(END)

    def parseStreamProcessDataCmd(self, data, finish):
        if data == END:
            if finish:
                self._pdStreamEnd = True
            return None
        return data

    def clearStreamBuffer(self):
        self.buffer.clear()

    def getStreamBuffer(self):
        return self.buffer

    def _hasData(self):
        try:
            return True, self.buffer.popleft()
        except IndexError:
            return False, None

    def _getStat(self, port):
        return ("stat", port)

    def readProcessData(self, ports, stat, noLock=False):
        assert noLock and stat == ("stat", ports)
        self.reads += 1
        return self.pd() if callable(self.pd) else self.pd

    def disableEventChecking(self):
        self.calls.append(("disableEvents",))

    def enableEventChecking(self):
        self.calls.append(("enableEvents",))

    def ops(self):
        return [c[0] for c in self.calls]

    # scripting
    def produce(self, samples, period):
        """Puts the samples into the buffer from a thread, one per period."""
        self.producer = Producer(self.buffer, samples, period)
        return self.producer


class Producer(threading.Thread):
    def __init__(self, buffer, samples, period):
        super().__init__(name="producer", daemon=True)
        self.buffer, self.samples, self.period = buffer, list(samples), period
        self.halt = threading.Event()
        self.start()

    def run(self):
        for s in self.samples:
            if self.halt.wait(self.period):
                return
            self.buffer.append(s)

    def stop(self):
        self.halt.set()
        if self is not threading.current_thread():
            self.join(5)


class StreamLogger(RecordingLogger):
    LEVELS = dict(RecordingLogger.LEVELS, debugSendRecv=11)

    def __init__(self, level=11):
        super().__init__(level)

    def debugSendRecv(self, fmt, *args):
        self._log("debugSendRecv", fmt, args)


@pytest.fixture
def logger(monkeypatch):
    """The front-end's logger, recording every line up to the wire traces."""
    log = StreamLogger()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend(log))
    return log


class PdDescription:
    """A device description of input process data: one value of `type`, or a
    record of `fields` (name -> type); `decode` turns raw bytes into the
    decoded sample."""

    def __init__(self, fields=None, name="pd", type="UIntegerT", decode=None, selected=True):
        self.fields, self.name, self.type = fields, name, type
        self.decode = decode or (lambda raw: int.from_bytes(raw, "big"))
        self.selected = selected
        self.calls = []

    def getProcessDataSelection(self):
        return self.selected

    def selectProcessData(self):
        self.calls.append("selectProcessData")
        self.selected = True

    def _getProcessDataInfoEx(self, selection, direction):
        self.calls.append(("info", selection, direction))
        if self.fields is None:
            return {"type": self.type, "name": self.name}
        return {"type": "RecordT", "name": self.name,
                "record": {n: {"type": t} for n, t in self.fields.items()}}

    def getProcessDataInfo(self, direction):
        return {"type": "RecordT" if self.fields else self.type}

    def getProcessDataFields(self, selection, direction):
        return {i: {"name": n} for i, n in enumerate(self.fields or {})}

    def _parseProcessDataIn(self, raw, readNamedValues=None):
        self.calls.append(("parse", readNamedValues))
        return self.decode(raw)


def wait_until(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True
