"""The IQ2 master logic on a scripted wire: the IQI exchange, the status
byte, raw events, port configuration, ISDU, process data, commands and the
operations an IQ2 master refuses."""
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from iq2_support import P, Mode, PM, Wire, frontend  # noqa: F401  (fixture)
from peers.iq2 import Iq2Model, checksum6, error_reply, telegram

M = P.Iq2MasterDriver
DS = PM.DataStorageCfg


@pytest.mark.parametrize("call,sent", [
    (lambda m: m._readParam(5, None), "03431205"),
    (lambda m: m._iolCmd(34), "027022"),
    (lambda m: m._serviceModeCmd(1), "03e47f01"),
])
def test_request_vectors(call, sent):
    m = Wire()
    call(m)
    assert m.sent == [bytes.fromhex(sent)]
    assert M._calc6bitChecksum(bytes.fromhex(sent)) == bytes.fromhex(sent)[1] & 0x3F


@pytest.mark.parametrize("reply,result", [
    ("0258a2", b""),
    ("0458920102", b"\x01\x02"),
    ("03091201", "IQI communication error code 0x1201"),
    ("093a0056010010008011", "ISDU read index: 16, subindex: 0 cached operation failed. Error code: 0x8011"),
    (error_reply(0xAB).hex(), "IQI communication error code 0x00AB"),
    ("030a1201", "IQI telegram response checksum error"),
    ("03d19201", "Wrong IQI response communication channel"),
    ("03511201", "IQI command confirmation is absent"),
    ("0458920103", "IQI telegram response checksum error"),  # a data byte altered
    (bytes([1, 0x40 | checksum6(0x40, b"")]).hex(), "IQI telegram response too short"),
    (bytes([2, checksum6(0, b"\x12"), 0x12]).hex(), "IQI telegram response too short"),
    (bytes([0x40]).hex(), "IQI telegram response too short"),
])
def test_reply_forms(reply, result):
    cmd = 34 if reply == "0258a2" else 18
    m = Wire(replies=[bytes.fromhex(reply)])
    if isinstance(result, bytes):
        assert m._iolCmd(cmd, b"" if cmd == 34 else b"\x05") == result
    else:
        with pytest.raises(T.DriverException) as e:
            m._iolCmd(cmd, b"\x05")
        assert str(e.value) == result


@pytest.mark.parametrize("call,count", [
    (lambda m: m._iolCmd(35, bytes(255)), 255),
    (lambda m: m._iolCmd(35, bytes(254)), 254),
    (lambda m: m._writeParam(1, bytes(254), None), 255),
])
def test_oversized_requests_are_refused_before_the_lock(call, count):
    m = Wire()
    with pytest.raises(T.DriverException) as e:
        call(m)
    assert str(e.value) == ("IQI communication send data size is too big, more than 254 Bytes: %d Bytes" % count)
    assert m.sent == [] and m._threadLock.taken == 0
    m._iolCmd(35, bytes(253))  # the largest request that fits its length byte
    assert m.sent[0][0] == 255


def test_no_lock_exchanges_run_under_the_callers_lock():
    m = Wire()
    with m._threadLock:
        assert m._readParam(16, None, True) == b"\x01\x02"
        assert m.read(0, 0, noLock=True) == bytes(16)
    assert m._threadLock.taken == 1


@pytest.mark.parametrize("status,record,mode", [
    (0x23, (3, False, False, True, False, False), Mode.OPERATE),
    (0x45, (5, False, False, False, True, False), Mode.OPERATE),
    (0x96, (6, False, True, False, False, True), 6),
    (0xFF, (7, True, True, True, True, True), 7),
    (0x04, (4, False, False, False, False, False), Mode.PREOPERATE),
    (0x01, (1, False, False, False, False, False), Mode.SIO_OUTPUT),
])
def test_status_byte(status, record, mode):
    reply = telegram(0x40, 34 | 0x80, bytes([status, 0xAB]))
    m = Wire(replies=[reply] * 5)
    got = m._getStatus(None)
    assert list(got) == ["state", "pdOutInvalid", "pdInInvalid", "event", "od", "pdOutSet"]
    assert tuple(got.values()) == record
    assert m.getPortMode(0) == mode
    assert m.getStatusEventAvailable() == [record[3]] and m.getStatusEventAvailable(3) is record[3]
    assert m.getStatusPdInvalid((0,)) is record[2]


