"""Turck class-level codecs as the host sees them: frames and their failure
texts, request builders, the ISDU read-back, port blocks both ways with the
refusals, discovery replies, event names and codes, history slots, raw
qualifiers, status texts, streaming limits and the refusals that never
reach the master."""
import datetime

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from turck_fixtures import P

BD = P.TurckIpBaseDriver
M = P.TurckIpMasterDriver
PM = B.PortmastDriver
Mode, Dio, DS, Insp, Iol = PM.Mode, PM.DioMode, PM.DataStorageCfg, PM.InspectionLevel, PM.IolVersion
h = bytes.fromhex


@pytest.mark.parametrize("args, frame", [
    ((37,), "AA25010000 3C2D"),
    ((37, b"", 0, b"ignored"), "AA25010000 3C2D"),
    ((71, h("07003C"), 2), "AA4709080007003C00020001004A7A"),
    ((72, h("01002D"), 0, b"AB\0"), "AA48090B0001002D00000003004142 00AB98"),
])
def test_request_frames(args, frame):
    assert BD._reqTcp(*args) == h(frame)


def test_request_refusals():
    for args in [(256,), (71, h("07003C"), 256), (72, h("07003C"), 0, bytes(0xFFF8)), (71, h("07003C"), -1)]:
        with pytest.raises(OverflowError):
            BD._reqTcp(*args)


GOOD = h("AA47490A000803FE4A0000180041 42EBFA")


@pytest.mark.parametrize("frame, kind, has_gom, text", [
    (GOOD[:6], 71, True, "Data length underrrun: " + repr(GOOD[:6])),
    (GOOD, 71, False, "Invalid data: " + repr(GOOD)),
    (GOOD, 72, True, "Invalid data: " + repr(GOOD)),
    (GOOD + b"x", 71, True, "Invalid data length: " + repr(GOOD + b"x")),
    (GOOD[:-2] + GOOD[-1:] + GOOD[-2:-1], 71, True,
     "Invalid checksum: " + repr(GOOD[:-2] + GOOD[-1:] + GOOD[-2:-1]) + " (expected b'\\xeb\\xfa')"),
])
def test_reply_failures_name_the_frame(frame, kind, has_gom, text):
    with pytest.raises(T.CommException) as e:
        BD._decodeTcp(kind, frame, has_gom)
    assert str(e.value) == text


def test_reply_payloads():
    assert BD._decodeTcp(71, GOOD) == h("0803FE4A0000180041 42")
    empty = BD._reqTcp(37)[:2] + b"\x41\0\0"
    empty += BD._crc(empty).to_bytes(2, "little")
    assert BD._decodeTcp(37, empty, False) == b""
    assert BD._decodeTcpString(37, empty, False) == ""
    named = b"\xaa\x47\x49\x04\x00AB\0C"
    named += BD._crc(named).to_bytes(2, "little")
    assert BD._decodeTcpString(71, named) == "AB"
    bad = b"\xaa\x47\x49\x02\x00\xff\xfe"
    bad += BD._crc(bad).to_bytes(2, "little")
    with pytest.raises(UnicodeDecodeError):
        BD._decodeTcp(71, bad, True, True)


def test_crc_and_reflection():
    assert BD._crc(b"") == 0xFFFF and BD._crc(b"123456789") == 0x6F91
    assert [BD.REFLECT_TABLE[i] for i in (1, 2, 3, 254, 255)] == [128, 64, 192, 127, 255]
    assert len(BD.REFLECT_TABLE) == 256
    assert BD._reflectbitorder(16, 1) == 32768 and BD._reflectbitorder(8, 0x1FF) == 255
    assert BD._reflectbitorder(70, 1) == 1 << 69
    assert BD._reflectbitorder(66, (1 << 70) | 3) == 3 << 64
    # A width no number can have: the host's refusal, never an abort.
    with pytest.raises((MemoryError, OverflowError)):
        BD._reflectbitorder(2**61, 1)


def test_text_decoders():
    assert BD._decodeString(h("4142430044")) == "ABC" == BD._decodeString(b"ABC")
    assert BD._decodeString(b"\0") == ""
    assert BD._decodeIp(h("0102A8C0")) == "192.168.2.1" and BD._decodeIp(h("0102")) == "2.1"
    assert BD._decodeIp(b"") == ""


@pytest.mark.parametrize("frame, expected", [
    (BD._isduRequest(0, 16), "AA4809100009003C000000080008 01FE4A0300100033 29"),
    (BD._isduRead(), "AA470908 0009003C00000001003173"),
    (BD._setName(""), None),
])
def test_isdu_and_name_builders(frame, expected):
    if expected:
        assert frame == h(expected)
    else:
        assert frame[3:5] == b"\x09\x00" and frame[11:14] == b"\x01\x00\x00"


