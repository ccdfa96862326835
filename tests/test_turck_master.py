"""The Turck master driver against a Turck master peer on loopback:
construction and connection, the timers, options, ISDU access, device
identification, port configuration and activation, process data and pins,
multi-data, the event history, the command set, and every misbehaviour of
the peer with the mends of the exchange."""
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from peers.turck import (DIAG, HISTORY, IDENT, INPUT_IMAGE, ISDU, KEEP_ALIVE, OUTPUT_IMAGE, PD_IN, PORT_CONFIG,
                         RUN_TIME, STATISTICS, block, history_slot, ident)
from turck_fixtures import P, IP, IP2, QUIET, D, opts, base, fe, master, peer, peers  # noqa: F401  (fixtures)
from disconnect_support import disconnect_scenario, open_fds
from reconnect_support import readers_beside_reconnects
from stream_cycles import stop_beside_a_held_tick, timed_stream_cycles
from fakes import threads_refused

PM = B.PortmastDriver
Mode, Dio, DS = PM.Mode, PM.DioMode, PM.DataStorageCfg
MDF = B.MultiDataFunc
PAGE1 = bytes([0, 0x64, 0x0A, 0x01, 0x11, 0x81, 0x82, 0x00, 0x1A, 0x00, 0x00, 0x2A, 0, 0, 0, 0])
INFO_READS = [(37, b""), (71, b"\x03\x00\x06"), (71, b"\x16\x00\x42"), (71, b"\x01\x00\x42"), (71, b"\x1e\x00\x42"),
              (71, b"\x25\x00\x42"), (71, b"\x02\x00\x1c"), (71, b"\x01\x00\x2d")]


def threads(name):
    return [t for t in threading.enumerate() if t.name == name and t.is_alive()]


def gone(name):
    """No live thread of that name (a cancelled timer ends right after its cancel)."""
    end = time.time() + 2
    while threads(name) and time.time() < end:
        time.sleep(0.01)
    return not threads(name)


def reads(peer, gom):
    return [r for r in peer.requests_of(gom=gom) if r[0] == 71]


def writes(peer, gom):
    return [r for r in peer.requests_of(gom=gom) if r[0] == 72]


# ---------------------------------------------------------------- construction and connection

def test_probe_reads_information_and_leaves_master_registered_inactive(base, peer):
    m = base.getMaster(IP)
    assert [(k, g) for k, g, _, _ in peer.requests_of()] == INFO_READS
    info = m._masterInfo
    assert list(info) == ["Address", "MAC Address", "Vendor ID", "Device ID", "Serial Number", "Vendor Name",
                          "Product Name", "Product Code", "Firmware Version", "Stack Version", "Hardware-Revision",
                          "Bootloader-Revision", "Application Tag"]
    assert (info["MAC Address"], info["Firmware Version"], info["Bootloader-Revision"], info["Vendor ID"]) == (
        "00:07:46:01:02:03", "1.2.3.4", "1.9.0", None)
    assert D.commonDrivers.checkMasterDriver(IP) and not D.commonDrivers.checkActiveMasterDriver(IP)
    assert not m.connected() and m.sock is None and m.numPorts == 0 and not threads("connection timer")
    with pytest.raises(T.DriverException, match='master already active for "127.0.0.190"'):
        base.getMasterInfo(IP, None)  # registered: a second object is refused
    assert m._readRetries == 15 and m.port == 58554 and m._commThreadLock is base._threadLock


def test_probe_of_an_absent_master_registers_nothing(base):
    with pytest.raises(T.CouldNotOpenMasterException):
        base.getMaster("127.0.0.192")
    assert not D.commonDrivers.checkMasterDriver("127.0.0.192")


@pytest.mark.parametrize("ports, length, detected", [(4, 70, 4), (4, 85, 4), (8, 134, 8)])
def test_connect_detects_ports_from_the_configuration_object(base, peers, ports, length, detected):
    p = peers(ports=ports)
    obj = p.get_object(PORT_CONFIG)
    p.set_object(PORT_CONFIG, (obj + bytes(length))[:length])
    m = base.getMaster(IP, QUIET, connect=True)
    try:
        assert m.numPorts == detected and m.connected() and D.commonDrivers.checkActiveMasterDriver(IP)
        assert m.pdInLen == [None] * detected and m._status == [0] * (2 * detected)
        assert m._masterCycleTimes == [0] * detected
        assert m._portsActivated == [m._portModes[p].activated() for p in range(detected)]
        assert len(threads("connection timer")) == 1
    finally:
        m.disconnect()
    assert gone("connection timer") and m.sock is None
    m.connect()
    try:
        assert m.numPorts == detected  # kept: not detected again
    finally:
        m.disconnect()


def test_a_configuration_object_without_ports_fails_the_connect_and_closes_the_link(base, peer):
    peer.set_object(PORT_CONFIG, bytes(21))
    with pytest.raises(T.MasterMalfunctionException):
        base.getMaster(IP, QUIET, connect=True)
    assert not D.commonDrivers.checkMasterDriver(IP)
    assert "127.0.0.190: 0 ports detected" in base_log()


def base_log():
    return T.CommonDriverManager.iodd._logger.texts()


