"""Raw master events through the comm drivers, beside a pure-Python
reference of the same steps, and the stream buffer beside queue.Queue.

Run: python -m pytest bench/bench_comm_events.py --benchmark-only
Each round handles N events; divide by N for one event.  The reference
classes below do what the C++ operations do, in plain Python, on the same
containers (dict, collections.deque) and with the same state handling.
"""
import collections
import datetime
import queue
import statistics
import subprocess
import sys
import threading
import time

import isodate
import pytest

import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/tests")
from comm_owners import IpOwner, UsbOwner, record, telegram  # noqa: E402

N = 1000
ADDR = "127.0.0.41"
TYPE, MODE, SOURCE = B.Portdev.EventType, B.Portdev.EventMode, B.Portdev.EventSource
TELEGRAMS = [telegram(1 + i % 4, record(16 + i % 3, master=i % 2)) for i in range(N)]
REST_EVENT = {"severity": "WARNING", "origin": {"portNumber": 2},
              "message": {"code": 0x8CA0, "mode": "APPEARS", "text": "overheat"},
              "time": "2024-03-01T08:15:00.250Z"}


# ---- the pure-Python reference

_MODES = {0xC0: MODE.APPEARED, 0x80: MODE.DISAPPEARED, 0x40: MODE.SINGLE_SHOT}
_TYPES = {0x30: TYPE.ERROR, 0x20: TYPE.WARNING, 0x10: TYPE.NOTIFICATION}


def ref_parse_tmg(ret, port, address, counters):
    instance = ret[0]
    mode = _MODES.get(ret[1] & 0xC0, 0)
    type_ = _TYPES.get(ret[2] & 0x30, 0)
    master = ret[4] > 0
    code = int.from_bytes(ret[5:7], "little")
    counters[port] = counters.get(port, 0) + 1
    event = (code, type_, mode, SOURCE.MASTER if master else SOURCE.DEVICE, counters[port], time.time(), None)
    return event, instance, master, port


def ref_tmg_state(mode, code, instance, address, port, wrong, lost):
    appeared = mode == MODE.APPEARED
    if 64 <= code <= 72 or code == 26:
        wrong[port] = appeared
        if appeared:
            lost[port] = False
    if code in (16, 36):
        lost[port] = appeared
        if not appeared:
            wrong[port] = False


def ref_process_event_ex(port, ret, address, events, order, counters, size, parse, handler, store):
    event, instance, master, port = parse(ret, port, address, counters)
    if master:
        handler(event[2], event[0], instance, address, port)
    if store:
        if port not in events:
            events[port] = collections.deque(maxlen=size)
        full = len(events[port]) == size
        events[port].append(event)
        order.append(port)
        if full:
            order.remove(port)
    return event


class RefUsbOwner:
    def __init__(self):
        self.events, self.eventCounters, self.eventOrder = {}, {}, collections.deque()
        self._eventBufferSize, self._wrongDevice, self._lostDevice = 10, {}, {}
        self._threadLock = threading.Lock()

    def _processUsbMasterTmgEventsState(self, mode, code, instance, address, port):
        ref_tmg_state(mode, code, instance, address, port, self._wrongDevice, self._lostDevice)

    def _processEvent(self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True):
        handler = processMasterEvents or self._processUsbMasterTmgEventsState
        return ref_process_event_ex(port, ret, address, self.events, self.eventOrder, self.eventCounters,
                                    self._eventBufferSize, parseRawEvent, handler, store)

    def _processEventTmg(self, ret, address=None):
        self._processEvent(ret[4], ret[5:], address, ref_parse_tmg)


class RefIpOwner:
    def __init__(self):
        self.events, self.eventCounters, self.eventOrder = {}, {}, {}
        self._eventBufferSize, self._wrongDevice, self._lostDevice = 10, {}, {}
        self._threadLock = threading.Lock()

    def _checkUpdateEvents(self, address=None):
        pass

    def _processIpMasterTmgEventsState(self, mode, code, instance, address, port):
        ref_tmg_state(mode, code, instance, address, port, self._wrongDevice[address], self._lostDevice[address])

    def _processEvent(self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True):
        events = order = None
        if store:
            if address not in self.events:
                self.events[address] = {}
                self.eventOrder[address] = collections.deque()
            events, order = self.events[address], self.eventOrder[address]
        counters = self.eventCounters.setdefault(address, {})
        if address not in self._wrongDevice:
            self._wrongDevice[address] = {}
            self._lostDevice[address] = {}
        handler = processMasterEvents or self._processIpMasterTmgEventsState
        return ref_process_event_ex(port, ret, address, events, order, counters, self._eventBufferSize,
                                    parseRawEvent, handler, store)

    def _processEventTmg(self, ret, address=None):
        self._processEvent(ret[4], ret[5:], address, ref_parse_tmg)

    def _readEventBuffer(self, address, port=None):
        self._checkUpdateEvents(address)
        with self._threadLock:
            order = self.eventOrder.get(address)
            if port is None:
                if not order:
                    return None, None
                port = order.popleft()
            else:
                try:
                    order.remove(port)
                except (ValueError, AttributeError):
                    return None, None
            queue_ = self.events.get(address, {}).get(port)
            if queue_:
                return port, queue_.popleft()
            return None, None


