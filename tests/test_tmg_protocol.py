"""The TMG protocol operations of TmgMasterDriver over the USB master and
the pty peer: request bytes and result shapes of ISDU access, port state and
detection, mode codecs, configuration, process data and pins, multi-data,
streaming and data storage; the data-storage image and its CRC."""
import struct
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from tmg_usb_setup import (_Lazy, P, QUICK, DioMode, M, Mode, base, frontend, master, peer, short_timeout,  # noqa: F401
                           registry, SlowLines, stop_beside_a_slow_logger, tg)

TMG = _Lazy("TmgMasterDriver")
F = B.MultiDataFunc
H = bytes.fromhex


# ---- ISDU access and identification

def test_isdu_request_bytes(master, peer):
    peer.ports[2].params[(0x1234, 5)] = b""
    assert master.read(2, 0x1234, 5) == b""
    assert peer.requests[-1] == H("08 00 02 02 02 34 12 05")
    assert master.write(1, 24, 0, b"", None) == 0
    assert peer.requests[-1] == H("09 00 02 03 01 18 00 00 00")
    with pytest.raises(OverflowError):
        master.read(1, 0x10000)


def test_device_identification(master, peer, frontend):
    for p in peer.ports:
        p.mode = 12
    peer.ports[1].params[(18, 0)] = b"AB\x00\x00"
    peer.ports[1].params[(19, 0)] = b"\xff\xfe"
    info = master.getDeviceInfo(1)
    assert info["vendorName"] == "Acme" and info["productName"] == "AB" and info["productId"] is None
    assert any("read device info index 19" in t for t in frontend._logger.at("debug"))
    assert master.getDeviceInfo([1], identIndexes=18) == [{"productName": "AB"}]
    assert len(master.getDeviceInfo()) == 4
    peer.ports[3].mode = 0
    n = len(peer.requests)
    assert master.getDeviceInfo(3) == {} and len(peer.requests) == n + 1   # only the port state


# ---- port state, detection and codecs

@pytest.mark.parametrize("data, expected", [
    (H("00 0C 0A 00 00 03 10 00 07 01"), {"DeviceID": 0x701, "VendorID": 0x310, "MasterCycleTime": "1.0ms",
                                          "ActualMode": "io-link"}),
    (H("00 00 0A 00 00 03 10 00 07 01"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                                          "ActualMode": "inactive"}),
    (H("00 04 0A 00 00 03 10 00 07 01"), {"DeviceID": 0x701, "VendorID": 0x310, "MasterCycleTime": "none",
                                          "ActualMode": "sio_output"}),
    (H("00 0F"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "unknown"}),
    (H("00 0C"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "unknown"}),
])
def test_get_mode(master, peer, data, expected):
    peer.replace = tg(0x0E, 1, data)
    assert master.getMode(1) == expected
    assert list(master.getMode(1)) == ["DeviceID", "VendorID", "MasterCycleTime", "ActualMode"]


@pytest.mark.parametrize("raw, mode, warning", [
    ((3, 1), Mode.SIO_DIAGNOSTIC_INPUT, None),
    ((3, 7), Mode.SIO_INPUT, "a, port 1: unknown port mode detail: 3,7. Assuming mode SIO_INPUT"),
    ((12, 5), Mode.OPERATE, None),
    ((15, 0), None, None),
    ((7, 0), Mode.UNKNOWN, "a, port 1: unknown port mode: 7,0"),
])
def test_mode_decoding(frontend, raw, mode, warning):
    assert TMG._cqFromRaw(raw[0], raw[1], "a", 1) == mode
    assert frontend._logger.at("warning") == ([warning] if warning else [])


def test_mode_encoding_and_pin2(frontend):
    assert TMG._cqToRaw(Mode.SIO_INVERTED_INPUT) == (3, 2) and TMG._cqToRaw(Mode.OPERATE) == (12, 0)
    assert TMG._cqToRaw(None) == (15, 0) and TMG._cqToRaw(Mode.STARTUP) == (None, 0)
    assert TMG._dioToRaw(DioMode.INPUT) == (3, 0)
    assert TMG._dioFromRaw(7, 0, "a", 1) == Mode.UNKNOWN