def test_process_data_builders():
    f = BD._pdWrite(1, h("ABCD"))
    assert f[3:5] == (29).to_bytes(2, "little") and f[9] == 1 and f[11:13] == (21).to_bytes(2, "little")
    assert f[13:34] == b"\x01\xab\xcd" + bytes(18)
    assert len(BD._pdWrite(0, bytes(20))) == 15 + 21 and len(BD._pdWrite(0, bytes(25))) == 15 + 26
    assert BD._pdRead(3)[5:10] == h("07003C0003")
    assert BD._isduWrite(1, 0x1234, 5, b"xy")[13:] [:10] == h("0802FE4A02123405") + b"xy"
    with pytest.raises(OverflowError):
        BD._isduRequest(0, 65536)
    assert BD._reqHttp(h("010203")) == h("080C0001000000010203") + bytes(9)
    assert BD._reqHttp(h("010203"), b"zz", False)[:4] == h("080E0000") and BD._reqHttp(h("010203"), b"zz")[-2:] == b"zz"


def test_isdu_read_back():
    assert BD._decodeIsduRead(GOOD) == (b"AB", 2, 24, 0)
    empty = b"\xaa\x47\x49\0\0"
    assert BD._decodeIsduRead(empty + BD._crc(empty).to_bytes(2, "little")) == (b"", None, None, None)
    for payload, text in [(h("0803FE4A000018"), "Content length underrrun: "),
                          (h("0803FE4A01001800"), "Invalid content: ")]:
        f = b"\xaa\x47\x49" + len(payload).to_bytes(2, "little") + payload
        f += BD._crc(f).to_bytes(2, "little")
        with pytest.raises(T.CommException) as e:
            BD._decodeIsduRead(f)
        assert str(e.value) == text + repr(f)


def test_isdu_head():
    assert M._rwIdent(0, 16, 0, b"\x03") == h("0801FE4A03001000")
    assert M._rwIdent(1, 0x1234, 5, b"\x02") == h("0802FE4A02123405")
    for args in [(-1, 0, 0), (255, 0, 0), (0, 65536, 0), (0, 0, 256)]:
        with pytest.raises(OverflowError):
            M._rwIdent(*args, b"\x03")


def block(b0=0, b2=0, vid=b"\0\0", did=b"\0\0\0"):
    return bytearray([b0, 0x11, b2, 1, 2, 3, 4, 5]) + vid + did + b"\x0d\x0e\x0f"


def test_port_block_decoding():
    cfg = M._decodePortConfig(0, 0, bytes(16))
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "special", "status"]
    assert (cfg["modeCQ"], cfg["modeDIO"], cfg["iolRev"], cfg["DS"], cfg["inspLevel"], cfg["status"]) == (
        Mode.OPERATE, Dio.INPUT, "1.1", DS.UPLOAD_DOWNLOAD, Insp.NO_CHECK, "ok")
    assert cfg["special"] == {"manual output reset on overcurrent": False, "quickStartup": False,
                              "diag on PDin invalid": True, "diag deactivate": "no", "data mapping PDin": "direct",
                              "data mapping PDout": "direct"}
    cfg = M._decodePortConfig(2, 2, block(0x73, 0xE5, h("3412"), h("563412")))
    assert (cfg["modeCQ"], cfg["inspLevel"], cfg["DS"], cfg["modeDIO"], cfg["iolRev"]) == (
        Mode.OPERATE, Insp.IDENTICAL, DS.DISABLED, Dio.OUTPUT, "1.0")
    assert (cfg["vid"], cfg["did"]) == (0x1234, 0x123456)
    assert cfg["special"] == {"manual output reset on overcurrent": True, "quickStartup": True,
                              "diag on PDin invalid": True, "diag deactivate": "information",
                              "data mapping PDin": "rotate 32 bit", "data mapping PDout": "rotate all"}
    assert [M._decodePortConfig(1, 1, block(b))["modeCQ"] for b in (4, 8, 5)] == [
        Mode.SIO_INPUT, Mode.SIO_PARAM_INPUT, Mode.OPERATE]
    assert M._decodePortConfig(0, 0, block(5))["inspLevel"] == Insp.FAMILY_COMPATIBLE


