"""Raw master events: the TMG and JSON decoders, the step that runs an event
through decoder, state handler and queues, and the owners' buffers."""
import collections
import datetime
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from comm_owners import MODE, SOURCE, TYPE, IpOwner, UsbOwner, record, telegram

C = B.CommDriver
ADDR = "127.0.0.21"


# ---- TMG event record

@pytest.mark.parametrize("raw,expected", [
    ("03 C0 30 AA 01 34 12", (0x1234, TYPE.ERROR, MODE.APPEARED, SOURCE.MASTER, 3, True)),
    ("03 C0 30 00 01 34 12 FF FF", (0x1234, TYPE.ERROR, MODE.APPEARED, SOURCE.MASTER, 3, True)),
    ("00 3F 0F 00 00 00 00", (0, 0, 0, SOURCE.DEVICE, 0, False)),
    ("07 80 50 00 FF 01 00", (1, TYPE.NOTIFICATION, MODE.DISAPPEARED, SOURCE.MASTER, 7, True)),
    ("FF 40 20 00 00 34", (0x34, TYPE.WARNING, MODE.SINGLE_SHOT, SOURCE.DEVICE, 255, False)),
    ("01 C0 30 00 00", (0, TYPE.ERROR, MODE.APPEARED, SOURCE.DEVICE, 1, False)),
])
def test_tmg_record_decoding(raw, expected):
    counters = {}
    before = time.time()
    (event, instance, master, port) = C._parseTmgRawEvent(bytes.fromhex(raw), 2, "ignored", counters)
    code, type_, mode, source, inst, is_master = expected
    assert event[:5] == (code, type_, mode, source, 1) and event[6] is None
    assert type(event[1]) is type(type_) and type(event[2]) is type(mode)  # plain 0, not a member
    assert before <= event[5] <= time.time() and isinstance(event[5], float)
    assert (instance, master, port, counters) == (inst, is_master, 2, {2: 1})


def test_tmg_counter_and_short_records():
    counters = {}
    assert C._parseTmgRawEvent(record(1), 5, None, counters)[0][4] == 1
    assert C._parseTmgRawEvent(bytearray(record(1)), 5, None, counters)[0][4] == 2
    with pytest.raises(IndexError):
        C._parseTmgRawEvent(b"\x01\x02\x03\x04", 5, None, counters)
    assert counters == {5: 2}


# ---- _processEventEx

def tmg_ex(port, raw, events, order, counters, handler, store=True, size=10, decoder=C._parseTmgRawEvent):
    return C._processEventEx(port, raw, ADDR, events, order, counters, size, decoder, handler, store)


def test_process_event_ex_with_plain_dict_deque_and_python_handler():
    events = {1: collections.deque(maxlen=2)}
    order, counters, calls = collections.deque(), {}, []
    handler = lambda *args: calls.append(args)
    for i in range(3):
        ev = tmg_ex(1, record(16 + i), events, order, counters, handler)
    assert [e[0] for e in events[1]] == [17, 18] and list(order) == [1, 1]
    assert ev[0] == 18 and calls[0] == (MODE.APPEARED, 16, 3, ADDR, 1)
    tmg_ex(2, record(5, master=0), events, order, counters, handler)
    assert len(calls) == 3, "a device event runs no state handler"
    assert type(events[2]).__name__ == "EventRing" and events[2].maxlen == 10


def test_decoder_reporting_another_port_stores_there():
    def decoder(ret, port, address, counters):
        counters[port + 4] = counters.get(port + 4, 0) + 1
        return ((ret, TYPE.INFO, MODE.APPEARED, SOURCE.PORT, counters[port + 4], 0.0, None), None, True,
                port + 4)
    events, order, counters, calls = {}, collections.deque(), {}, []
    tmg_ex(1, 99, events, order, counters, lambda *a: calls.append(a), decoder=decoder)
    assert list(events) == [5] and list(order) == [5] and calls == [(MODE.APPEARED, 99, None, ADDR, 5)]