@pytest.mark.parametrize("records, options, ports", [
    (8, None, 4), (9, None, 4), (0, None, 16), (0, {"portDetectionFailure": "ignore"}, 16),
])
def test_port_detection_counts(master, peer, frontend, records, options, ports):
    peer.fixed[0x0A] = tg(0x0A, 0xFF, b"\x01\x00" * records)
    master._getNumPorts(options)
    master._getNumPorts(options)          # a second detection with more records than status slots
    assert master.numPorts == ports and len(master._status) == 2 * ports
    assert len(frontend._logger.at("warning")) == 2 * (records == 0)


def test_port_detection_failure_can_raise(master, peer):
    peer.fixed[0x0A] = tg(0x0A, 0xFF)
    modes = master._portModes
    with pytest.raises(T.MasterMalfunctionException):
        master._getNumPorts({"portDetectionFailure": "exception"})
    assert master.numPorts == 4
    del peer.fixed[0x0A]
    master._getNumPorts(None)
    assert master._portModes is modes   # the same count keeps the lists


# ---- configuration

def test_port_configuration_read(master, peer):
    p = peer.ports[1]
    p.mode, p.detail, p.rev, p.ds, p.insp, p.vidCheck, p.didCheck = 0x3C, 0, 0xAB, 0x80, 2, 0x310, 0x701
    assert master.getPortConfig(1, cqModeOnly=True) == {
        "modeCQ": Mode.OPERATE, "modeDIO": None, "iolRev": "A.B", "DS": M.DataStorageCfg.ENABLED,
        "inspLevel": M.InspectionLevel.IDENTICAL, "vid": 0x310, "did": 0x701, "inBytes": 32, "outBytes": 32,
        "status": None}
    assert len(peer.requests) == 1 and master._inspLevels[1] == (0x310, 0x701)
    full = master.getPortConfig(1)
    assert full["modeDIO"] == DioMode.DISABLED and full["status"] == "ok" and len(peer.requests) == 4
    peer.replace = tg(0x10, 1, bytes(31))
    with pytest.raises(T.DriverException, match="^Port not available$"):
        master.getPortConfig(1)


@pytest.mark.parametrize("pinCQ, inB, outB, iol, sent", [
    (Mode.OPERATE, 0, 0, 0, (0x11, 32, 32)),
    (Mode.SIO_INPUT, 0, 0, 0, (0, 0, 0)),
    (Mode.OPERATE, 0, 2, B.PortmastDriver.IolVersion.IOL_10, (0x10, 0, 2)),
])
def test_port_configuration_completion(master, peer, pinCQ, inB, outB, iol, sent):
    TMG.setPortConfig(master, 1, pinCQ, inBytes=inB, outBytes=outB, iolVer=iol, vid=0x310, did=0x701,
                      lastPort=False)
    cfg = peer.sent(0x0F)[0]
    assert (cfg[7], cfg[34], cfg[35]) == sent and cfg[13:18] == H("03 10 00 07 01")
    assert not peer.sent(0x10)


def test_port_configuration_reads_what_is_missing(master, peer):
    peer.ports[1].rev = 0x10
    TMG.setPortConfig(master, 1, None, iolVer=None, lastPort=False)
    assert len(peer.sent(0x10)) == 2 and peer.sent(0x0F)[0][7] == 0x10


def test_read_port_modes(master, peer):
    assert master._readPortModes() is False and master._portsActivated == [False] * 4
    peer.ports[2].mode = 12
    assert master._readPortModes() is True and master._portsActivated == [False, False, True, False]


# ---- process data and pins