def test_connect_and_disconnect_refusals(master, peer):
    with pytest.raises(T.DriverException, match="Master 127.0.0.190 already connected."):
        master.connect()
    assert peer.requests_of() == []
    master.disconnect()
    with pytest.raises(T.DriverException, match="Master 127.0.0.190 already disconnected."):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)


@pytest.mark.parametrize("race", [False, True], ids=["then-reads", "racing-a-read"])
def test_a_disconnected_master_stays_disconnected(base, peer, race):
    peer.params[(0, 16, 0)] = b"Turck"
    fds = open_fds()
    m = base.getMaster(IP, QUIET, connect=True)
    disconnect_scenario(m, lambda: m.read(0, 16), fds, race)
    assert m._reopenLink is False
    # connected again it works on a new link
    m.connect()
    assert m.read(0, 16) == b"Turck"
    m.disconnect()


def test_reconnects_wait_for_the_exchanges_beside_them(master, peer):
    peer.params[(0, 16, 0)] = b"Turck"
    readers_beside_reconnects(master, peer, lambda: master.read(0, 16), b"Turck")


def test_a_connect_failing_after_the_link_opened_closes_it(base, peer):
    m = base.getMaster(IP, QUIET)
    peer.set_object(PORT_CONFIG, bytes(6))
    with pytest.raises(T.MasterMalfunctionException):
        m.connect()
    assert m.sock is None and not m._connected
    peer.set_object(PORT_CONFIG, bytes(6) + bytes(block(4)) * 4)
    m.connect()
    assert m.connected() and m.numPorts == 4
    m.disconnect()


def test_options(base, peer):
    m = base.getMaster(IP, opts(readRetries="20", tcpTimeout=0.5))
    assert m._readRetries == 20 and m.tcpTimeout == 0.5
    for options, retries in [(None, 20), ({}, 20), ({"readRetries": 0}, 1), ({"readRetries": -5}, 1),
                             ({"readRetries": "7"}, 7)]:
        m.refreshOptions(options)
        assert m._readRetries == retries
    with pytest.raises(ValueError):
        m.refreshOptions({"readRetries": "many"})


# ---------------------------------------------------------------- timers

def test_event_timer_and_keep_alive_hand_over(base, peer):
    m = base.getMaster(IP, connect=True)
    try:
        assert m._eventTimer and not threads("connection timer")
        m.updateEventSettings(None, 0, None, None, None)
        assert m._eventTimer is None and len(threads("connection timer")) == 1
        m.updateEventSettings(None, 0.5, None, None, None)
        assert m._eventTimer and gone("connection timer")
    finally:
        m.disconnect()
    assert gone("connection timer") and m._eventTimer is None


def test_connect_in_check_mode_starts_no_timer(base, peer):
    m = base.getMaster(IP, QUIET)
    m.connect(check=True)
    assert m.connected() and m._masterCycleTimes == [] and not threads("connection timer")
    m.disconnect(check=True)


@pytest.mark.parametrize("idle, sent", [(34.9, 0), (35.0, 1), (40, 1)])
def test_keep_alive_refreshes_an_idle_link_from_35_s(master, peer, idle, sent):
    master.lastConnTime = time.time() - idle
    master._checkRefreshConnection()
    assert len(reads(peer, KEEP_ALIVE)) == sent
    if sent:
        assert time.time() - master.lastConnTime < 5
        assert any("sending connection refresh" in t for t in base_log())


def test_keep_alive_restart_replaces_the_running_timer(master):
    master._startConnRefresh()
    master._startConnRefresh()
    time.sleep(0.1)
    assert len(threads("connection timer")) == 1


def test_a_keep_alive_whose_thread_cannot_start_is_not_kept(master):
    master._stopConnRefresh()
    with threads_refused(), pytest.raises(RuntimeError, match="can't start new thread"):
        master._startConnRefresh()
    assert master._refreshConnTimer is None and gone("connection timer")


def test_a_refused_disconnect_keeps_the_keep_alive(master):
    D.commonDrivers.addPort(IP, 0, object())
    with pytest.raises(T.LinquoException, match="Master has active connections to devices"):
        master.disconnect()
    assert master.connected() and master._refreshConnTimer is not None and threads("connection timer")
    D.commonDrivers.removePort(IP, 0, None)


# ---------------------------------------------------------------- ISDU access

def test_read_after_empty_polls_and_write(master, peer):
    peer.params[(0, 16, 0)] = b"Turck"
    peer.isdu_polls = 3
    assert master.read(0, 16) == b"Turck"
    assert len(writes(peer, ISDU)) == 1 and len(reads(peer, ISDU)) == 4
    assert writes(peer, ISDU)[0][3] == bytes.fromhex("0801FE4A03001000")
    peer.clear()
    peer.isdu_polls = 0
    assert master.write(0, 0x40, 1, b"\x01\x02") == 0
    assert peer.params[(0, 0x40, 1)] == b"\x01\x02"
    assert writes(peer, ISDU)[0][3] == bytes.fromhex("0801FE4A02004001 0102")


