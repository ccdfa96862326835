"""Events of the simulated master and its data-storage commands."""
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from out_of_range import INF, LONG_SPANS, ids
from sim_standin import EV, PD, attach, base, connected, frontend, make_master, master  # noqa: F401

ET, EM, ES = EV.EventType, EV.EventMode, EV.EventSource
Cmd, DsCfg = PD.DataStorageCmd, PD.DataStorageCfg
NONE_EVENT = (None, None, False)


def notify(m, port, code=51, **kw):
    m.triggerEvent(port, code, ET.NOTIFICATION, EM.SINGLE_SHOT, **kw)


def test_first_event_of_a_port(connected):
    before = time.time()
    notify(connected, 0)
    queue = connected.events[0]
    assert len(queue) == 1 and queue.maxlen == 10
    code, evtype, mode, source, counter, stamp, text = queue[0]
    assert (code, evtype, mode, source, counter, text) == (51, ET.NOTIFICATION, EM.SINGLE_SHOT, ES.MASTER, 1, None)
    assert before <= stamp <= time.time()
    assert list(connected.eventOrder) == [0] and connected.getStatusEventAvailable(0) is True
    assert connected._wrongDevice == {} and connected._lostDevice == {}
    notify(connected, 0)
    notify(connected, 1)
    assert [e[4] for e in connected.events[0]] == [1, 2] and connected.events[1][0][4] == 1


def test_twelve_into_ten(connected):
    for _ in range(12):
        notify(connected, 4)
    assert [e[4] for e in connected.events[4]] == list(range(3, 13)) and len(connected.eventOrder) == 10
    got = [connected.readEvent() for _ in range(10)]
    assert [(p, e[4], dio) for p, e, dio in got] == [(4, c, False) for c in range(3, 13)]
    assert connected.getStatusEventAvailable(4) is False
    assert connected.readEvent() == NONE_EVENT and connected.readEvent() == NONE_EVENT
    assert len(connected.eventOrder) == 0 and connected.eventCounters[4] == 12


def test_bursts_beyond_a_ports_queue_keep_one_order_entry_per_queued_event(connected):
    # port 1 far beyond its queue, ports 0 and 2 within theirs, interleaved
    code = 0
    for _ in range(3):
        for port in [1, 0, 1, 1, 2, 1] * 40:
            code += 1
            notify(connected, port, code)
        queued = sorted((e[0], port) for port, q in enumerate(connected.events) for e in q or ())
        assert list(connected.eventOrder) == [port for _, port in queued]
    assert [connected.readEvent()[1][0] for _ in queued] == [c for c, _ in queued]
    assert connected.readEvent() == NONE_EVENT and len(connected.eventOrder) == 0


def test_cross_port_order(connected):
    for port, code in [(2, 1), (0, 2), (2, 3)]:
        notify(connected, port, code)
    assert connected.readEvent(3) == NONE_EVENT and list(connected.eventOrder) == [2, 0, 2]
    assert connected.readEvent(2)[1][0] == 1 and list(connected.eventOrder) == [0, 2]
    assert [connected.readEvent()[1][0] for _ in range(2)] == [2, 3]


def test_delayed_event(connected):
    t0 = time.monotonic()
    notify(connected, 5, delay=1.0)
    early = connected.getStatusEventAvailable(5)
    assert early is False  # the trigger returns before the delay (a trigger that waited would find it queued)
    while not connected.getStatusEventAvailable(5):
        assert time.monotonic() - t0 < 30
        time.sleep(0.01)
    assert time.monotonic() - t0 >= 1.0
    stamp = connected.events[5][0][5]
    assert stamp >= time.time() - (time.monotonic() - t0) + 0.99
    notify(connected, 6, delay=-1)
    assert connected.getStatusEventAvailable(6)


@pytest.mark.parametrize("delay, error", LONG_SPANS, ids=ids(LONG_SPANS))
def test_delays_no_clock_counts_are_refused_and_queue_nothing(connected, delay, error):
    """As the host's sleep refuses them: never queued at once instead."""
    with pytest.raises(error):
        notify(connected, 5, delay=delay)
    with pytest.raises(error):
        connected._triggerEvent(5, 51, ET.NOTIFICATION, EM.SINGLE_SHOT, ES.MASTER, delay)
    time.sleep(0.2)
    assert connected.getStatusEventAvailable(5) is False and len(connected.eventOrder) == 0
    notify(connected, 6, delay=-INF)                      # 0 or less: at once
    assert connected.getStatusEventAvailable(6)