def test_process_data_reads(master, peer):
    assert master.readProcessData(1, None) == H("11 21")
    assert peer.requests[-1] == H("05 00 02 0A 01") and master._status[1] == 9
    assert master.getStatusPdInvalid(1) is True
    peer.ports[1].status = 1
    master.readProcessData(1, None)
    assert master.getStatusPdInvalid(1) is False
    assert master.readDigitalInput(1, None) == 1 and peer.requests[-1] == H("05 00 02 0A 05")
    assert master.readDigitalInput(None, None) == [0, 1, 0, 1]
    assert master.readDigitalInput([1, 3], None) == [1, 1]
    assert master.readSioInput(None, None) == [H("10 20"), H("11 21"), H("12 22"), H("13 23")]
    assert master.readSioInput(2, None) == 0x12
    assert len(master.readProcessData(255, None)) == 8
    peer.ports[0].pdOut = H("AA BB 01")
    assert master.getWriteProcessData(0, None) == H("AA BB 01") and peer.requests[-1] == H("05 00 02 0D 00")


@pytest.mark.parametrize("answer, error", [
    (tg(0x0A, 0xFF, H("05 01 02")), "Process data answer too short: 05.01.02"),
    (tg(0x0A, 1), "Process data answer too short: "),
    (tg(0x02, 1, b"\x07"), "Unexpected master error code %s: 7"),
])
def test_process_data_malformed_answers(master, peer, answer, error):
    peer.replace = answer
    with pytest.raises(T.DriverException) as e:
        master.readProcessData(None if answer[4] == 0xFF else 1, None)
    assert str(e.value) == error.replace("%s", master.address)


def test_process_data_writes(master, peer):
    assert master.writeProcessData(None, H("01 02"), None) == 0xFF
    assert peer.requests[-1] == H("15 00 02 0B FF") + H("02 01 02") * 4 + bytes(4)
    master.writeDigitalOutput([0, 2], [True, False], None)
    assert peer.requests[-1] == H("0F 00 02 0B FF 00 00 00 00 01 01 00 01 00 00")
    master.writeDigitalOutput(1, True, None)
    assert peer.requests[-1] == H("06 00 02 0B 05 01")
    master.writeSioOutput(1, True, None)
    assert peer.requests[-1] == H("06 00 02 0B 01 01")
    master.writeProcessData(2, bytes(32), None)
    assert peer.requests[-1][:5] == H("25 00 02 0B 02")
    n = len(peer.requests)
    with pytest.raises(T.DriverException, match="^Process data length exceeded$"):
        master.writeProcessData(2, bytes(33), None)
    assert len(peer.requests) == n


def test_transfer(master, peer):
    assert master.transferProcessData(None, H("AA"), None) == [H("10 20"), H("11 21"), H("12 22"), H("13 23")]
    assert peer.requests[-1] == H("11 00 02 0C FF") + H("01 AA") * 4 + bytes(4)
    assert master._status == [9, 9, 9, 9, 1, 1, 1, 1]
    assert master.transferProcessData(1, H("BB"), None) == H("11 21")


def test_single_port_master_writes_port_by_port(master, peer):
    master.numPorts = 1
    assert master.writeProcessData(None, H("01 02"), None) == [0]
    assert peer.requests[-1] == H("07 00 02 0B 00 01 02")


def test_sensor_status_texts():
    S = M.SensorStatus
    assert [repr(s) for s in (S.SS_LOST, S.SS_CONNECTED, S.SS_PREOPERATE, S.SS_WRONGSENSOR, S.SS_MASK,
                              S.SS_EVENTAVAILABLE)] == ["connection lost", "connected", "preoperate",
                                                        "wrong sensor", "unknown", "unknown"]


# ---- multi-data

class Device:
    """A front-end device object of a device-level entry."""

    def __init__(self, address, port, tag):
        self.port, self.tag, self.selected = (address, port), tag, None

    def _readProcessData(self, data):
        return [self.tag + d for d in data]

    def getProcessDataSelection(self):
        return self.selected

    def selectProcessData(self):
        self.selected = "default"

    def _parseProcessDataOut(self, value):
        return self.tag + value


