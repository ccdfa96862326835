"""Cost per event through the event timer's tick, and of the collections.

Run: python -m pytest bench/bench_events.py --benchmark-only
Each round runs one tick over a burst of N events; divide by N for one event.
The reading side (readEvent, getStatusEventAvailable) is the Python of the
scripted master below, as a family's driver would be.
"""
import collections

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

N = 1000
EVENT = (0x8CA0, B.Portdev.EventType.WARNING, B.Portdev.EventMode.APPEARED,
         B.Portdev.EventSource.DEVICE, 1, 1_700_000_000.25, None)


class Base:
    debugEventTimer = 0

    @staticmethod
    def driverName():
        return "Bench"


class Description:
    connected = True

    def _getEventNameDescr(self, code):
        return "Temperature fault", "Overheat"

    def _parseEvent(self, event, port, dioEvent, n):
        return event, ""


class BurstMaster(B.PortmastDriver):
    """Hands out `burst` events of port 1 per tick."""

    def __init__(self, burst, size):
        super().__init__(Base(), "127.0.0.9", {"eventCollectionSize": size})
        self.numPorts = 4
        self._connected = True
        self.burst = burst
        self.left = 0

    @staticmethod
    def driverName():
        return "Bench"

    def readEvent(self, port=None, timeout=0):
        if not self.left:
            return None, None, False
        self.left -= 1
        return 1, EVENT, False

    def getStatusEventAvailable(self, port=None):
        return (self.left > 0,)

    def hasConnectionError(self):
        return False

    def tick(self):
        self.left = self.burst
        self._eventTimerCallback()


@pytest.fixture
def frontend(monkeypatch):
    class Frontend:
        _logger = T.Logger(2)  # the event lines (info) are suppressed

    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend())
    registry = T.CommonDriverManager()
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", registry)
    registry.addConnectedDev(("127.0.0.9", 1), Description())


def test_tick_per_event_x1000(benchmark, frontend):
    """Wait-event match test, naming, suppressed log line, collecting, one callback."""
    m = BurstMaster(N, 10)
    m.registerWaitEvent(1, eventcode=0x1800)  # pending, never matched
    m.setEventCallback(1, lambda *event: None, Description())
    try:
        benchmark(m.tick)
        assert len(m.getEventCollection(1)) == 10
    finally:
        # Registering on a connected master starts its event timer; end it.
        timer = m._eventTimer
        if timer is not None:
            timer.cancel()
            timer.join(5)


def test_tick_per_event_without_callback_x1000(benchmark, frontend):
    m = BurstMaster(N, 10)
    benchmark(m.tick)


@pytest.mark.parametrize("size", [1_000, 100_000])
def test_collecting_into_a_full_collection_x1000(benchmark, frontend, size):
    """Each event drops the oldest of a full collection of `size` entries."""
    m = BurstMaster(size, size)
    m.tick()
    m.burst = N
    benchmark(m.tick)
    assert len(m.getEventCollection(1)) == size


@pytest.mark.parametrize("size", [1_000, 100_000])
def test_fifo_drain_per_event_x1000(benchmark, frontend, size):
    """popEventFifo over a large collection: N reads from the front."""
    m = BurstMaster(size, size)
    m.tick()

    def drain():
        m.eventCollectionFifo[1] = 0
        for _ in range(N):
            m.popEventFifo()

    benchmark(drain)