def test_stat_gets_the_whole_exchange(master, peer):
    peer.params[(0, 16, 0)] = b"x"
    stat = master._getStat(0)
    before = stat.sendReceiveDuration.count if hasattr(stat.sendReceiveDuration, "count") else None
    master.read(0, 16, 0, stat)
    if before is not None:
        assert stat.sendReceiveDuration.count == before + 1


@pytest.mark.parametrize("answer, error, text", [
    (("master", 0x8011), T.IOLinkException, "0x8011"),
    (("device", 0x8023), T.IOLinkException, "0x8023"),
    (("raw", bytes.fromhex("0801FE4A00001001 41")), T.IOLinkException, "0x8012"),
    (("raw", bytes.fromhex("0802FE4A00001000")), T.DriverException,
     "Failed to read ISDU port 0, index 16, subIdx 0: returned b'\\x08\\x02\\xfeJ\\x00\\x00\\x10\\x00'"),
    (("raw", bytes.fromhex("0801FE4A000010")), T.DriverException, "Failed to read ISDU port 0"),
])
def test_isdu_error_replies(master, peer, answer, error, text):
    peer.params[(0, 16, 0)] = answer
    with pytest.raises(error) as e:
        master.read(0, 16)
    assert text in str(e.value)


def test_all_polls_empty_and_a_refused_request(master, peer):
    master.refreshOptions({"readRetries": 3})
    peer.isdu_polls = 10
    with pytest.raises(T.DriverException, match=r"subIdx 0: returned b''$"):
        master.read(0, 16)
    assert len(reads(peer, ISDU)) == 3
    peer.clear()
    peer.refuse.add(ISDU)
    with pytest.raises(T.DriverException, match="Unknown error, please contact support"):
        master.read(0, 16)
    assert reads(peer, ISDU) == []


def test_index_0_needs_a_device_and_sets_the_poll_pace(master, peer, monkeypatch):
    with pytest.raises(T.IOLinkException) as e:
        master.read(1, 0)
    assert "0x1000" in str(e.value) and writes(peer, ISDU) == []
    peer.params[(1, 3, 0)] = b"\x07"
    assert master.read(1, 3) == b"\x07"  # index 3 skips the identification
    peer.params[(0, 0, 0)] = PAGE1
    assert master.read(0, 0) == PAGE1
    assert master._masterCycleTimes[0] == pytest.approx(10.0)
    slept = []
    real = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (slept.append(s), real(s)))
    peer.params[(0, 16, 0)] = b"x"
    peer.isdu_polls = 2
    master.read(0, 16)
    assert [s for s in slept if s > 0.05] == [pytest.approx(0.1)] * 2


def test_an_invalid_cycle_time_polls_without_pause(master, peer, monkeypatch):
    peer.set_object(IDENT, ident(1, 2, "D", cycle=0xFF), 0)
    peer.params[(0, 1, 0)] = b"\x01"
    peer.isdu_polls = 2
    slept = []
    monkeypatch.setattr(time, "sleep", lambda s: slept.append(s))
    assert master.read(0, 1) == b"\x01"
    assert master._masterCycleTimes[0] == -1 and all(s <= 0.01 for s in slept)


def test_isdu_exchanges_share_the_base_lock(base, peers):
    p1, p2 = peers(IP), peers(IP2)
    m1, m2 = base.getMaster(IP, QUIET, connect=True), base.getMaster(IP2, QUIET, connect=True)
    try:
        p2.params[(0, 16, 0)] = b"two"
        done = []
        with base._threadLock:
            t = threading.Thread(target=lambda: done.append(m2.read(0, 16)))
            t.start()
            t.join(0.3)
            assert not done
        t.join(5)
        assert done == [b"two"]
    finally:
        m1.disconnect()
        m2.disconnect()


def test_read_page1_records_the_input_length(master, peer):
    peer.params[(0, 0, 0)] = PAGE1
    assert master.readPage1(0)[1] == 2 and master.pdInLen[0] == 2
    assert master.readPage1(1, None, True)[1] is None and master.pdInLen[1] is None


class IdentFrontend:
    def __init__(self, logger):
        self._logger = logger

    def _getIndexVar(self, index):
        return {"name": "Index %d" % index} if index != 20 else None

    def _getErrorText(self, code):
        return "error %d" % code


@pytest.fixture
def ident_fe(fe, monkeypatch):
    f = IdentFrontend(fe._logger)
    monkeypatch.setattr(T.CommonDriverManager, "iodd", f)
    return f


@pytest.mark.parametrize("params, expected", [
    ({16: b"A\0B", 17: b"text", 18: b"prod"}, {"vendorName": "AB", "vendorText": "text", "productName": "prod"}),
    ({17: b"text", 18: b"prod"}, {}),
    ({16: b"A", 18: b"prod"}, {"vendorName": "A", "vendorText": None, "productName": "prod"}),
    ({16: b"A", 17: b"B"}, {"vendorName": "A", "vendorText": "B"}),
    ({16: b"", 17: b"", 18: b""}, {}),
])
def test_device_info_rules(master, peer, ident_fe, params, expected):
    for index, value in params.items():
        peer.params[(0, index, 0)] = value
    assert master.getDeviceInfo(0, [16, 17, 18, 19, 20]) == {
        **expected, **({"productId": None} if expected and 18 in params else {})}