def ref_parse_rest(ret, port, address, counters):
    evtype = TYPE.NOTIFICATION if ret["severity"] == "NOTICE" else TYPE[ret["severity"].upper()]
    origin = ret["origin"]
    port = origin.get("portNumber")
    master = not origin.get("deviceAlias")
    if not master:
        source = SOURCE.DEVICE
    elif port:
        source = SOURCE.PORT
    elif origin.get("masterNumber"):
        source = SOURCE.MASTER
    elif origin.get("gateway"):
        source = SOURCE.GATEWAY
    else:
        source = None
    message = ret["message"]
    names = {"SINGLESHOT": MODE.SINGLE_SHOT, "APPEARS": MODE.APPEARED, "DISAPPEARS": MODE.DISAPPEARED}
    mode = names.get(message["mode"]) or MODE[message["mode"].upper()]
    code, text, stamp = message["code"], message.get("text"), ret["time"]
    colons = stamp.count(":")
    if stamp.startswith("P"):
        value = datetime.datetime.now() + isodate.parse_duration(stamp)
    elif "T" in stamp:
        value = isodate.parse_datetime(stamp)
    elif colons == 2:
        value = isodate.parse_time(stamp)
    elif colons == 3:
        days, rest = stamp.split(":", 1)
        value = datetime.datetime.strptime(rest, "%H:%M:%S.%f") + datetime.timedelta(days=int(days))
    else:
        value = stamp
    counters[port] = counters.get(port, 0) + 1
    return (code, evtype, mode, source, counters[port], value, text), None, master, port


# ---- side by side

OWNERS = {"usb": (UsbOwner, None), "ip": (IpOwner, ADDR)}
REF_OWNERS = {"usb": (RefUsbOwner, None), "ip": (RefIpOwner, ADDR)}


@pytest.mark.parametrize("impl", ["cpp", "ref"])
@pytest.mark.parametrize("owner", ["usb", "ip"])
def test_process_event_tmg_x1000(benchmark, impl, owner):
    cls, address = (OWNERS if impl == "cpp" else REF_OWNERS)[owner]
    o = cls()

    def run():
        process = o._processEventTmg
        for t in TELEGRAMS:
            process(t, address)

    benchmark(run)
    assert len(o.eventCounters) > 0


class IdlePollOwner(P.RestCommDriver, B.IpCommDriver, B.IoddBaseDriver):
    """A network owner whose poll is a family's own poll that does nothing
    (the REST family's: its masters push their events)."""

    def __init__(self):
        B.IoddBaseDriver.__init__(self)
        B.IpCommDriver.__init__(self)
        self._hasConnErr = {}


# cpp: the owner's poll is a Python function (called); idle: a family's own
# idle poll (not called); ref: the pure-Python steps.
@pytest.mark.parametrize("impl", ["cpp", "idle", "ref"])
def test_read_event_buffer_x1000(benchmark, impl):
    o = {"cpp": IpOwner, "idle": IdlePollOwner, "ref": RefIpOwner}[impl]()
    if impl == "cpp":
        o._checkUpdateEvents = lambda address=None: None
    o._eventBufferSize = N

    def fill():
        for t in TELEGRAMS:
            o._processEventTmg(t, ADDR)
        return (), {}

    def drain():
        read = o._readEventBuffer
        for _ in range(N):
            read(ADDR)

    benchmark.pedantic(drain, setup=fill, rounds=200)
    assert o._readEventBuffer(ADDR) == (None, None)
    benchmark.extra_info["per_event_us"] = benchmark.stats.stats.median / N * 1e6


@pytest.mark.parametrize("impl", ["cpp", "ref"])
def test_parse_rest_event_x1000(benchmark, impl):
    parse = B.CommDriver._parseRestEvent if impl == "cpp" else ref_parse_rest
    counters = {}

    def run():
        for _ in range(N):
            parse(REST_EVENT, None, None, counters)

    benchmark(run)


@pytest.mark.parametrize("impl", ["StreamBuffer", "queue.Queue"])
def test_stream_put_get_x1000(benchmark, impl):
    if impl == "StreamBuffer":
        owner = UsbOwner()
        owner.clearStreamBuffer()
        buffer = owner.getStreamBuffer()
    else:
        buffer = queue.Queue()
    message = b"\x0d\x00\x02\x20" + bytes(9)

    def run():
        put, get = buffer.put, buffer.get_nowait
        for _ in range(N):
            put(message)
            get()

    benchmark(run)


def test_import_portdev_after_framework_and_simulator(benchmark):
    """Median of 5 fresh interpreters: the import of _Portdev alone, in ms."""
    code = ("import time, velkor.base._PortdevBase, velkor.base._Mimicor\n"
            "t = time.perf_counter(); import velkor.base._Portdev; print((time.perf_counter() - t) * 1000)")

    def five():
        runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                     check=True).stdout) for _ in range(5)]
        return statistics.median(runs)

    median_ms = benchmark.pedantic(five, rounds=3)
    benchmark.extra_info["median_import_ms"] = median_ms