@pytest.mark.parametrize("decoder,error", [
    (lambda ret, port, address, counters: (counters.update({port: 1}), None, True), ValueError),
    (lambda ret, port, address, counters: counters.update({port: 1}), TypeError),
])
def test_decoder_results_that_are_no_parsed_event(decoder, error):
    events, order, counters, calls = {}, collections.deque(), {}, []
    with pytest.raises(error):
        tmg_ex(1, b"", events, order, counters, lambda *a: calls.append(a), decoder=decoder)
    assert counters == {1: 1} and events == {} and not order and not calls


def test_raising_handler_counts_but_stores_nothing():
    def handler(*args):
        raise KeyError("state")
    events, order, counters = {}, collections.deque(), {}
    with pytest.raises(KeyError):
        tmg_ex(3, record(16), events, order, counters, handler)
    assert counters == {3: 1} and events == {} and not order


def test_store_false_leaves_queues_alone():
    events, counters, calls = {}, {}, []
    ev = tmg_ex(3, record(16), events, None, counters, lambda *a: calls.append(a), store=False)
    assert ev[4] == 1 and counters == {3: 1} and events == {} and len(calls) == 1


# ---- JSON event objects

def rest(origin, severity="warning", mode="APPEARS", code=0x8CA0, text=None, time_="08:15:00"):
    message = {"code": code, "mode": mode}
    if text is not None:
        message["text"] = text
    return {"severity": severity, "origin": origin, "message": message, "time": time_}


@pytest.mark.parametrize("origin,source,is_master,port", [
    ({"portNumber": 2, "deviceAlias": "Sensor A"}, SOURCE.DEVICE, False, 2),
    ({"portNumber": 2}, SOURCE.PORT, True, 2),
    ({"masterNumber": 1}, SOURCE.MASTER, True, None),
    ({}, None, True, None),
    ({"portNumber": 0, "masterNumber": 1}, SOURCE.MASTER, True, 0),
    ({"gateway": "gw", "deviceAlias": ""}, SOURCE.GATEWAY, True, None),
])
def test_rest_origins(origin, source, is_master, port):
    counters = {}
    event, instance, master, got_port = C._parseRestEvent(rest(origin, text="t"), 9, None, counters)
    assert (event[3], master, got_port, instance, counters) == (source, is_master, port, None, {port: 1})
    assert event[:3] == (0x8CA0, TYPE.WARNING, MODE.APPEARED) and event[6] == "t"


@pytest.mark.parametrize("severity,mode,type_,mode_", [
    ("NOTICE", "SINGLESHOT", TYPE.NOTIFICATION, MODE.SINGLE_SHOT),
    ("info", "appeared", TYPE.INFO, MODE.APPEARED),
    ("Error", "DISAPPEARS", TYPE.ERROR, MODE.DISAPPEARED),
])
def test_rest_names(severity, mode, type_, mode_):
    event = C._parseRestEvent(rest({"portNumber": 1}, severity, mode), None, None, {})[0]
    assert (event[1], event[2]) == (type_, mode_)


@pytest.mark.parametrize("severity,mode,text", [
    ("notice", "APPEARS", "EventType 'notice' not defined"),
    ("INFO", "appears", "EventMode 'appears' not defined"),
    (None, "APPEARS", "EventType 'None' not defined"),
])
def test_rest_unknown_names_fail_before_counting(severity, mode, text):
    counters = {1: 1}
    with pytest.raises(ValueError, match=text):
        C._parseRestEvent(rest({"portNumber": 1}, severity, mode), None, None, counters)
    assert counters == {1: 1}


def test_rest_time_forms():
    def decode(text):
        return C._parseRestEvent(rest({"portNumber": 2}, time_=text), None, None, {})[0][5]
    before = datetime.datetime.now()
    later = decode("PT5M")
    assert before + datetime.timedelta(minutes=5) <= later <= datetime.datetime.now() + datetime.timedelta(minutes=5)
    assert later.tzinfo is None
    assert decode("2024-03-01T08:15:00Z") == datetime.datetime(2024, 3, 1, 8, 15, tzinfo=datetime.timezone.utc)
    assert decode("2024-03-01T08:15:00.5-02:30").utcoffset() == datetime.timedelta(hours=-2, minutes=-30)
    assert decode("08:15:00") == datetime.time(8, 15)
    assert decode("3:08:15:00.250") == datetime.datetime(1900, 1, 4, 8, 15, 0, 250000)
    assert decode("uptime 42") == "uptime 42"
    month_end = decode("P1M")
    assert month_end > before + datetime.timedelta(days=27)