def test_device_info_shapes(master, peer, ident_fe):
    peer.params[(0, 16, 0)] = b"V"
    assert master.getDeviceInfo(0, 16) == {"vendorName": "V"}
    assert master.getDeviceInfo([0], 16) == [{"vendorName": "V"}]
    assert master.getDeviceInfo([0, 1], 16) == [{"vendorName": "V"}, {}]  # port 1 is a standard input


# ---------------------------------------------------------------- port configuration

def test_port_configuration_batch_is_one_write(master, peer):
    master.setPortConfig(0, Mode.SIO_INPUT, lastPort=False, check=False)
    master.setPortConfig(1, Mode.OPERATE, Dio.OUTPUT, lastPort=False, check=False)
    assert writes(peer, PORT_CONFIG) == []
    master.setPortConfig(2, Mode.SIO_PARAM_INPUT, lastPort=True, check=False)
    (sent,) = writes(peer, PORT_CONFIG)
    obj = sent[3]
    assert (obj[6] & 0x0F, obj[22] & 0x0F, obj[38] & 0x0F) == (4, 0, 8)
    assert obj[4] == 0x08  # pin 2 of port 1 is an output; the other bits stay
    cfgs = master.getPortConfigs()
    assert [c["modeCQ"] for c in cfgs[:3]] == [Mode.SIO_INPUT, Mode.OPERATE, Mode.SIO_PARAM_INPUT]
    assert cfgs[1]["modeDIO"] == Dio.OUTPUT and master.getPortMode(2) == Mode.SIO_PARAM_INPUT


def test_port_configuration_refusals_send_nothing(master, peer):
    cache = bytes(master._portCache)
    for args, text in [((0, Mode.INACTIVE), "pin 4 mode"), ((0, Mode.OPERATE, None, 32, 32, DS.ENABLED),
                                                            "ENABLED data storage")]:
        with pytest.raises(T.NotSupportedError, match=text):
            master.setPortConfig(*args)
    assert bytes(master._portCache) == cache and writes(peer, PORT_CONFIG) == []


def test_pin2_of_high_ports_is_refused(base, peers):
    peers(ports=8)
    m = base.getMaster(IP, QUIET, connect=True)
    try:
        cache = bytes(m._portCache)
        with pytest.raises(T.NotSupportedError):
            m.setPortConfig(4, None, Dio.OUTPUT, check=False)
        assert bytes(m._portCache) == cache
    finally:
        m.disconnect()


def test_activation_repeats_once_and_warns(master, peer):
    peer.ignore_mode_port = 1
    lines = T.CommonDriverManager.iodd._logger
    master._activateSetPortConfigs([0, 1], Mode.OPERATE, DS.DISABLED, lines, False)
    assert len(writes(peer, PORT_CONFIG)) == 2
    assert "127.0.0.190, port 1: repeat port mode setting" in lines.texts("debug")
    assert "127.0.0.190, port 1: failed setting port mode" in lines.texts("warning")
    peer.clear()
    master._activateSetPortConfigs([], Mode.OPERATE, DS.DISABLED, lines, False)
    assert writes(peer, PORT_CONFIG) == [] and len(reads(peer, PORT_CONFIG)) == 1


def test_port_activity_and_deactivation(master, peer):
    assert master._isPortActive(0) == (True, 0x0A0B0C, "OK")
    assert master._isPortActive(1) == (False, 0, "not connected")
    assert master._checkAndReactivateIolinkMode(1, Mode.OPERATE, checkConn=True) == 0
    master._activateDeactivatePorts([0, 2], False)
    (sent,) = writes(peer, PORT_CONFIG)
    assert sent[3][6] & 0x0F == 4 and sent[3][38] & 0x0F == 4


# ---------------------------------------------------------------- process data and pins

def test_pin_reads_from_the_input_image(master, peer):
    image = bytearray(peer.get_object(INPUT_IMAGE))
    image[0] = 0x08
    image[4 + 32:4 + 34] = b"\x12\x34"
    peer.set_object(INPUT_IMAGE, image)
    assert master.readDigitalInput(1, None) == 1 and master.readSioInput(1, None) == 0
    assert master.readDigitalInput(None, None) == [0, 1, 0, 0]
    master.pdInLen = [2, 2, 2, 2]
    assert master.readProcessData([3, 1], None) == [b"\x12\x34", bytes(2)]  # port order
    assert len(reads(peer, INPUT_IMAGE)) == 4  # one image read per call


def test_single_port_process_data(master, peer):
    peer.set_object(PD_IN, b"\x01\xaa\xbb", 2)
    assert master.readProcessData(2, None) == b"\xaa\xbb"
    master._portModes[2] = Mode.INACTIVE
    peer.clear()
    assert master.readProcessData(2, None) == b"" and peer.requests_of() == []
    assert master.getWriteProcessData([0, 1], None) == [b"", b""]
    assert [g for _, g, _, _ in peer.requests_of()] == [b"\x08\x00\x3c"] * 2