@pytest.mark.parametrize("call", [
    lambda m: m.getPortMode(0),
    lambda m: m.readProcessData(0, None),
    lambda m: m.transferProcessData(0, b"\x01", None),
    lambda m: m.readSioInput(0, None),
])
def test_status_reply_without_status_byte(call):
    m = Wire(replies=[telegram(0x40, 34 | 0x80)])
    with pytest.raises(T.DriverException, match="^IQI telegram response too short$"):
        call(m)


@pytest.mark.parametrize("raw,expect", [
    ("001800f4", (0x1800, "ERROR", "APPEARED", "DEVICE", 4, False)),
    ("00ff275a", (0xFF27, "NOTIFICATION", "SINGLE_SHOT", "MASTER", 2, True)),
    ("991800c8ffff", (0x1800, 0, "APPEARED", "MASTER", 0, True)),
])
def test_raw_events(raw, expect):
    counters = {}
    event, instance, isMaster, port = M._parseRawEvent(bytes.fromhex(raw), 0, "x", counters)
    code, etype, mode, source, counter, when, text = event
    assert (code, getattr(etype, "name", etype), mode.name, source.name, instance, isMaster) == expect
    assert (counter, text, port, counters) == (1, None, 0, {0: 1})
    assert abs(when - time.time()) < 5
    assert M._parseRawEvent(bytes.fromhex(raw), 0, "x", counters)[0][4] == 2
    with pytest.raises(T.DriverException, match="IQI telegram response too short"):
        M._parseRawEvent(bytes.fromhex(raw)[:3], 0, "x", counters)


def test_master_event_names():
    table = M.getMasterEventDef()
    assert table is B.CommonMasterDriver._masterEvents["STD"]
    code = next(iter(table))
    assert M.isMasterEventCode(code) and not M.isMasterEventCode(0x7777)
    assert not M.getMasterEventName(0x7777)
    assert M.multiDataCapabilities() == ()


@pytest.mark.parametrize("params,rev,ds", [
    ({24: b"\x11", 60: b"\x00", 61: b"\x01", 62: b"\x01"}, "1.1", DS.UPLOAD_DOWNLOAD),
    ({24: b"\x10", 60: b"\x01", 61: b"\x01", 62: b"\x01"}, "1.0", DS.DISABLED),
    ({24: b"\x07", 60: b"\x00", 61: b"\x00", 62: b"\x02"}, "1.0", DS.UPLOAD),
    ({60: b"\x00", 61: b"\x05", 62: b"\x00"}, "1.1", DS.DOWNLOAD),
    ({60: b"\x00", 61: b"\x00", 62: b"\x00"}, "1.1", DS.ENABLED),
])
def test_port_config_read_back(params, rev, ds):
    model = Iq2Model()
    model.parameters.update(params)
    model.parameters.update({25: b"\x02", 26: b"\x01\x02", 27: b"\x00\x01\x00"})
    m = Wire(model)
    cfg = m.getPortConfig(0)
    assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": None, "iolRev": rev, "DS": ds,
                   "inspLevel": PM.InspectionLevel.IDENTICAL, "vid": 0x102, "did": 0x100, "inBytes": None,
                   "outBytes": None, "status": "ok"}
    assert [c for c, _ in model.requests] == [18] * 7 + [34]
    assert m.cached == (0, PM.InspectionLevel.IDENTICAL, 0x102, 0x100)


def test_set_port_config_wire_order_and_mode_wait():
    model = Iq2Model()
    model.state, model.modePolls, model.operateState = 0, 2, 3
    m = Wire(model)
    m.setPortConfig(0, Mode.OPERATE)
    sent = m.commands_sent()
    assert sent[0] == (33, b"\x05")
    assert [c for c, _ in sent[1:4]] == [34, 34, 34]  # state 3 reached on the third poll
    assert sent[4:] == [(17, b"\x18\x11"), (17, b"\x19\x00"), (17, b"\x1a\x00\x00"), (17, b"\x1b\x00\x00\x00"),
                        (17, b"\x3c\x01"), (17, b"\x3d\x00"), (17, b"\x3e\x00")]
    assert m._portModes == [Mode.OPERATE] and m._portsActivated == [True]
    assert m.updated == (0, Mode.OPERATE, None, True, False, True)


def test_set_port_config_without_values_sends_nothing():
    m = Wire()
    m.setPortConfig(0, pinCQ=None, iolVer=None, inspLevel=None, vid=None, did=None, dsCfg=None, noLock=True)
    assert m.sent == [] and m.updated == (0, None, None, True, True, True)
    assert m.cached == (0, None, None, None)