@pytest.mark.parametrize("text,error", [
    ("3:08:15:00", ValueError),        # the fraction is required
    ("PT5X", ValueError),              # starts with P: a duration, even with a T
    ("08:15:00+01:00", ValueError),    # three colons: the day form
    ("2024-02-30T00:00:00", ValueError),
    ("999999999999:00:00:00.1", OverflowError),
    (42, TypeError),
])
def test_rest_time_failures_leave_the_counter(text, error):
    counters = {2: 1}
    with pytest.raises(error):
        C._parseRestEvent(rest({"portNumber": 2}, time_=text), None, None, counters)
    assert counters == {2: 1}


@pytest.mark.parametrize("drop", ["severity", "origin", "message", "time"])
def test_rest_required_keys(drop):
    event = rest({"portNumber": 1})
    del event[drop]
    with pytest.raises(KeyError):
        C._parseRestEvent(event, None, None, {})


def test_master_event_without_code_and_mode():
    """The master restart event of the JSON interface carries its text alone."""
    restart = {"severity": "NOTICE", "origin": {"masterNumber": 1},
               "message": {"text": "IO-Link Master has restarted"}, "time": "2024-03-01T08:15:00Z"}
    owner = IpOwner()
    event = owner._processEvent(None, restart, ADDR, C._parseRestEvent, store=False)
    assert event[:5] == (None, TYPE.NOTIFICATION, None, SOURCE.MASTER, 1)
    assert event[6] == "IO-Link Master has restarted"
    assert owner._wrongDevice == {ADDR: {}} and owner._lostDevice == {ADDR: {}}
    for origin in ({"portNumber": 1}, {"deviceAlias": "A"}):
        for key in ("code", "mode"):
            strict = rest(origin)
            del strict["message"][key]
            with pytest.raises(KeyError):
                C._parseRestEvent(strict, None, None, {})


# ---- master-event state

@pytest.mark.parametrize("handler,code,mode,start,wrong,lost", [
    ("_processUsbMasterTmgEventsState", 16, MODE.APPEARED, None, None, True),
    ("_processUsbMasterTmgEventsState", 36, MODE.DISAPPEARED, True, False, False),
    ("_processUsbMasterTmgEventsState", 64, MODE.APPEARED, True, True, False),
    ("_processUsbMasterTmgEventsState", 26, MODE.DISAPPEARED, None, False, None),
    ("_processUsbMasterTmgEventsState", 0x1800, MODE.APPEARED, None, None, None),
    ("_processUsbMasterStdEventsState", 0x1800, MODE.APPEARED, True, True, True),
    ("_processUsbMasterStdEventsState", 0x6001, MODE.APPEARED, None, True, False),
    ("_processUsbMasterStdEventsState", 16, MODE.APPEARED, None, None, None),
    ("_processUsbMasterStdEventsState", None, None, True, True, True),
    ("_processUsbMasterTmgEventsState", "16", MODE.APPEARED, None, None, None),
])
def test_state_rows(handler, code, mode, start, wrong, lost):
    owner = UsbOwner()
    if start is not None:
        owner._wrongDevice[1] = owner._lostDevice[1] = start
    getattr(owner, handler)(mode, code, None, None, 1)
    assert (owner._wrongDevice.get(1), owner._lostDevice.get(1)) == (wrong, lost)


def test_default_and_given_handlers_through_process_event():
    usb, ip = UsbOwner(), IpOwner()
    usb._processEventTmg(telegram(1, record(16)))
    assert usb._lostDevice == {1: True}
    usb._processEvent(2, record(0x1800), None, C._parseTmgRawEvent, usb._processUsbMasterStdEventsState)
    assert usb._lostDevice == {1: True, 2: True}
    ip._processEvent(3, record(64), ADDR, C._parseTmgRawEvent, ip._processIpMasterStdEventsState)
    ip._processEventTmg(telegram(3, record(64)), ADDR)
    assert ip._wrongDevice == {ADDR: {3: True}} and ip._lostDevice == {ADDR: {3: False}}
    with pytest.raises(KeyError):
        ip._processIpMasterTmgEventsState(MODE.APPEARED, 16, None, "127.0.0.99", 1)