@pytest.mark.parametrize("b0, args, out0", [
    (0x40, (Mode.OPERATE, None, DS.DISABLED, None, Insp.COMPATIBLE), 0x72),
    (0x04, (None, None, DS.DOWNLOAD, None, None), 0x14),
    (0x8D, (None, None, None, None, None), 0x8D),
    (0x00, (Mode.SIO_INPUT, None, None, None, Insp.IDENTICAL), 0x04),
    (0x33, (Mode.SIO_PARAM_INPUT, None, DS.UPLOAD, None, None), 0x28),
])
def test_port_block_encoding(b0, args, out0):
    data = block(b0)
    keep = bytes(data)
    same, dio = M._encodePortConfig(data, *args, None, None)
    assert same is data and dio is None
    assert data[0] == out0 and data[1:] == keep[1:]


def test_port_block_encoding_fields_and_round_trip():
    data = block(0, 0xFE)
    _, dio = M._encodePortConfig(data, Mode.OPERATE, Dio.OUTPUT, DS.UPLOAD, Iol.IOL_10, Insp.IDENTICAL, 0x1234, 0x123456)
    assert dio == 2 and data[2] == 0xFF and data[8:13] == h("3412563412")
    cfg = M._decodePortConfig(0, 0, data)
    assert (cfg["modeCQ"], cfg["inspLevel"], cfg["DS"], cfg["iolRev"], cfg["vid"], cfg["did"]) == (
        Mode.OPERATE, Insp.IDENTICAL, DS.UPLOAD, "1.0", 0x1234, 0x123456)
    assert M._encodePortConfig(data, None, Dio.INPUT, None, Iol.IOL_11, None, None, None)[1] == 0
    assert data[2] == 0xFE


@pytest.mark.parametrize("args, error, text", [
    ((Mode.INACTIVE, None, None), T.NotSupportedError,
     "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode"),
    ((Mode.OPERATE, None, DS.ENABLED), T.NotSupportedError, "Turck does not support ENABLED data storage mode"),
    ((None, Dio.DISABLED, None), T.NotSupportedError, "Turck only supports DI/DO for DIO port mode"),
])
def test_port_block_refusals_change_nothing(args, error, text):
    data = block(0x12)
    keep = bytes(data)
    with pytest.raises(error) as e:
        M._encodePortConfig(data, args[0], args[1], args[2], Iol.IOL_10, None, 1, 1)
    assert str(e.value) == text and data == keep


def test_port_block_range_errors():
    with pytest.raises(OverflowError):
        M._encodePortConfig(block(), None, None, None, None, None, 0x10000, None)
    with pytest.raises(OverflowError):
        M._encodePortConfig(block(), None, None, None, None, None, None, -1)
    with pytest.raises(KeyError):
        M._encodePortConfig(block(), Mode.OPERATE, None, None, None, 7, None, None)


def discovery_reply(product=b"ABC", station=b"S" * 108, rid=45):
    d = bytearray(256)
    d[0:5] = h("5E13060304")
    d[8:12] = h("0A01A8C0")
    d[20:26] = h("0007460AFF01")
    d[44:44 + len(product)] = product
    d[141] = rid
    d[148:148 + len(station)] = station
    return bytes(d)


def test_discovery_replies():
    assert BD._decodeDiscover(discovery_reply()) == ("192.168.1.10", "00:07:46:0a:ff:01", "ABC", "S" * 108, 45)
    assert BD._decodeDiscover(discovery_reply(b"P" * 97))[2] == "P" * 97
    for data, text in [(discovery_reply()[:255], "Invalid data length: "),
                       (discovery_reply() + b"x", "Invalid data length: "),
                       (h("5E13060305") + discovery_reply()[5:], "Invalid data: ")]:
        with pytest.raises(T.RequestException) as e:
            BD._decodeDiscover(data)
        assert str(e.value) == text + repr(data)
    with pytest.raises(UnicodeDecodeError):
        BD._decodeDiscover(discovery_reply(b"\xff\xfe"))


@pytest.mark.parametrize("code, mode, name", [
    (0xC010, None, "ISDU write error with index 16"),
    (0xD0FF, None, "ISDU read error with index 255"),
    (0xCFFF, None, "ISDU write error with index 4095"),
    (0xFF22, None, "Device communication lost - connect device"),
    (0xFF91, None, "Data storage upload request"),
    (16, B.Portdev.EventMode.DISAPPEARED, "Device has been disconnected: device is in operate"),
    (16, B.Portdev.EventMode.APPEARED, "Device has been disconnected: line break"),
    (16, None, "Device has been disconnected: line break / device is in operate"),
    (0x1234, None, ""),
])
def test_master_event_names(code, mode, name):
    assert M.getMasterEventName(M, code, mode) == name