@pytest.mark.parametrize("kwargs,text,sent", [
    ({"pinDIO": PM.DioMode.DISABLED}, "IQ2 does not support DIO mode", []),
    ({"pinCQ": Mode.SIO_INVERTED_INPUT}, "IQ2 not supporting this port mode: SIO_INVERTED_INPUT", []),
    ({"pinCQ": Mode.OPERATE, "inspLevel": PM.InspectionLevel.FAMILY_COMPATIBLE},
     "IQ2 not supporting this inspection level: FAMILY_COMPATIBLE", [33, 34, 17]),
])
def test_set_port_config_refusals(kwargs, text, sent):
    m = Wire()
    with pytest.raises(T.NotSupportedError, match=text):
        m.setPortConfig(0, **kwargs)
    assert [c for c, _ in m.commands_sent()] == sent


@pytest.mark.parametrize("call,cmd,data", [
    (lambda c: c.powerControl(True), 19, "01"),
    (lambda c: c.powerControl(False), 19, "00"),
    (lambda c: c.setIsduCacheMode(2), 17, "5a0200"),
    (lambda c: c.interferenceActivateInvalidMSeq(3), 17, "160300"),
    (lambda c: c.interferenceActivateInvalidMSeq(1, 2), 17, "160102"),
    (lambda c: c.factoryReset(), 17, "2700"),
    (lambda c: c.reboot(), 17, "2600"),
])
def test_command_bytes(call, cmd, data):
    m = Wire()
    commands = M.Iq2MasterCommands(m)
    assert call(commands) == b""
    assert m.commands_sent() == [(cmd, bytes.fromhex(data))]
    assert commands.getNames() == ("discoveryBlink", "factoryReset", "interferenceActivateInvalidMSeq",
                                   "powerControl", "reboot", "setIsduCacheMode")


@pytest.mark.parametrize("call", [lambda c: c.setIsduCacheMode(256), lambda c: c.powerControl(-1)])
def test_command_values_out_of_range_send_nothing(call):
    m = Wire()
    with pytest.raises(ValueError):
        call(M.Iq2MasterCommands(m))
    assert m.sent == []


@pytest.mark.parametrize("call,text", [
    (lambda m: m.getWriteProcessData(0, None), "Not supported by this master"),
    (lambda m: m.readDigitalInput(0, None), "Not supported by this master"),
    (lambda m: m.writeDigitalOutput(0, 1, None), "Not supported by this master"),
    (lambda m: m.getWriteDigitalOutput(0, None), "Not supported by this master"),
    (lambda m: m.getWriteSioOutput(0, None), "Not supported by this master"),
    (lambda m: m.getDataStorage(0), "Not supported by this master"),
    (lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""), "Not supported by this master"),
    (lambda m: m.parseStreamProcessDataCmd(b"", True), "Not supported by this master"),
    (lambda m: m.streamProcessDataStopCmd(), "Not supported by this master"),
    (lambda m: m.readMultiData([], None), "Not supported by this master"),
    (lambda m: m.prepareMultiData(1, None, 3, x=4), "Not supported by this master"),
    (lambda m: m.dataStorageCommand(0, PM.DataStorageCmd.DOWNLOAD),
     "Data Storage command not supported by Iq2 masters"),
    (lambda m: m.dataStorageCommand(0, PM.DataStorageCmd.CLEAR),
     "Data Storage command not supported by Iq2 masters"),
])
def test_refusals_send_nothing(call, text):
    m = Wire()
    with pytest.raises(T.NotSupportedError, match=text):
        call(m)
    assert m.sent == []


def test_isdu_read_and_write():
    model = Iq2Model()
    model.odPolls = 3
    model.isdu[(0x1234, 5)] = b"ABC"
    model.isduErrors[(0x50, 0)] = b"\x80\x11"
    m = Wire(model)
    assert m.read(0, 0x1234, 5) == b"ABC"
    assert m.commands_sent() == [(38, b"\x12\x34\x05"), (34, b""), (34, b""), (34, b""), (34, b""), (39, b"")]
    assert m.write(0, 0x40, 1, b"\x01\x02", None) == 0
    assert model.isdu[(0x40, 1)] == b"\x01\x02"
    with pytest.raises(T.IOLinkException) as e:
        m.read(0, 0x50, 0, iodd=None)
    assert "0x8011" in str(e.value)
    model.isdu[(1, 0)] = b""
    assert m.read(0, 1) == b""  # the result byte alone
    m.sent.clear()
    with pytest.raises(OverflowError):
        m.read(0, 0x10000)
    assert m.sent == []


def test_isdu_wait_is_bounded():
    model = Iq2Model()
    model.odPolls = 10 ** 9
    m = Wire(model)
    start = time.monotonic()
    with pytest.raises(T.DriverException, match="ISDU write index: 16, subindex: 0 timed out"):
        m.write(0, 16, 0, b"x", None)
    assert time.monotonic() - start >= 4.9