@pytest.mark.parametrize("mode, code, source, wrong, lost", [
    ("TMG", 67, ES.MASTER, {3: True}, {3: False}),
    ("TMG", 67, ES.DEVICE, {}, {}),
    ("TMG", 16, ES.MASTER, {}, {3: True}),
    ("STD", 0x1803, ES.MASTER, {3: True}, {3: False}),
    ("IFM", 0x1800, ES.MASTER, {}, {3: True}),
    ("TMG", 51, ES.MASTER, {}, {}),
])
def test_master_event_state(base, mode, code, source, wrong, lost):
    m = make_master(base, "e", 4, mode)
    m.triggerEvent(3, code, ET.ERROR, EM.APPEARED, source)
    assert m._wrongDevice == wrong and m._lostDevice == lost
    assert m._getWrongDeviceInfo(3) == wrong.get(3) and m.getLostDeviceInfo(3) == lost.get(3, False)


def test_events_need_a_working_connection_to_be_read(master):
    notify(master, 1)
    with pytest.raises(T.MasterNotConnectedException):
        master.readEvent()
    master.connect()
    master.unplug(force=True)
    with pytest.raises(T.CommunicationFailedError):
        master.readEvent()
    master.plugin()
    assert master.readEvent()[0] == 1


def test_removed_master_queues_nothing(base):
    m = make_master(base, "x", 2)
    base.removeSimMasterDriver("x")
    with pytest.raises(T.DriverException, match="invalid"):
        notify(m, 0)
    with pytest.raises(IndexError):
        make_master(base, "y", 2).triggerEvent(9, 1, ET.ERROR, EM.APPEARED)


@pytest.mark.parametrize("mode, definition, code, name", [
    ("TMG", "TMG", 67, "vendor id is wrong V1.1 sensor"),
    ("STD", "STD", 0x1800, "No Device communication (COMLOST)"),
    ("IFM", "IFM", 0x1800, "No Device"),
])
def test_master_event_names(base, mode, definition, code, name):
    m = make_master(base, "n", 1, mode, connect=False)
    assert m.getMasterEventDef() is B.CommonMasterDriver._masterEvents[definition]
    assert m.isMasterEventCode(code) and m.getMasterEventName(code) == name
    assert m.getMasterEventName(999) == ""
    m.disableEventChecking()
    m.enableEventChecking()


def test_tmg_code_16_names_and_std_codes(base):
    m = make_master(base, "t", 1, connect=False)
    assert m.getMasterEventName(16, EM.DISAPPEARED) == "Device has been disconnected: device is in operate"
    assert m.getMasterEventName(16, EM.APPEARED) == "Device has been disconnected: line break"
    assert m.getMasterEventName(16) == "Device has been disconnected: line break / device is in operate"
    s = make_master(base, "s", 1, "STD", connect=False)
    assert s.isMasterEventCode(0xFF27) and not s.isMasterEventCode(51)


def test_event_timer_collects_a_triggered_event(base, frontend):
    m = base.createSimMasterDriver("timed", 4, options={"eventCheckPeriod": 0.1})
    m.connect()
    assert m._eventTimer.name == "EventTimer (Sim: timed)"
    attach(m, 2)
    m.triggerEvent(2, 16, ET.ERROR, EM.APPEARED)
    deadline = time.monotonic() + 5
    while not m.getEventCollection(2):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert m.getEventCollection(2)[0][0][:2] == (16, ET.ERROR) and m.getStatusEventAvailable(2) is False
    assert any("Read event" in line for line in frontend._logger.texts())


# ---------------------------------------------------------------- data-storage commands

def events_of(m, port):
    return [e[0] for e in m.events[port]] if m.events[port] is not None else []