def test_multi_data_read(master, peer):
    assert TMG.multiDataCapabilities() == (9, 17, 10, 18, 128)
    prep, coll = master.prepareMultiData(F.READ_PROCESS_DATA, None, [0, 2])
    assert prep == [] and coll == ({0, 2}, set(), set())
    master.prepareMultiData(F.READ_DIGITAL_INPUT, coll, 3)
    entries = [(F.READ_PROCESS_DATA, [], [0, 2]), (F.READ_DIGITAL_INPUT, [], 3)]
    assert master.readMultiData(entries, coll) == {"processData": [H("10 20"), H("12 22")], "digitalInput": [True]}
    assert peer.sent(0x0A) == [H("05 00 02 0A FF")]
    with pytest.raises(T.DriverException, match="Function not supported for multi data"):
        master.prepareMultiData(F.READ, None, 1)
    with pytest.raises(T.NotImplementedYet):
        master.readMultiData([(F.WRITE_PROCESS_DATA, [], 0)], coll)
    with pytest.raises(T.DriverException, match="^Multi data port not available: 7$"):
        master.readMultiData([], ({7}, set(), set()))


def test_multi_data_device_ports_follow_port_numbering(registry, peer):
    B._setSerialPorts(lambda: [peer.port_entry()])
    base = P.TmgUsbSerialBaseDriver(options={"TMG-USB": QUICK}, portNumbering=1)
    try:
        m = base.getMaster(peer.path, options=QUICK, connect=True)
        dev = Device(m.address, 2, b"d:")                    # user-facing port 2 is master port 1
        _, coll = m.prepareMultiData(F.READ_PROCESS_DATA | F.DEVICE, None, dev)
        assert coll[0] == {1}
        assert m.readMultiData([(F.READ_PROCESS_DATA | F.DEVICE, [], dev)], coll) == {"processData": [b"d:\x11\x21"]}
        m.disconnect()
    finally:
        base.close()


def test_multi_data_write_converts_the_device_value_of_its_port(master, peer):
    dev = Device(master.address, 2, b"D")
    coll = None
    entries = [(F.WRITE_PROCESS_DATA | F.DEVICE, [], dev), (F.WRITE_PROCESS_DATA, [], 0),
               (F.WRITE_DIGITAL_OUTPUT, [], 3)]
    for func, _, arg in entries:
        _, coll = master.prepareMultiData(func, coll, arg)
    values = {"processData": [b"\x01", b"\x02"], "digitalOutput": True}   # ascending ports 0, 2
    assert master.writeMultiData(entries, coll, values, 0) == {"processData": [0, 0], "digitalOutput": 0}
    assert peer.ports[0].pdOut == b"\x01" and peer.ports[2].pdOut == b"D\x02" and peer.ports[3].pinOut == b"\x01"
    assert dev.selected == "default" and len(peer.sent(0x0B)) == 1


# ---- streaming

@pytest.mark.parametrize("answer, request_ms, timed, result", [
    (H("00 64"), 100, None, (0, 100)),
    (H("00"), 100, None, (0, 100)),
    (H("00 32"), 100, None, (0, 50)),
    (H("01"), 100, None, (-1, 100)),
    (H("01"), 100, False, (1, 100)),
])
def test_stream_start(master, peer, frontend, answer, request_ms, timed, result):
    peer.fixed[0x1E] = tg(0x1E, 1, answer)
    assert master.streamProcessDataStartCmd(1, request_ms, timed) == result
    assert peer.sent(0x1E) == [H("09 00 02 1E 01 64 00 00 00")]
    refused = result[0] == -1
    assert frontend._logger.at("info") == (["%s: PD streaming failed, switch to timed sampling" % master.address]
                                           if refused else [])


def test_stream_timed_choice_and_spec(master, peer):
    assert master.getStreamingSpec() == (10, 1, 255, 0.5)
    assert master.streamProcessDataStartCmd(1, 300) == (-1, 300)
    assert master.streamProcessDataStartCmd(1, 5) == (-1, 5)
    assert not peer.sent(0x1E) and master._pdStreamEnd is False