def test_device_info(frontend):
    model = Iq2Model()
    model.odPolls = 0
    model.isdu.update({(16, 0): b"ACME\x00\x00", (18, 0): b"Se\x00nsor", (20, 0): b"\xff\xfe"})
    model.isduErrors[(17, 0)] = b"\x80\x11"
    frontend.indexVars.pop(19)
    m = Wire(model)
    info = m.getDeviceInfo()
    assert list(info) == ["vendorName", "vendorText", "productName", "productText", "serialNumber",
                          "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
    assert info["vendorName"] == "ACME" and info["vendorText"] is None and info["productName"] == "Sensor"
    assert info["productText"] is None and info["serialNumber"] == ""
    assert m.getDeviceInfo([0], 18) == [{"productName": "Sensor"}]
    model.isduErrors[(16, 0)] = b"\x80\x11"
    assert m.getDeviceInfo() == {}
    model.state = 6
    m.sent.clear()
    assert m.getDeviceInfo() == {} and [c for c, _ in m.commands_sent()] == [34]


def test_process_data_and_sio():
    model = Iq2Model()
    model.pdIn = b"\x07\x08"
    model.pdOutPolls = 3
    m = Wire(model)
    assert m.readProcessData(0, None) == b"\x07\x08"
    assert m.transferProcessData(0, b"\x01", None) == b"\x07\x08"
    assert m.readSioInput(None, None) == 7
    for value, data in ((1, b"\x01"), (True, b"\x01"), (b"\x00\x01", b"\x00\x01")):
        m.sent.clear()
        assert m.writeSioOutput(0, value, None) == 0
        assert model.pdOut == data
    with pytest.raises(ValueError):
        m.writeSioOutput(0, 256, None)
    model.pdIn = b""
    assert m.readProcessData(0, None) == b""
    with pytest.raises(IndexError):
        m.readSioInput(0, None)


def test_read_event():
    model = Iq2Model()
    model.events.append(bytes.fromhex("001800f4"))
    m = Wire(model)
    port, event, pin2 = m.readEvent(3)
    assert (port, event[0], pin2) == (0, 0x1800, False)
    assert m.events == [(0, bytes.fromhex("001800f4"), False)]
    m.sent.clear()
    assert m.readEvent() == (None, None, False) and len(m.sent) == 1


def test_data_storage_upload_writes_the_system_command():
    m = Wire()
    assert m.dataStorageCommand(0, PM.DataStorageCmd.UPLOAD) is None
    assert m.model.isdu[(2, 0)] == b"\x05"


def test_activation_hooks():
    model = Iq2Model()
    m = Wire(model)
    PS = P.Iq2CommDriver.PortStatus
    for state, status in ((3, PS.OPERATE), (5, PS.OPERATE), (4, PS.PREOPERATE), (0, PS.NOT_CONNECTED)):
        model.state = state
        assert m._getPortStatus(0) == status
        assert m._isPortActive(0) == (status.active(), status.active(), status)
    model.state = 5
    assert m._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert m._checkAndReactivateIolinkMode(0, Mode.OPERATE, checkConn=True) == 0  # no cycle time: not active
    assert m._getMasterCycleTime(0) is None
    answers = iter([PS.NOT_CONNECTED, PS.OPERATE])
    m._getPortStatus = lambda port, noLock=False: next(answers)
    assert m._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 1
    assert [p.active() for p in PS] == [False, True, True, False]


def test_get_num_ports_and_master_info():
    m = Wire()
    m._getNumPorts()
    m._getNumPorts()
    assert (m.numPorts, m._portsActivated, m._portModes, m._dioModes, m._status, m._inspLevels) == \
        (1, [False], [None], [None], [0, 0], [None])
    m.model.parameters[16] = b"\x01\x02\x03"
    assert m.getMasterInfo() == {"Address": "wire", "Vendor ID": None, "Device ID": None,
                                 "Vendor Name": "unknown", "Product Name": None, "Product Code": None,
                                 "Firmware Version": None, "Serial Number": "IQ2-0042", "Stack Version": "1.2"}


class Handle:
    def __init__(self, insp, lost):
        self.insp, self.lost = insp, lost

    def _checkInspectionLevelWrongDev(self):
        return self.insp

    def _checkLostDev(self):
        return self.lost


@pytest.mark.parametrize("insp,lost,wrong", [(None, False, None), (True, True, False), (True, False, True)])
def test_is_wrong_device(insp, lost, wrong):
    assert Wire().isWrongDevice(Handle(insp, lost)) is wrong