# ---- the USB owner

def test_usb_owner_buffers():
    owner = UsbOwner()
    owner.eventOrder = None
    assert owner.getStreamBuffer() is None
    assert owner._getStatusEventAvailableFromBuffer(1) is False
    assert owner._getStatusEventAvailableFromBuffer() == [False] * 4
    owner.numPorts = 0
    assert owner._getStatusEventAvailableFromBuffer() == []
    owner.numPorts = 4
    owner._processEvent(2, record(5), None, C._parseTmgRawEvent, store=False)
    assert owner.eventOrder is None and owner.events == {}
    owner._processEventTmg(telegram(2, record(5)))
    owner._processEventTmg(telegram(7, record(5)))
    assert list(owner.eventOrder) == [2, 7] and owner.eventCounters == {2: 2, 7: 1}
    assert owner._getStatusEventAvailableFromBuffer() == [False, False, True, False]
    assert owner._getStatusEventAvailableFromBuffer(2) and owner._getStatusEventAvailableFromBuffer(7)
    owner.events[2].popleft()
    assert owner._getStatusEventAvailableFromBuffer(2) is False and 2 in owner.events
    assert owner.polls == [(None, False)] * 7


def test_short_telegram_fails_before_counting():
    owner = UsbOwner()
    with pytest.raises(IndexError):
        owner._processEventTmg(b"\x05\x00\x02\x04")
    with pytest.raises(IndexError):
        owner._processEventTmg(telegram(1, b"\x00\x00\x00\x00"))
    assert owner.eventCounters == {} and owner.events == {}


def test_owner_processing_through_a_replaced_process_event():
    class Recording(UsbOwner):
        def _processEvent(self, *args, **kwargs):
            self.seen = (args, kwargs)
    owner = Recording()
    assert owner._processEventTmg(telegram(2, record(7))) is None
    assert owner.seen == ((2, record(7), None, C._parseTmgRawEvent), {})


# ---- the IP owner

def test_eleven_events_on_one_port():
    owner = IpOwner()
    for i in range(11):
        owner._processEventTmg(telegram(1, record(100 + i, master=0)), ADDR)
    assert len(owner.events[ADDR][1]) == 10 and len(owner.eventOrder[ADDR]) == 10
    codes = [owner._readEventBuffer(ADDR)[1][0] for _ in range(10)]
    assert codes == list(range(101, 111))
    assert owner._readEventBuffer(ADDR) == (None, None) and not owner.eventOrder[ADDR]
    assert owner.eventCounters == {ADDR: {1: 11}}


# Port 1 far beyond its queue, ports 2 and 3 within theirs, interleaved.
BURST = [1, 2, 1, 1, 3, 1] * 40


def buffered_in_arrival_order(events):
    """The ports of the buffered events, oldest first (codes count arrivals)."""
    return [port for _, port in sorted((e[0], port) for port, q in events.items() for e in q)]


@pytest.mark.parametrize("make, address", [(UsbOwner, None), (IpOwner, ADDR)])
@pytest.mark.parametrize("size", [10, 1, 0])
def test_bursts_beyond_a_ports_queue_keep_one_order_entry_per_buffered_event(make, address, size):
    owner = make()
    owner._eventBufferSize = size
    arrivals = iter(range(10 ** 4))
    for _ in range(3):
        for port in BURST:
            owner._processEventTmg(telegram(port, record(next(arrivals), master=0)), address)
        events, order = (owner.events, owner.eventOrder) if address is None else \
            (owner.events[address], owner.eventOrder[address])
        assert list(order) == buffered_in_arrival_order(events)
    if address is not None:
        # read without a port: every buffered event, oldest first, then nothing
        expected = sorted(e[0] for q in events.values() for e in q)
        assert [owner._readEventBuffer(address)[1][0] for _ in expected] == expected
        assert owner._readEventBuffer(address) == (None, None) and not order