def test_output_image_merge(master, peer):
    image = bytearray(peer.get_object(OUTPUT_IMAGE))
    image[0] = 0x05
    image[2:34] = bytes(range(32))
    peer.set_object(OUTPUT_IMAGE, image)
    assert master.writeDigitalOutput(1, True, None) == 0
    assert len(reads(peer, OUTPUT_IMAGE)) == 1
    out = peer.get_object(OUTPUT_IMAGE)
    assert out[0] == 0x0D and out[1] == 0 and out[2:] == bytes(image[2:])
    assert master.writeProcessData(1, b"\x01\x02\x03", None) == 0
    out = peer.get_object(OUTPUT_IMAGE)
    assert out[34:66] == b"\x02\x01\x00\x03" + bytes(28) and out[2:34] == bytes(range(32)) and out[0] == 0x0D
    master.writeDigitalOutput([2, 0], [True, False], None)
    assert peer.get_object(OUTPUT_IMAGE)[0] == 0x0F  # values in port order: port 0 true, port 2 false
    assert len(reads(peer, OUTPUT_IMAGE)) == 1
    assert master.getWriteDigitalOutput(None, None) == [1, 1, 0, 0]


def test_output_values_per_port(master, peer):
    master.writeProcessData(None, [b"\x01\x02", b"\x03\x04"], None)
    out = peer.get_object(OUTPUT_IMAGE)
    assert [out[2 + 32 * p:4 + 32 * p] for p in range(4)] == [b"\x02\x01", b"\x04\x03", bytes(2), bytes(2)]
    master.writeSioOutput(None, [1, 0], None)
    assert peer.get_object(OUTPUT_IMAGE)[0] == 0x01


def test_output_refusals_write_nothing(base, peers):
    p = peers(ports=8)
    m = base.getMaster(IP, QUIET, connect=True)
    try:
        p.clear()
        with pytest.raises(OverflowError):
            m.writeDigitalOutput(5, True, None)
        with pytest.raises(T.DriverException, match="too long"):
            m.writeProcessData(1, bytes(33), None)
        assert writes(p, OUTPUT_IMAGE) == []
        assert m.writeDigitalOutput(5, False, None) == 0
        p.refuse.add(OUTPUT_IMAGE)
        assert m.writeProcessData(1, b"\x01", None) == 1  # the master refused the image
    finally:
        m.disconnect()


def test_timed_stream_stop_leaves_no_tick_waiting_and_nothing_runs_after_it(master, peer, tmp_path):
    peer.set_object(PD_IN, b"\x01\xaa\xbb", 0)
    timed_stream_cycles(master, 0, tmp_path)


@pytest.mark.parametrize("block", ["lock", "busy"])
def test_timed_stream_stop_keeps_its_bound_beside_a_held_tick(master, peer, tmp_path, block):
    peer.set_object(PD_IN, b"\x01\xaa\xbb", 0)
    stop_beside_a_held_tick(master, 0, tmp_path, block)


def test_status_pd_invalid_is_refused(master):
    with pytest.raises(T.NotSupportedError, match="Not supported by this master"):
        master.getStatusPdInvalid(0)


# ---------------------------------------------------------------- multi-data

def test_multi_data_read_shapes(master, peer):
    master.pdInLen = [1, 1, 1, 1]
    image = bytearray(peer.get_object(INPUT_IMAGE))
    image[0] = 0x02
    for p in range(4):
        image[4 + 32 * p] = 0x10 + p
    peer.set_object(INPUT_IMAGE, image)
    entry, coll = master.prepareMultiData(MDF.READ_PROCESS_DATA, None, [1, 2])
    assert entry == [] and coll == ({1, 2}, set(), set())
    _, coll = master.prepareMultiData(MDF.READ_DIGITAL_INPUT, coll, None)
    got = master.readMultiData([(MDF.READ_DIGITAL_INPUT, [], None), (MDF.READ_PROCESS_DATA, [], [1, 2])], coll)
    assert list(got) == ["digitalInput", "processData"]
    assert got == {"digitalInput": [1, 0, 0, 0], "processData": [b"\x11", b"\x12"]}
    two = master.readMultiData([(MDF.READ_PROCESS_DATA, [], [1]), (MDF.READ_PROCESS_DATA, [], 2)], coll)
    assert two == {"processData": [[b"\x11"], [b"\x12"]]}
    with pytest.raises(T.NotImplementedYet):
        master.readMultiData([(MDF.WRITE_PROCESS_DATA, [], [1])], coll)
    with pytest.raises(T.DriverException, match="Function not supported for multi data by this master"):
        master.prepareMultiData(MDF.READ, None, 1)