def test_master_event_codes_and_table():
    codes, patterns = M.getMasterEventDef()
    assert len(codes) == 40 and codes[0xFF22] == "Device communication lost - connect device"
    assert patterns == {(0xC000, 0xF000): "ISDU write error with index %s",
                        (0xD000, 0xF000): "ISDU read error with index %s"}
    assert all(M.isMasterEventCode(M, c) for c in (0xC000, 0xDFFF, 0xC0A5, 0xFF21, 2, 72))
    assert not any(M.isMasterEventCode(M, c) for c in (0xE000, 0xB123, 0x1234))


def test_history_parse():
    now = datetime.datetime.fromtimestamp(1_700_000_000.5)
    slots = [bytes([i, 0, 0, 0, 1, 0x10, 0, i]) for i in range(3)]
    base, ports = M._parseEventHist(now, h("E803"), h("01000200") + b"".join(slots))
    assert base == 1_700_000_000_500 - 1000
    assert [(flag, rec[0]) for flag, rec in ports[0]] == [(False, 1), (True, 2), (True, 0)]
    assert M._parseEventHist(now, b"", h("00000000") + bytes(7))[1] == {}
    with pytest.raises(IndexError):
        M._parseEventHist(now, b"", h("05000000") + slots[0] + slots[1])


def test_raw_event_fields():
    counters = {}
    record = (1500).to_bytes(4, "little") + h("6CFF22")
    ev, instance, master, port = M._parseRawEvent((1_700_000_000_000, True, record), 2, "x", counters)
    assert (instance, master, port, counters) == (4, True, 2, {2: 1})
    code, typ, mode, source, counter, when, text = ev
    assert (code, typ, mode, source, counter, text) == (
        0xFF22, B.Portdev.EventType.WARNING, B.Portdev.EventMode.SINGLE_SHOT, B.Portdev.EventSource.MASTER, 1, None)
    assert when == datetime.datetime.fromtimestamp(1_700_000_001.5)
    ev = M._parseRawEvent((0, False, record), 2, "x", counters)[0]
    assert ev[5] == datetime.timedelta(seconds=1.5) and ev[4] == 2


def test_lost_device_state():
    lost = {}
    for code, expected in [(0xFF22, True), (0xFF23, True), (0xFF21, False)]:
        M._processMasterEventsState(None, code, 0, "x", 1, {}, lost)
        assert lost == {1: expected}


@pytest.mark.parametrize("table, code, text", [
    ({4: "operate"}, 4, "operate (0x04)"), ({0: "idle"}, 0, "idle (0x00)"),
    ({}, 7, "unknown (0x07)"), ({}, 0x1AB, "unknown (0x1AB)"),
])
def test_status_values(table, code, text):
    assert M.TurckMasterCommands._statusValue(table, code) == text


class Stub:
    address = "10.0.0.1"

    def getStreamingSpec(self):
        return M.getStreamingSpec(self)

    def _checkStreamSetup(self, *args):
        return PM._checkStreamSetup(self, *args)


@pytest.mark.parametrize("args, result", [((1, 100), (-1, 100.0)), ((1, 12.34), (-1, 12.3)),
                                          ((1, 60000), (-1, 60000.0))])
def test_stream_limits(args, result):
    assert M.getStreamingSpec(Stub()) == (2147483647, 1, -1, 1)
    got = M.streamProcessDataStartCmd(Stub(), *args)
    assert got[0] == result[0] and got[1] == pytest.approx(result[1])


def test_stream_and_storage_refusals():
    with pytest.raises(T.DriverException, match=r"Too high sample time \(max. is 60000.0 ms, hw=False\)"):
        M.streamProcessDataStartCmd(Stub(), 1, 60001)
    with pytest.raises(T.NotSupportedError, match="Hardware streaming not available: 10.0.0.1"):
        M.streamProcessDataStartCmd(Stub(), 1, 100, False)
    for call in (lambda: M.getDataStorage(Stub(), 0), lambda: M.setDataStorage(Stub(), 0, 1, 2, 3, [], b"", b""),
                 lambda: M.dataStorageCommand(Stub(), 0, 1), lambda: M.parseStreamProcessDataCmd(Stub(), b"", True),
                 lambda: M.streamProcessDataStopCmd(Stub())):
        with pytest.raises(T.NotSupportedError) as e:
            call()
        assert str(e.value) == "Not supported by this master"
    assert M.multiDataCapabilities() == (PM.MultiDataCapabilities.READ_PROCESSDATA,
                                         PM.MultiDataCapabilities.READ_DIGITAL_INPUT,
                                         PM.MultiDataCapabilities.WRITE_PROCESSDATA,
                                         PM.MultiDataCapabilities.WRITE_DIGITAL_OUTPUT,
                                         PM.MultiDataCapabilities.MULTI_PORT)