@pytest.mark.parametrize("mode, cfg, cmd, image, same_checksum, expected_image, events, gen", [
    # clear
    ("TMG", DsCfg.ENABLED, Cmd.CLEAR, True, False, None, [40], False),
    ("STD", DsCfg.ENABLED, Cmd.CLEAR, True, False, None, [], False),
    # upload
    ("TMG", DsCfg.DISABLED, Cmd.UPLOAD, False, False, None, [], False),
    ("TMG", DsCfg.ENABLED, 1, False, False, "device", [51], False),
    ("STD", DsCfg.ENABLED, Cmd.UPLOAD, False, False, "device", [0xFF27], False),
    ("IFM", DsCfg.ENABLED, Cmd.UPLOAD, False, False, "device", [], False),
    # forced upload on an upload/download configuration without image
    ("TMG", DsCfg.UPLOAD_DOWNLOAD, Cmd.DOWNLOAD, False, False, "device", [51], False),
    ("TMG", DsCfg.UPLOAD_DOWNLOAD, Cmd.CLEAR, False, False, "device", [51], False),
    # download
    ("TMG", DsCfg.ENABLED, Cmd.DOWNLOAD, False, False, None, [], False),
    ("TMG", DsCfg.ENABLED, Cmd.DOWNLOAD, True, True, "stored", [40], False),
    ("STD", DsCfg.ENABLED, Cmd.DOWNLOAD, True, True, "stored", [], False),
    ("TMG", DsCfg.ENABLED, Cmd.DOWNLOAD, True, False, "stored", [50], True),
    ("IFM", DsCfg.DOWNLOAD, Cmd.DOWNLOAD, True, False, "stored", [], True),
    # other values do nothing
    ("TMG", DsCfg.ENABLED, 4, True, False, "stored", [], False),
])
def test_data_storage_commands(base, mode, cfg, cmd, image, same_checksum, expected_image, events, gen):
    m = make_master(base, "ds", 2, mode, connect=False)
    dev = attach(m, 1)
    m.core.setPortConfig(1, dsCfg=cfg)
    stored = (0x0123, 7, 0x11 if same_checksum else 0x99, [(16, 0)], {16: b"old"}, 0)
    if image:
        m.core.setDataStorage(1, *stored)
    m.dataStorageCommand(1, cmd, "the-iodd")
    want = {None: None, "stored": stored, "device": (0x0123, 7, 0x11, [(16, 0)], {16: b"Velkor"}, 0)}[expected_image]
    assert m.core._dataStorage[1] == want
    assert events_of(m, 1) == events
    gens = [c for c in dev.calls if c[0] == "_genDs"]
    if gen:
        assert gens == [("_genDs", {16: b"old"}, "the-iodd", [(16, 0)], 0x99, 0x0123, 7, 1, None, 0)]
        assert dev.calls[-1] == ("writeDevice", ("image",) + gens[0][1:])
    else:
        assert gens == []


def test_data_storage_without_device_and_guards(master):
    master.core.setDataStorage(3, 1, 2, 3, [], {}, 0)
    master.dataStorageCommand(3, Cmd.CLEAR)
    assert master.core._dataStorage[3] is None and master.events[3] is None
    master.dataStorageCommand(3, Cmd.UPLOAD)
    with pytest.raises(IndexError):
        master.dataStorageCommand(16, Cmd.CLEAR)
    assert master.hasConnectionError() is False
    master.connect()
    master.setDataStorage(0, 1, 2, 3, [4], {5: 6}, 7)
    assert master.getDataStorage(0) == (1, 2, 3, [4], {5: 6}, 7)
    master.unplug(True)
    assert master.hasConnectionError() is True


@pytest.mark.parametrize("port", [None, 3])
def test_an_empty_poll_still_asks_an_overridden_order_step(connected, monkeypatch, port):
    asked = []

    def remove(self, port=None):
        asked.append(port)
        return 2 if port is None else port

    monkeypatch.setattr(type(connected), "_removeEventOrder", remove)
    assert connected.readEvent(port) == NONE_EVENT
    assert asked == [port]


# ---------------------------------------------------------------- the event timer's tick

@pytest.mark.parametrize("owner", ["class", "instance", "core"])
def test_tick_asks_replaced_read_steps(connected, monkeypatch, owner):
    asked = []
    cls = type(connected)
    own_read, own_check, own_core_check = cls.readEvent, cls.hasConnectionError, type(connected.core).hasConnectionError

    def read(self, *a, **k):
        asked.append(("read", a, k))
        return own_read(self, *a, **k)

    def check(self):
        asked.append(("check",))
        return own_check(self)

    def core_check(self):
        asked.append(("core check",))
        return own_core_check(self)

    if owner == "class":
        monkeypatch.setattr(cls, "readEvent", read)
        monkeypatch.setattr(cls, "hasConnectionError", check)
    elif owner == "instance":
        connected.readEvent = read.__get__(connected)
        connected.hasConnectionError = check.__get__(connected)
    else:
        monkeypatch.setattr(type(connected.core), "hasConnectionError", core_check)
    notify(connected, 1)
    notify(connected, 2)
    connected._eventTimerCallback()
    if owner == "core":
        assert asked == [("core check",)]
    else:
        assert asked == [("check",), ("read", (), {"timeout": 2.0}), ("read", (), {})]
    assert len(connected.eventOrder) == 0 and connected._eventTimerCbActive is False


@pytest.mark.parametrize("count", [2, 0.0, False, None, "missing"])
def test_good_read_sets_the_connection_error_count_to_int_zero(connected, count):
    if count == "missing":
        del connected._nConnErr
    else:
        connected._nConnErr = count
    connected._eventTimerCallback()
    assert type(connected._nConnErr) is int and connected._nConnErr == 0