def test_multi_data_write_pairs_values_with_their_ports(master, peer):
    _, coll = master.prepareMultiData(MDF.WRITE_PROCESS_DATA, None, [2])
    _, coll = master.prepareMultiData(MDF.WRITE_PROCESS_DATA, coll, [0])
    _, coll = master.prepareMultiData(MDF.WRITE_DIGITAL_OUTPUT, coll, [3])
    coll_entries = [(MDF.WRITE_PROCESS_DATA, [], [2]), (MDF.WRITE_PROCESS_DATA, [], [0]),
                    (MDF.WRITE_DIGITAL_OUTPUT, [], [3])]
    got = master.writeMultiData(coll_entries, coll, {"processData": [b"\x22\x00", b"\x00\x11"], "digitalOutput": True},
                                PM.MultiDataWriteMode.STOP if hasattr(PM.MultiDataWriteMode, "STOP") else None)
    assert got == {"processData": [0, 0], "digitalOutput": 0}
    out = peer.get_object(OUTPUT_IMAGE)
    assert out[2:4] == b"\x11\x00" and out[66:68] == b"\x00\x22" and out[0] == 0x80
    assert len(writes(peer, OUTPUT_IMAGE)) == 1


def test_multi_data_write_with_a_device_entry(master, peer):
    class Dev:
        port = (IP, 1)
        selected = False

        def getProcessDataSelection(self):
            return self.selected

        def selectProcessData(self):
            self.selected = True

        def _parseProcessDataOut(self, value):
            return bytes([value])

    dev = Dev()
    _, coll = master.prepareMultiData(MDF.WRITE_PROCESS_DATA | MDF.DEVICE, None, dev)
    values = {"processData": 7}
    got = master.writeMultiData([(MDF.WRITE_PROCESS_DATA | MDF.DEVICE, [], dev)], coll, values, None)
    assert got == {"processData": 0} and dev.selected
    assert peer.get_object(OUTPUT_IMAGE)[34:36] == b"\x00\x07"
    with pytest.raises(T.NotImplementedYet):
        master.writeMultiData([(MDF.READ_PROCESS_DATA, [], [1])], coll, {}, None)


# ---------------------------------------------------------------- events

def set_history(peer, slots, start=0, current=0):
    peer.set_history(slots, start, current)


def test_history_queue_order(master, peer):
    set_history(peer, [history_slot(t, 0, 0x54, 0x1800 + t) for t in (1, 2, 3)], current=3)
    port, ev, pin2 = master.readEvent(0)
    assert (port, ev[0], pin2) == (0, 0x1801, False)
    peer.clear()
    assert master.readEvent(0)[1][0] == 0x1802
    assert master.readEvent()[1][0] == 0x1803
    assert peer.requests_of() == []
    assert master.readEvent(0) == (None, None, False)
    assert len(reads(peer, HISTORY)) == 1 and len(reads(peer, RUN_TIME)) == 1


def test_history_store_queues_the_returned_entry_too(master, peer):
    set_history(peer, [history_slot(t, 0, 0x54, 0x1800 + t) for t in (1, 2, 3)])
    first = master.readEvent(0, store=True)[1]
    again = master.readEvent(0)[1]
    assert again[0] == first[0] == 0x1801 and again[4] == first[4] + 1


def test_history_ports_and_master_events(base, master, peer):
    set_history(peer, [history_slot(5, 2, 0x6C, 0xFF22), history_slot(6, 0, 0x54, 0x1811),
                       history_slot(7, 2, 0x54, 0x1812)])
    port, ev, _ = master.readEvent()
    assert (port, ev[0]) == (0, 0x1811)  # port 0 first; port 2 stays new
    port, ev, _ = master.readEvent([2, 0])
    assert (port, ev[0], ev[3]) == (2, 0xFF22, B.Portdev.EventSource.MASTER)
    assert base.getLostDeviceInfo(IP, 2) is True
    assert master.readEvent()[1][0] == 0x1812


def test_event_availability_without_event_timer(master, peer):
    set_history(peer, [history_slot(1, 1, 0x54, 0x1801), history_slot(2, 0, 0x54, 0x1802)])
    assert master.getStatusEventAvailable(1) is False  # port 1 is a standard input: nothing read
    assert peer.requests_of() == []
    assert master.getStatusEventAvailable() == [True, False, False, False]
    assert master.getStatusEventAvailable([0]) == [True]
    assert master.readEvent(0)[1][0] == 0x1802


# ---------------------------------------------------------------- commands and identity objects

def test_commands(master, peer):
    stats = bytearray(72)
    stats[0:4] = b"\x01\x02\x00\x00"
    stats[64], stats[68] = 4, 0
    peer.set_object(STATISTICS, stats, 1)
    peer.set_object(DIAG, b"\x48\x21", 0)
    peer.set_object(DIAG, b"\x00\x40", 1)
    c = master.commands
    assert c.getNames() == ("configNames", "discoveryBlink", "getDiagnostics", "getStatistics")
    s = c.getStatistics(1)
    assert len(s) == 13 and s["Number of sent frames"] == 513
    assert (s["Status DataLink"], s["Status DataStorage"]) == ("operate (0x04)", "idle (0x00)")
    assert len(c.getStatistics()) == 4
    assert c.getDiagnostics(0) == {"No device": True, "Invalid PD in": True, "Error DS": True,
                                   "Wrong cycle time": True, "Wrong device": False}
    assert [d["Wrong device"] for d in c.getDiagnostics()] == [False, True, False, False]
    assert c.configNames() == {"Name": "my master"}
    assert c.configNames({"NAME": "my tag"}) is None
    assert writes(peer, b"\x01\x00\x2d")[-1][3] == b"my tag\0"
    c.configNames("Größe")
    assert c.configNames("") == {"Name": "Größe"}
    with pytest.raises(KeyError):
        c.configNames({"other": 1})
    peer.set_object(STATISTICS, bytes(60), 2)
    with pytest.raises(IndexError):
        c.getStatistics()