def test_arrivals_2_1_2():
    owner = IpOwner()
    for port, code in ((2, 1), (1, 2), (2, 3)):
        owner._processEventTmg(telegram(port, record(code, master=0)), ADDR)
    port, event = owner._readEventBuffer(ADDR, 2)
    assert (port, event[0]) == (2, 1)
    assert [(p, e[0]) for p, e in (owner._readEventBuffer(ADDR), owner._readEventBuffer(ADDR))] == [(1, 2), (2, 3)]
    assert owner._readEventBuffer(ADDR, 1) == (None, None)
    assert owner.polls == [(ADDR, False)] * 4


def test_store_false_and_unknown_addresses():
    owner = IpOwner()
    event = owner._processEvent(1, record(16), ADDR, C._parseTmgRawEvent, store=False)
    assert event[4] == 1 and owner.events == {} and owner.eventOrder == {}
    assert owner.eventCounters == {ADDR: {1: 1}} and owner._lostDevice == {ADDR: {1: True}}
    assert owner._readEventBuffer("127.0.0.30") == (None, None)
    assert owner._getStatusEventAvailableFromBuffer("127.0.0.30", 1) is False
    assert owner._getStatusEventAvailableFromBuffer("127.0.0.30", numPorts=3) == [False] * 3
    assert owner._getStatusEventAvailableFromBuffer(ADDR, numPorts=0) == []
    assert len(owner.polls) == 4


def test_two_addresses_keep_their_own_state():
    owner = IpOwner()
    other = "127.0.0.22"
    owner._processEventTmg(telegram(1, record(16)), ADDR)
    owner._processEventTmg(telegram(1, record(64)), other)
    owner._processEventTmg(telegram(1, record(5, master=0)), other)
    assert owner.eventCounters == {ADDR: {1: 1}, other: {1: 2}}
    assert owner.getLostDeviceInfo(ADDR, 1) is True and owner.getLostDeviceInfo(other, 1) is False
    assert owner._getWrongDeviceInfo(ADDR, 1) is None and owner._getWrongDeviceInfo(other, 1) is True
    assert owner._getStatusEventAvailableFromBuffer(other, numPorts=2) == [False, True]
    assert owner._readEventBuffer(other, 1)[1][0] == 64
    owner.clearStatus(other, 1)
    assert owner._getWrongDeviceInfo(other, 1) is False and owner.getLostDeviceInfo(ADDR, 1) is True
    owner.clearStatus("127.0.0.99", 1)
    assert set(owner._wrongDevice) == {ADDR, other}


def test_poll_feeds_the_event_it_reads():
    owner = IpOwner()
    owner.feed.append((ADDR, telegram(3, record(77, master=0))))
    port, event = owner._readEventBuffer(ADDR)
    assert (port, event[0]) == (3, 77) and owner.polls == [(ADDR, False)]


def test_reader_waits_on_a_held_lock_without_blocking_others():
    owner = IpOwner()
    result = []
    owner._threadLock.acquire()
    reader = threading.Thread(target=lambda: result.append(owner._readEventBuffer(ADDR)))
    reader.start()
    deadline = time.monotonic() + 5
    while not owner.polls and time.monotonic() < deadline:
        time.sleep(0.001)
    # The reader polled and now waits for the lock; this thread still runs.
    owner._processEventTmg(telegram(1, record(55, master=0)), ADDR)
    assert reader.is_alive() and not result
    owner._threadLock.release()
    reader.join(5)
    assert result[0][1][0] == 55 and owner.polls == [(ADDR, True)]


def filled_owner():
    owner = IpOwner()
    for port, code in ((2, 1), (1, 2), (2, 3)):
        owner._processEventTmg(telegram(port, record(code, master=0)), ADDR)
    return owner


