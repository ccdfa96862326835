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

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from scripted_events_master import ScriptedBase, logger, registry  # noqa: F401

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

    def readProcessData(self, ports, stat, noLock=False):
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


def wait_until(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True