def test_identity_objects(master, peer):
    class Handle:
        port = (IP, 1)
    peer.set_object(DIAG, b"\x00\x40", 1)
    assert master.isWrongDevice(Handle()) is True
    peer.set_object(DIAG, b"\x40\x00", 1)
    assert master.isWrongDevice(Handle()) is False
    assert master._readNetCfg() == {"address": "192.168.1.10", "mask": "255.255.255.0", "gateway": "192.168.1.1"}
    assert master.readFirmwareVer(None) == "1.2.3.4"
    stats = bytearray(72)
    stats[64] = 3
    peer.set_object(STATISTICS, stats, 0)
    assert master._readStatisticsStatusPreop(0) is True and master._readStatisticsStatusDataLink(0) == 3
    peer.set_object(b"\x1d\x00\x3c", b"\0\0" + bytes([0x6C, 0x13, 0xFF, 0x22]))
    assert master._readEventsActive() == [3, 4, 1, 2, 1, 0xFF22]


def test_rendering(master):
    import json
    r = json.loads(repr(master))["PortmastDriver"]
    assert r["address"] == IP and r["portInfo"] == ["OPERATE", "SIO_INPUT", "OPERATE", "SIO_INPUT"]
    assert r["connected"] is True


# ---------------------------------------------------------------- misbehaviours and the mends

CODE = 6814024


def product_then_code(m):
    return m._readGomString(b"\x03\x00\x06"), m._readGomInt(b"\x16\x00\x42")


@pytest.mark.parametrize("kind, arg", [("split", None), ("delay", 0.1), ("duplicate", None)])
def test_misbehaviours_with_a_good_answer(master, peer, kind, arg):
    peer.misbehave(kind, arg)
    assert product_then_code(master) == ("TBEN-S2-4IOL", CODE)
    assert product_then_code(master) == ("TBEN-S2-4IOL", CODE)


@pytest.mark.parametrize("kind, arg, error", [
    ("other-kind", None, T.CommException),
    ("bad-crc", None, T.CommException),
    ("truncate", None, TimeoutError),
    ("silence", None, TimeoutError),
    ("late", 0.6, TimeoutError),
    ("close", None, ConnectionError),
])
def test_misbehaviours_fail_clearly_and_the_next_request_is_answered_right(base, peer, kind, arg, error):
    # the connect and the reads after with the default time-out, which a
    # loaded machine does not reach; the misbehaving request with a short one
    m = base.getMaster(IP, opts(eventCheckPeriod=0), connect=True)
    default = m.tcpTimeout
    try:
        peer.misbehave(kind, arg)
        m.tcpTimeout = 0.3
        try:
            got = m._readGomString(b"\x03\x00\x06")
        except error:
            links = 2                   # the link is opened again
        else:                           # only the late reply may still come in time, on a slow machine
            assert kind == "late" and got == "TBEN-S2-4IOL"
            links = 1
        m.tcpTimeout = default
        if kind == "late":
            assert peer.sent_later(1)   # the late reply is out (on the link given up, if it was)
        assert m._readGomInt(b"\x16\x00\x42") == CODE
        assert m.readFirmwareVer(None) == "1.2.3.4"
        assert peer.connections == links
    finally:
        m.disconnect()


def test_a_stray_reply_waiting_is_dropped(master, peer):
    peer.misbehave("again", 0.05)
    assert master._readGomString(b"\x03\x00\x06") == "TBEN-S2-4IOL"
    assert peer.sent_later(1)  # the stray copy waits on the link now
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    assert peer.connections == 1


class WritesItsOwnWay(P.TurckIpMasterDriver):
    """A master class that writes and deletes its attributes past the
    master's own `__setattr__` and `__delattr__`."""

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        object.__delattr__(self, name)


@pytest.fixture(params=["own class", "class writing its own way"])
def written(request, master):
    """The master, of its own class or of one that writes its attributes its own way."""
    if request.param != "own class":
        master.__class__ = WritesItsOwnWay
    return master


DELETED = object()


REPLACED = [
    ("master", "sock", None, T.MasterNotConnectedException),
    ("master", "_sendRetries", 0, (T.DriverException, "no exchange attempt")),
    ("master", "_recvRetries", 0, (T.DriverException, "no receive attempt")),
    ("master", "_sendRetries", DELETED, AttributeError),
    ("master", "_recvRetries", DELETED, AttributeError),
    ("manager", "iodd", None, AttributeError),   # no front-end: no logger to take
]


def replaced_between_reads(master, owner, name, value, error):
    target = master if owner == "master" else T.CommonDriverManager
    kept = getattr(target, name)
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    if value is DELETED:
        delattr(target, name)
    else:
        setattr(target, name, value)
    try:
        error, match = error if isinstance(error, tuple) else (error, None)
        with pytest.raises(error, match=match):
            master._readGomInt(b"\x16\x00\x42")
    finally:
        setattr(target, name, kept)
    assert master._readGomInt(b"\x16\x00\x42") == CODE