@pytest.mark.parametrize("call,expected", [
    (lambda read: read(address=ADDR), (2, 1)),
    (lambda read: read(ADDR, port=1), (1, 2)),
    (lambda read: read(port=1, address=ADDR), (1, 2)),
    (lambda read: read(ADDR, None), (2, 1)),
])
def test_event_buffer_read_arguments_by_name(call, expected):
    port, event = call(filled_owner()._readEventBuffer)
    assert (port, event[0]) == expected


@pytest.mark.parametrize("call,message", [
    (lambda read: read(), "missing 1 required positional argument: 'address'"),
    (lambda read: read(port=1), "missing 1 required positional argument: 'address'"),
    (lambda read: read(ADDR, 1, 2), "takes from 2 to 3 positional arguments but 4 were given"),
    (lambda read: read(ADDR, address=ADDR), "got multiple values for argument 'address'"),
    (lambda read: read(ADDR, prt=1), "got an unexpected keyword argument 'prt'"),
])
def test_event_buffer_read_refuses_a_misfit_call_before_polling(call, message):
    owner = filled_owner()
    with pytest.raises(TypeError, match=message):
        call(owner._readEventBuffer)
    assert owner.polls == [] and list(owner.eventOrder[ADDR]) == [2, 1, 2]


def test_event_buffer_read_calls_an_order_queue_of_its_own():
    # An arrival order of another deque type keeps its own popleft and remove.
    class Order(collections.deque):
        def popleft(self):
            calls.append("popleft")
            return super().popleft()

        def remove(self, value):
            calls.append(("remove", value))
            return super().remove(value)

    calls = []
    owner = filled_owner()
    owner.eventOrder[ADDR] = Order(owner.eventOrder[ADDR])
    reads = [owner._readEventBuffer(ADDR, 1), owner._readEventBuffer(ADDR), owner._readEventBuffer(ADDR, 1)]
    assert [(p, e if e is None else e[0]) for p, e in reads] == [(1, 2), (2, 1), (None, None)]
    assert calls == [("remove", 1), "popleft", ("remove", 1)]


def test_connection_error_queries():
    owner = IpOwner()
    assert owner.hasConnectionError() is owner._hasConnErr
    assert owner.hasConnectionError("") is owner._hasConnErr
    assert owner.hasConnectionError(ADDR) is False
    owner._hasConnErr[ADDR] = True
    assert owner.hasConnectionError(ADDR) is True


class _Logger:
    def __init__(self):
        self.lines = []

    def warning(self, fmt, *args):
        self.lines.append(fmt % args)


class _Master:
    def __init__(self, info):
        self.info = info

    def getCachedMasterInfo(self):
        if isinstance(self.info, BaseException):
            raise self.info
        return self.info


@pytest.fixture
def frontend(monkeypatch):
    registry = T.CommonDriverManager()
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", registry)
    logger = _Logger()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", type("F", (), {"_logger": logger})())
    return registry, logger


@pytest.mark.parametrize("info,pair,warning", [
    ({"Vendor Name": "V"}, ({"Vendor Name": "V"}, None), None),
    (T.DriverException(""), (None, "Error: failed to read master"), "failed to read master"),
    (T.CouldNotOpenMasterException("busy"), (None, "Error: failed to read master (busy)"),
     "failed to read master (busy)"),
])
def test_try_get_master_info(frontend, info, pair, warning):
    registry, logger = frontend
    owner = IpOwner()
    owner.getMaster = lambda addr: _Master(info)
    assert owner._tryGetMasterInfo(ADDR) == pair
    assert logger.lines == ([ADDR + ": " + warning] if warning else [])


def test_try_get_master_info_uses_the_registered_master(frontend, monkeypatch):
    class Registry:
        masters = {ADDR: _Master({"Vendor Name": "registered"})}

        def checkMasterDriver(self, addr):
            return addr in self.masters

        def getMasterDriver(self, addr):
            return self.masters[addr]

    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", Registry())
    owner = IpOwner()
    owner.getMaster = lambda addr: pytest.fail("no new master for a registered address")
    assert owner._tryGetMasterInfo(ADDR) == ({"Vendor Name": "registered"}, None)
    owner.getMaster = lambda addr: _Master(RuntimeError("other"))
    with pytest.raises(RuntimeError):
        owner._tryGetMasterInfo("127.0.0.23")