def test_stream_frames_parse(master):
    master._status = [0] * 8
    assert master.parseStreamProcessDataCmd(H("0A 00 02 20 01 00 03 11 22 08"), False) == H("11 22")
    assert master._status[1] == 8
    with pytest.raises(T.DriverException, match="^Failed reading stream data: 06 00 02 04 01 00$"):
        master.parseStreamProcessDataCmd(H("06 00 02 04 01 00"), False)
    assert master.parseStreamProcessDataCmd(H("05 00 02 1F 01"), True) is None and master._pdStreamEnd


def test_hardware_stream_with_parameter_reads_meanwhile(master, peer):
    master.streamProcessDataStart(1, None, 10)
    try:
        assert not master._pdTimedReading
        for _ in range(20):
            assert master.read(1, 16) == b"Acme"
            time.sleep(0.005)
    finally:
        table = master.streamProcessDataStop()
    counters = [row[1][0] for row in table.rows]
    assert len(counters) >= 5 and counters == sorted(counters)
    assert peer.sent(0x1F) == [H("05 00 02 1F 01")]


# A frame carries any record of process data (0 to 32 bytes and the status
# byte) and any bytes after it, also bytes that read as telegrams: every frame
# of a 10 ms stream becomes a row, with its process data, and none an error.
FRAME_LIKE = tg(0x20, 1, H("00 01 08"))


@pytest.mark.parametrize("data, tail", [
    (0, b""), (1, b""), (24, bytes(16)), (32, b""), (32, b"\xff"), (32, bytes(200)), (8, FRAME_LIKE * 3),
    (32, tg(0x09, 1, b"\x04Acme")),
], ids=lambda v: str(v) if isinstance(v, int) else "tail%d" % len(v))
def test_hardware_stream_takes_every_legal_frame(master, peer, data, tail):
    peer.streamData, peer.streamTail = data, tail
    master.streamProcessDataStart(1, None, 10)
    try:
        assert not master._pdTimedReading
        deadline = time.monotonic() + 20
        while len(peer.streamSent) < 10 and time.monotonic() < deadline:
            time.sleep(0.01)                  # ten frames at least, however slow the peer
    finally:
        table = master.streamProcessDataStop()
    assert len(peer.streamSent) >= 10
    assert [bytes(row[1]) for row in table.rows] == peer.streamSent
    assert master.streamProcessDataGetNumErrors() == 0


def test_hardware_stream_stop_beside_a_slow_logger(master, peer, frontend):
    stop_beside_a_slow_logger(master, peer, frontend)


class HeldLine(SlowLines):
    """Holds the stream's `at`-th line until released."""

    def __init__(self, at):
        super().__init__(0)
        self.at, self.release, self.held = at, threading.Event(), threading.Event()

    def debugSendRecv(self, fmt, *args):
        super().debugSendRecv(fmt, *args)
        if fmt.startswith("read stream PD") and len(self.spent) == self.at:
            self.held.set()
            self.release.wait(60)


def test_a_frame_taken_as_the_stream_ends_under_its_tick_is_recorded(master, peer, frontend, monkeypatch):
    # The tick's line of a frame it took outlasts the stop's wait for it:
    # the stream is ended under the tick, which hands the frame to the
    # final read (released as the stop sends its command, and waited for).
    frontend._logger = lines = HeldLine(5)
    master.streamProcessDataStart(1, None, 10)
    timer, stopCmd = master._pdTimer, master.streamProcessDataStopCmd

    def stop():
        lines.release.set()
        timer.join(30)
        return stopCmd()
    monkeypatch.setattr(master, "streamProcessDataStopCmd", stop)
    try:
        assert lines.held.wait(30)
    finally:
        table = master.streamProcessDataStop()
    assert not timer.is_alive()
    assert [bytes(row[1]) for row in table.rows] == peer.streamSent and len(table.rows) >= 5
    assert master.streamProcessDataGetNumErrors() == 0