@pytest.mark.parametrize("owner, name, value, error", REPLACED)
def test_a_value_replaced_between_reads_rules_the_next_read(master, peer, owner, name, value, error):
    replaced_between_reads(master, owner, name, value, error)


@pytest.mark.parametrize("owner, name, value, error", REPLACED)
def test_a_value_replaced_past_the_masters_own_writes_rules_the_next_read(master, peer, owner, name, value, error):
    master.__class__ = WritesItsOwnWay
    replaced_between_reads(master, owner, name, value, error)


def test_a_link_written_between_reads_is_taken_as_written(written, peer, fe, monkeypatch):
    master = written
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    master._reopenLink = True                    # marked for reopening: the next read opens the link again
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    assert peer.connections == 2 and master._reopenLink is False
    errors = master.baseDrv._hasConnErr
    master.address = "elsewhere"                 # the bookkeeping follows the address
    try:
        master._readGomInt(b"\x16\x00\x42")
        assert errors.pop("elsewhere") is False
    finally:
        master.address = IP
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    lengths = []
    length = P.TurckIpMasterDriver._tcpReplyLength
    # A step of the class replaced right after a read: the next read calls it.
    monkeypatch.setattr(P.TurckIpMasterDriver, "_tcpReplyLength",
                        lambda self, data: lengths.append(data) or length(self, data))
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    assert lengths
    assert peer.connections == 2


def test_a_connection_error_entry_or_time_out_set_between_reads_is_seen(master, peer, fe):
    master._readGomInt(b"\x16\x00\x42")
    master.baseDrv._hasConnErr[IP] = True          # written by another road between two reads
    master._readGomInt(b"\x16\x00\x42")
    master._readGomInt(b"\x16\x00\x42")
    assert fe._logger.texts("debug").count("Turck-IP %s: connection back again" % IP) == 1
    assert master.baseDrv._hasConnErr[IP] is False
    master.refreshOptions({"tcpTimeout": 0.5})     # a new time-out opens the link again
    assert master._readGomInt(b"\x16\x00\x42") == CODE
    assert peer.connections == 2 and master.sock.gettimeout() == 0.5


def test_the_first_read_after_the_master_is_back_succeeds(master, peer, peers):
    peer.close()                                # the master goes away ...
    with pytest.raises(ConnectionRefusedError):
        master.tcpReconnect()                   # (as reconnect and a new tcpTimeout do)
    with pytest.raises(ConnectionRefusedError):
        master.readFirmwareVer(None)
    back = peers()                              # ... and comes back
    assert master.readFirmwareVer(None) == "1.2.3.4"
    assert back.connections == 1


def test_object_access_bookkeeping(master, peer):
    stat = master._getStat(-1)
    count = stat.sendReceiveDuration.count
    peer.misbehave("bad-crc")
    master.lastConnTime = 0
    with pytest.raises(T.CommException, match="Invalid checksum: "):
        master._readGom(b"\x16\x00\x42", stat)
    assert stat.sendReceiveDuration.count == count + 1 and master.lastConnTime > 0
    with master._threadLock:  # the caller holds the exchange lock
        assert master._readGom(b"\x16\x00\x42", None, 0, False, True) == (6814024).to_bytes(4, "little")
    assert master._readGomRevision(b"\x02\x00\x1c") == "1.9.0" and master._readMasterTagName(None) == "my master"


def test_a_mac_from_discovery_is_kept(base, peer):
    bridge = B.PortmastBridge(base, IP, "00:07:46:aa:bb:cc", 317, 0, "m", "Turck", "p", "p", "1", "s")
    m = base.getMaster(bridge)
    assert m._masterInfo["MAC Address"] == "00:07:46:aa:bb:cc"
    assert [(k, g) for k, g, _, _ in peer.requests_of()] == INFO_READS[1:]


def test_prepare_reads_missing_input_lengths_once(master, peer):
    peer.params[(0, 0, 0)] = PAGE1
    _, coll = master.prepareMultiData(MDF.READ_PROCESS_DATA, None, None)
    assert coll[0] == {0, 1, 2, 3} and master.pdInLen[0] == 2
    first = len(writes(peer, ISDU))
    master.pdInLen = [1, 1, 1, 1]
    peer.clear()
    master.prepareMultiData(MDF.READ_PROCESS_DATA, coll, None)
    master.prepareMultiData(MDF.WRITE_PROCESS_DATA, coll, [1])
    assert first == 1 and peer.requests_of() == []  # ports 1-3 have no device: identification only


def test_event_availability_while_the_event_timer_runs(base, peer):
    m = base.getMaster(IP, connect=True)
    try:
        assert m._eventTimer
        assert m.getStatusEventAvailable([0, 2]) == [False, False]
        assert m.getStatusEventAvailable(0) is False
        m.disableEventChecking()
        m.enableEventChecking()
        assert m._eventTimer
    finally:
        m.disconnect()


def test_rendering_of_an_invalid_master(master):
    import json
    master.baseDrv.close()
    assert json.loads(repr(master)) == {"PortmastDriver": "invalid"}
