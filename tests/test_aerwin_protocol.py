"""The Aerwin command codec, reply checks, event frames, the one-port model
and its refusals, as static and plain operations of AerwinMasterDriver."""
import platform

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from aerwin_support import fe  # noqa: F401  (fixture)

A = P.AerwinMasterDriver
PM = B.PortmastDriver
EV = B.Portdev


@pytest.mark.parametrize("call,frame", [
    (lambda: A._genCmd(48), "3002"),
    (lambda: A._genCmd(6, bytes.fromhex("00021122")), "060600021122"),
    (lambda: A._genIsduCmd(16, 0), "0408100000010000"),
    (lambda: A._genIsduCmd(0x40, 1, b"\xab\xcd"), "040a40000100000 2abcd".replace(" ", "")),
    (lambda: A._genIsduCmd(index=16, subIdx=0, value=b""), "0408100000010000"),
    (lambda: A._genIsduCmd(1, 0, bytes(247))[:2], "04ff"),
])
def test_builders(call, frame):
    assert call().hex() == frame


@pytest.mark.parametrize("call", [
    lambda: A._genIsduCmd(1, 0, bytes(248)), lambda: A._genIsduCmd(65536, 0), lambda: A._genIsduCmd(1, 256),
    lambda: A._genIsduCmd(-1, 0), lambda: A._genCmd(256), lambda: A._genCmd(1, bytes(254)),
])
def test_builders_overflow(call):
    with pytest.raises(OverflowError):
        call()


@pytest.mark.parametrize("call,error,text,code", [
    (lambda: A._checkCmdRet(b"\x21", 32), T.InvalidDataException, "Invalid data index: 0x21. Expected 0x20", -1),
    (lambda: A._processCmdRet(bytes.fromhex("210c110000000004616263"), 33), T.DriverException,
     "Failed command 0x21: error 0x11", -1),
    (lambda: A._processIsduRet(bytes.fromhex("040a011000000002 8011".replace(" ", "")), 16, 0, None),
     T.IOLinkException, None, 0x8011),
    (lambda: A._processIsduRet(bytes.fromhex("0408011000000000"), 16, 0, None), T.RequestException,
     "Failed read or write ISDU 16, 0", 1),
    (lambda: A._processIsduRet(bytes.fromhex("040a011100000002 8011".replace(" ", "")), 16, 0, None),
     T.InvalidDataException,
     "Invalid data received: 04.0a.01.11.00.00.00.02.80.11. Expected read isdu 16, 0", -1),
])
def test_reply_check_failures(call, error, text, code):
    with pytest.raises(error) as e:
        call()
    assert e.type is error
    if text is not None:
        assert e.value.message == text
    assert e.value.code == code


def test_reply_checks_results():
    assert A._checkCmdRet(b"\x20", 32) is None
    assert A._processCmdRet(bytes.fromhex("210c000000000004616263 64".replace(" ", "")), 33) == b"abcd"
    assert A._processCmdRet(bytes.fromhex("01030000000000096162"), 1) == b"ab"  # fewer than byte 7 says
    assert A._processIsduRet(bytes.fromhex("040b0010000000034142 43".replace(" ", "")), 16, 0, None) == b"ABC"
    assert A._processIsduRet(bytes.fromhex("0408001000000000"), 16, 0, None) == b""
    with pytest.raises(IndexError):
        A._processCmdRet(b"\x01\x03", 1)


def test_isdu_error_table_is_a_map_of_its_own():
    assert sorted(A.isduErrorsDef) == [0x1000, 0x1100, 0x5600, 0x5700, 0x7E00, 0x7F00, 0x7F01]
    assert A.isduErrorsDef[0x7F01]["name"] == "On-request data read access in process"
    assert A.isduErrorsDef is not PM._isduErrors["STD"]


def test_event_frames_counters_and_lost_device_state():
    counters, lost = {}, {}
    ev, inst, flag, port = A._parseAerwinRawEvent(bytes.fromhex("050000000105"), 0, "a", counters)
    assert ev[:5] == (5, EV.EventType.NOTIFICATION, EV.EventMode.SINGLE_SHOT, EV.EventSource.MASTER, 1)
    assert (inst, flag, port, ev[6]) == (0, True, 0, None) and isinstance(ev[5], float)
    A._processMasterAerwinEventsState(ev[2], ev[0], inst, "a", 0, {}, lost)
    assert lost == {0: True}
    A._processMasterAerwinEventsState(None, 153, 0, "a", 0, {}, lost)
    assert lost == {0: False}
    ev, *_ = A._parseAerwinRawEvent(bytes.fromhex("05000000023412"), 0, "a", counters)
    assert (ev[0], ev[4]) == (0x1234, 2)
    ev, inst, flag, _ = A._parseAerwinRawEvent(bytes.fromhex("0700000006020203341200"), 0, "a", counters)
    assert ev[:5] == (0x1234, EV.EventType.WARNING, EV.EventMode.APPEARED, EV.EventSource.DEVICE, 3)
    assert (inst, flag) == (2, 0)
    ev, *_ = A._parseAerwinRawEvent(bytes.fromhex("0700000006000500000001"), 0, "a", counters)
    assert (ev[1], ev[2], ev[3]) == (EV.EventType.NOTIFICATION, 0, EV.EventSource.MASTER)
    assert A._parseAerwinRawEvent(bytes.fromhex("0500000000"), 0, "a", {})[0][0] == 0
    with pytest.raises(IndexError):
        A._parseAerwinRawEvent(bytes.fromhex("0700000003020203"), 0, "a", {})
    other = {}
    A._processMasterAerwinEventsState(None, 77, 0, "a", 0, {}, other)
    assert other == {0: False}