# ---- data storage

CONTENT = (0x123, 0x456789, 0x11223344, [(0x40, 0), (0x41, 1)], {0x40: {0: H("AA BB")}, 0x41: {1: bytes(range(20))}},
           None)


@pytest.mark.parametrize("firmware, isV3", [(b"320", True), (b"213", False)])
def test_data_storage_round_trip(master, peer, monkeypatch, firmware, isV3):
    peer.firmware = firmware
    sleeps = []
    real = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (sleeps.append(s), real(s)))
    master.setDataStorage(2, *CONTENT)
    image = TMG._genDataStorageData(*CONTENT, isV3)
    k = (len(image) + peer.chunkSize - 1) // peer.chunkSize - 1
    assert [n for n, _, _ in peer.dsChunks] == list(range(k)) + [0x80 + k]
    assert peer.ports[2].dsImage == image
    # paced: 1 s after the answer to the write request, 0.01 s after every chunk but the final one
    assert [x for x in sleeps if x >= 0.01] == [1.0] + [0.01] * k
    peer.chunkOrder = [1, 0, 0] + list(range(2, k + 1))   # out of order, one repeated
    assert master.getDataStorage(2) == CONTENT[:5] + (None,)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()


def test_data_storage_transfers_beside_a_timed_stream(master, peer):
    """The stream's reads share the line with a transfer: neither takes the
    other's answers (an upload is one request answered chunk by chunk)."""
    expected = master.readProcessData(1, None)
    master.setDataStorage(2, *CONTENT)
    master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=True)
    try:
        assert master._pdTimedReading
        end, uploads = time.monotonic() + 1.0, []
        while time.monotonic() < end:
            uploads.append(master.getDataStorage(2))
    finally:
        table = master.streamProcessDataStop()
    assert uploads == [CONTENT[:5] + (None,)] * len(uploads)
    assert len(table.rows) >= 5 and all(row[1] == expected for row in table.rows)
    assert master.streamProcessDataGetNumErrors() == 0


def test_data_storage_failures_restore_lock_and_event_checking(master, peer):
    peer.dsRefuseFinal = 5
    with pytest.raises(T.DriverException) as e:
        master.setDataStorage(2, *CONTENT)
    final = (len(TMG._genDataStorageData(*CONTENT, True)) + 7) // 8 - 1
    assert str(e.value) == "Failed to send DS chunk nr %d for %s: Unexpected master error code %s: 5" % (
        final, master.address, master.address)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()
    peer.dsRefuseFinal = None
    peer.chunkSize = 0
    n = len(peer.requests)
    with pytest.raises(T.DriverException, match="chunk size: 0"):
        master.setDataStorage(2, *CONTENT)
    assert [r[3] for r in peer.requests[n:]] == [0x67, 0x18]
    peer.chunkSize = 1                               # more than 128 chunks cannot be numbered
    chunks = len(peer.sent(0x17))
    with pytest.raises(T.DriverException, match="^Data storage too large: "):
        master.setDataStorage(2, 1, 2, 3, [(0x40, 0)], {0x40: {0: bytes(200)}}, None)
    assert len(peer.sent(0x17)) == chunks
    peer.chunkSize = 8
    peer.ports[2].dsImage = TMG._genDataStorageData(*CONTENT, True)
    peer.chunkOrder = [0, 2, 3, 4, 5, 6]             # chunk 1 never comes
    with short_timeout(master), pytest.raises(TimeoutError):
        master.getDataStorage(2)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()


def test_data_storage_empty_and_command(master, peer):
    assert master.getDataStorage(1) == (0, 0, 0, [], {}, 0)
    master.dataStorageCommand(2, M.DataStorageCmd.CLEAR)
    assert peer.requests[-1] == H("06 00 02 15 02 03")


def test_data_storage_needs_master_information(master, peer):
    peer.fixed[0x67] = tg(0x67, 0, b"\x01")
    n = len(peer.requests)
    with pytest.raises(T.MasterException):
        master.getDataStorage(1)
    assert [r[3] for r in peer.requests[n:]] == [0x67]


BASIC = H("72 36 13 00 11 22 33 44 01 23 45 67 89 00 00 40 00 00 02 AA BB")
V3 = H("22 49 41 1F 01 06 00 11 22 33 44 01 23 45 67 89 00 00 00 00 40 00 02 AA BB")


@pytest.mark.parametrize("chunks, isV3, error", [
    ({0: BASIC}, True, "Wrong data storage size: 2/13090"),
    ({0: V3}, False, "Wrong data storage size: 23/8001"),
    ({0: BASIC + b"\x00"}, False, "Wrong data storage size: 20/19"),
    ({0: b"\x73" + BASIC[1:]}, False, "Data storage check failed. Please contact developer! V3 = False, data: 73 36"),
    ({0: V3[:2] + b"\x42" + V3[3:]}, True, "Data storage unknown header. Please contact developer! data: 22 49 42"),
    ({0: BASIC[:5]}, False, "Wrong data storage size: 3/19"),
])
def test_image_errors(chunks, isV3, error):
    with pytest.raises(T.DriverException) as e:
        TMG._processDataStorageData(len(chunks), chunks, isV3)
    assert str(e.value).startswith(error)


def test_image_codec():
    content = (0x123, 0x456789, 0x11223344, [(0x40, 0)], {0x40: {0: H("AA BB")}}, None)
    assert TMG._genDataStorageData(*content) == BASIC and TMG._genDataStorageData(*content, True) == V3
    assert TMG._processDataStorageData(3, {0: V3[:4], 2: V3[9:], 1: V3[4:9]}, True) == content
    with pytest.raises(T.DriverException, match="^Missing data storage chunk: 1$"):
        TMG._processDataStorageData(2, {0: BASIC})
    assert TMG._processDataStorageData(0, {5: b"x"}) == (0, 0, 0, [], {}, 0)
    assert TMG._crc16Xmodem(b"123456789") == 0x29B1 and TMG._crc16Xmodem(list(b"123456789"), 0) == 0x31C3
    with pytest.raises(OverflowError):
        TMG._genDataStorageData(0x10000, 1, 1, [], {}, None)
    assert TMG._genDataStorageChunk(3, 0x81, b"\x01\x02") == H("0A 00 02 17 03 81 02 00 01 02")


# ---- master events and pin-2 pseudo-ports

def test_master_event_names(master):
    table = TMG.getMasterEventDef()
    code = next(iter(table))
    assert TMG.isMasterEventCode(code) and P.TmgIpBaseDriver.isMasterEventCode(code)
    assert TMG.getMasterEventName(code) == P.TmgIpBaseDriver.getMasterEventName(code) is not None
    # an unknown code is named by the empty text
    assert not TMG.isMasterEventCode(0x1234) and TMG.getMasterEventName(0x1234) == ""


@pytest.mark.parametrize("numPorts, port, expected", [
    (4, 2, (2, "e", False)), (4, 4, (0, "e", True)), (4, 7, (3, "e", True)), (4, None, (None, "e", False)),
    (0, 3, (3, "e", True)),
])
def test_pin2_pseudo_ports(master, numPorts, port, expected):
    master.numPorts = numPorts
    assert master._processDioEvent(port, "e") == expected
    assert master._getDioPort(1) == 1 + numPorts


@pytest.mark.parametrize("options, retries", [(None, 5), ({"connectRetries": 0}, 1), ({"connectRetries": -3}, 1),
                                              ({"connectRetries": "7"}, 7)])
def test_protocol_constructor(base, options, retries):
    m = TMG(base, "COM-X", options, False, 0)
    assert m._retries == retries and m._pdByteLenSupport is True and m.numPorts == 0
    with pytest.raises(ValueError):
        TMG(base, "COM-Y", {"connectRetries": "many"}, False, 0)
    with pytest.raises(T.NotImplementedAbstract):
        m._recvTMG(None)