def test_master_event_names():
    assert A.isMasterEventCode(153) and not A.isMasterEventCode(7)
    assert A.getMasterEventName(5) == "Device has been disconnected: line break"
    assert not A.getMasterEventName(1)  # the shared lookup names no unknown code
    assert A.getMasterEventDef() is B.CommonMasterDriver._masterEvents["aerwin"]
    assert tuple(A.multiDataCapabilities()) == ()


class Bare(A):
    """The family master without a transport, over a stand-in base driver."""

    def __init__(self):
        base = type("Base", (), {"_threadLock": D.getThreadingLock(), "portNumbering": 0, "_active": True,
                                 "isValid": lambda self: True, "getDriverInfo": lambda self: {"name": "x"}})()
        A.__init__(self, base, "127.0.0.9", {}, False, 0)
        self._lostDevice = {}   # the comm mixin's state of a transport master

    @staticmethod
    def driverName():
        return "aerwin-IP"


D = B.IoddBaseDriver
M = PM.Mode


@pytest.fixture
def bare(fe):
    return Bare()


def test_one_port_model(bare):
    assert (bare.numPorts, bare._portsActivated, bare._portModes, bare._dioModes, bare._status, bare._inspLevels) == \
        (1, [True], [M.OPERATE], [PM.DioMode.DISABLED], [0, 0], [PM.InspectionLevel.NO_CHECK])
    assert bare.getPortMode(7) == M.OPERATE
    cfg = bare.getPortConfig(7)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
    cfg["vid"] = 9
    assert bare.getPortConfig(0)["vid"] == 0 and bare.getPortConfig(0)["iolRev"] == "1.1"
    assert bare._activatePorts([3], {"x": 1}) == [0] and bare._checkAndReactivateIolinkMode(0, M.INACTIVE) == 0
    assert bare._getWrongDeviceInfo(0) is False and bare.getLostDeviceInfo(0) is False
    assert bare.parseStreamProcessDataCmd(b"", False) is None and bare.parseStreamProcessDataCmd(b"\x01", 0) == b"\x01"


@pytest.mark.parametrize("kwargs", [
    {}, {"pinCQ": M.OPERATE, "pinDIO": 0, "dsCfg": None, "vid": None}, {"inBytes": 2, "outBytes": 0},
    {"pinCQ": 8, "pinDIO": 0, "dsCfg": 0, "iolVer": 17, "inspLevel": 0},
])
def test_set_port_config_accepts_its_one_configuration(bare, kwargs):
    assert bare.setPortConfig(0, **kwargs) is None


@pytest.mark.parametrize("kwargs", [
    {"pinCQ": M.INACTIVE}, {"pinDIO": PM.DioMode.INPUT}, {"dsCfg": PM.DataStorageCfg.ENABLED},
    {"iolVer": PM.IolVersion.IOL_10}, {"inspLevel": PM.InspectionLevel.IDENTICAL}, {"vid": 0x123}, {"did": 1},
    {"pinCQ": M.INACTIVE, "vid": 0x123},
])
def test_set_port_config_refuses_any_other(bare, kwargs):
    with pytest.raises(T.NotSupportedError, match="^Not supported by this master$"):
        bare.setPortConfig(0, **kwargs)


@pytest.mark.parametrize("op,args", [
    ("getStatusEventAvailable", ()), ("getStatusPdInvalid", (0,)), ("isWrongDevice", (None,)),
    ("readMultiData", (1, 2)), ("getWriteProcessData", (0, None)), ("readDigitalInput", (0, None)),
    ("writeDigitalOutput", (0, 1, None)), ("getWriteDigitalOutput", (0, None)), ("readSioInput", (0, None)),
    ("writeSioOutput", (0, 1, None)), ("getWriteSioOutput", (0, None)), ("getDataStorage", (0,)),
    ("setDataStorage", (0, 1, 2, 3, 4, 5, 6)), ("dataStorageCommand", (0, 1)), ("prepareMultiData", (1, 2, 3)),
])
def test_refused_operations(bare, op, args):
    with pytest.raises(T.NotSupportedError, match="^Not supported by this master$"):
        getattr(bare, op)(*args)


def test_read_event_is_not_implemented(bare):
    with pytest.raises(T.NotImplementedYet, match="^Not implemented yet$"):
        bare.readEvent()
    assert not issubclass(T.NotImplementedYet, T.LinquoException)


@pytest.mark.parametrize("system,timed", [("Windows", 50), ("Linux", 10), ("Darwin", 10)])
def test_streaming_spec_reads_the_system_per_call(bare, monkeypatch, system, timed):
    monkeypatch.setattr(platform, "system", lambda: system)
    assert bare.getStreamingSpec() == (1, 250, 1000, timed)


def test_repr_asks_for_master_information_once_and_not_while_locked(bare):
    calls = []
    bare._connected = True
    bare.getMasterInfo = lambda: calls.append(1) or setattr(bare, "_masterInfo", {"Vendor Name": "v"})
    with bare._threadLock:
        assert '"masterInfo": "undefined"' in repr(bare)
    assert calls == []
    text = repr(bare)
    assert calls == [1] and '"portInfo": "OPERATE"' in text and '"Vendor Name": "v"' in text
    repr(bare)
    assert calls == [1]
    bare.isValid = lambda: False
    assert repr(bare) == '{\n    "PortmastDriver": "invalid"\n}'
