"""The TMG USB serial transport against the pty peer: reassembly of the byte
stream, unasked telegrams, error answers, time-outs, the event poll; and the
USB family around it: discovery, connection, the refused second master,
firmware-dependent port configuration, rendering and the device driver."""
import json
import os
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from tmg_usb_setup import (P, QUICK, DioMode, M, Mode, base, event, frontend, master, peer,  # noqa: F401
                           registry, short_timeout, tg)

ANSWER16 = tg(0x09, 1, b"\x04Acme")


def test_two_telegrams_in_one_write(master, peer):
    peer.replace = ANSWER16 + tg(0x09, 2, b"\x02hi")
    assert master.read(1, 16) == b"Acme"
    assert master.nextdata == tg(0x09, 2, b"\x02hi")
    # the carry-over answers the next receive without reading the line
    assert master._recvTMG(None) == tg(0x09, 2, b"\x02hi") and master.nextdata == b""


def test_byte_by_byte_arrival(master, peer):
    peer.byteByByte = True
    assert master.read(1, 18) == b"Sensor 1"


def test_events_before_an_answer_are_stored_with_the_stat_counts(master, peer):
    stat = master._getStat(1)
    counts = (stat.sendReceiveDuration.count, stat.receiveDuration.count, stat.receiveRepeats.count)
    peer.before = [event(1, 0x1800), event(2, 0x1801)]
    assert master.read(1, 16, stat=stat) == b"Acme"
    assert stat.sendReceiveDuration.count == counts[0] + 1
    reads = stat.receiveDuration.count - counts[1]
    assert 1 <= reads <= 3 and stat.receiveRepeats.count - counts[2] == reads
    assert [len(master.events.get(p, [])) for p in (1, 2)] == [1, 1]


def test_silent_master_times_out_after_the_retries(master, peer):
    stat = master._getStat(1)
    before = stat.receiveRepeats._sum
    peer.silent = True
    with short_timeout(master), pytest.raises(B.SerialTimeoutException, match="^timed out$"):
        master.read(1, 16, stat=stat)
    assert stat.receiveRepeats._sum - before == 2
    assert master.nextdata == b""


# A read time-out far beyond any wait, times the retries beyond the clock's
# range: the read still waits for its answer instead of failing at once.
@pytest.mark.parametrize("timeout, retries", [(5e9, 2), (4.7e9, 2), (3.2e9, 3)])
def test_a_long_read_timeout_waits_for_the_answer(base, peer, timeout, retries):
    master = base.getMaster(peer.path, options=dict(QUICK, timeout=timeout, receiveRetries=retries), connect=True)
    peer.delay = 0.05
    assert master.read(1, 16) == b"Acme"


@pytest.mark.parametrize("raw, error", [
    (b"\x08\x00\x02\x09\x01", "TMG-USB %s: not enough data received (5/8)"),
    (b"\x03\x00\x02", "Received data too short: 03.00.02"),
    (b"\x00\x00\x02\x09\x01", "Received data too short: "),
])
def test_malformed_telegrams(master, peer, raw, error):
    peer.replace = raw
    with short_timeout(master), pytest.raises(T.DriverException) as e:
        master.read(1, 16)
    assert str(e.value) == error.replace("%s", master.address)
    time.sleep(0.05)
    # nothing of the broken answer is taken by the next exchange
    master.nextdata = b""
    assert master.read(2, 16) == b"Acme"


def test_length_zero_drops_what_waits(master, peer):
    peer.replace = b"\x00\x00" + ANSWER16 + ANSWER16    # stale answers behind a lost boundary
    with pytest.raises(T.DriverException, match="^Received data too short: $"):
        master.read(1, 16)
    assert master.nextdata == b""
    assert master.read(1, 18) == b"Sensor 1"


@pytest.mark.parametrize("how", ["repeated", "late"])
def test_a_stale_answer_never_answers_the_next_request(master, peer, frontend, how):
    """ISDU answers carry the port, not the index: each index holds its own
    text, so an answer crossed over to the next request shows."""
    def value(index):
        return peer.ports[1].params[(index, 0)]
    if how == "repeated":
        peer.repeat = 1
        assert master.read(1, 16) == value(16)
    else:
        held, kept = [], threading.Event()
        peer.replace = lambda answer: held.append(answer) or kept.set() or b""   # kept back
        with short_timeout(master), pytest.raises(TimeoutError):
            master.read(1, 16)
        assert kept.wait(5)
        peer.write(held[0])                   # the answer comes after the read gave up
        deadline = time.monotonic() + 5
        while master.handle.in_waiting < len(held[0]) and time.monotonic() < deadline:
            time.sleep(0.001)                 # and waits on the line before the next request
        assert master.read(1, 17) == value(17)
    peer.write(event(2, 0x1801))             # arrives behind the stale answer
    time.sleep(0.05)
    assert [master.read(1, i) for i in range(18, 22)] == [value(i) for i in range(18, 22)]
    assert len(master.events.get(2, [])) == 1
    dropped = [t for t in frontend._logger.at("debug") if "dropped stale answer" in t]
    assert dropped == ["TMG-USB %s: dropped stale answer: %r" % (master.address, tg(0x09, 1, bytes([len(value(16))]) + value(16)))]


def test_a_stream_stop_confirmation_answers_no_read(master, peer):
    """A stop is written without waiting for its confirmation, which may
    come while the next exchange waits: it is never that exchange's answer."""
    peer.before = [tg(0x1F, 1)]
    assert master.read(1, 16) == b"Acme"
    peer.write(tg(0x1F, 1))                   # before the next request
    time.sleep(0.05)
    assert master.read(1, 17) == b"acme.example"


def test_master_information_in_the_carry_over(master, peer):
    peer.replace = ANSWER16 + b"\x14\x00\x02\x67"
    with pytest.raises(T.DriverException) as e:
        master.read(1, 16)
    assert str(e.value) == "Receive failed: next = b'\\x14\\x00\\x02g'"
    assert master.nextdata == b"\x14\x00\x02g"


@pytest.mark.parametrize("answer, kind, text", [
    (tg(0x02, 1, b"\x07"), T.DriverException, "Unexpected master error code %s: 7"),
    (tg(0x02, 3, b"\x07"), T.DriverException, "Unexpected response %s: 02.03.07"),
    (tg(0x02, 1, b"\x80\x11"), T.IOLinkException, None),
    (tg(0x09, 1, b"\x03ab"), T.DriverException, "Invalid data length"),
    (tg(0x09, 1, b""), T.DriverException, "Invalid data length"),
    (tg(0x09, 2, b"\x00"), T.DriverException, "Invalid port data. Please send report!"),
    (b"\x06\x00\x03\x09\x01\x00", T.DriverException, "Invalid data format: 06.00.03.09.01.00"),
])
def test_error_answers(master, peer, answer, kind, text):
    peer.replace = answer
    with pytest.raises(kind) as e:
        master.read(1, 16)
    if text:
        assert str(e.value) == text.replace("%s", master.address)
    else:
        assert e.value.code == 0x8011


def test_process_tmg_arguments(master, peer):
    s = master._getStat(-1)
    # hex text and bytes are the same exchange; the trace shows what was passed
    text = master._processTMG("05 00 02 67 00", s, retPort=True)
    assert text == master._processTMG(b"\x05\x00\x02\x67\x00", s, retPort=True)
    assert master._processTMG(b"\x05\x00\x02\x67\x00", s, confCode="67")[1] == 0x67
    peer.replace = tg(0x0A, 1, b"\x01")
    assert master._processTMG(tg(0x0C, 1), s, confCode=(0x0C, 0x0A), retPort=True)[1] == 0x0A
    peer.replace = tg(0x02, 1, b"\x05")
    assert master._processTMG(tg(0x0E, 1), s, raiseErr=False) == (None, b"\x02\x01\x05", None)
    peer.replace = tg(0x09, 1, b"\x05")
    with pytest.raises(T.DriverException, match="^my text$"):
        master._processTMG(tg(0x0E, 1), s, errStr="my text")


def test_event_poll_after_a_quiet_line(master, peer):
    master.minEventcheckTime = 0.05
    peer.before = [event(2, 0x1801)]
    time.sleep(0.06)
    assert master.getStatusEventAvailable() == [False, False, True, False]
    assert len(peer.sent(0x67)) == 1
    port, ev, dio = master.readEvent()
    assert port == 2 and not dio and ev[0] == 0x1801
    assert master.readEvent() == (None, None, False)
    # no poll while event checking is suspended, nor right after a receive
    master.disableEventChecking()
    time.sleep(0.06)
    master.getStatusEventAvailable(1)
    master.enableEventChecking()
    master.getStatusEventAvailable(1)
    assert len(peer.sent(0x67)) <= 2


def test_pin2_event_is_folded_onto_its_port(master, peer):
    master.minEventcheckTime = 0.0
    peer.before = [event(5, 0x1802)]
    port, ev, dio = master.readEvent()
    assert (port, dio, ev[0]) == (1, True, 0x1802)
    assert master.getLostDeviceInfo(3) is False


def test_write_failure_sets_the_connection_error(master, peer):
    class Broken:
        def write(self, data):
            raise OSError(5, "Input/output error")
    handle, master.handle = master.handle, Broken()
    try:
        with pytest.raises(OSError):
            master._sendTMGdata(b"\x05\x00\x02\x67\x00")
        assert master.hasConnectionError()
    finally:
        master.handle = handle
    master._sendTMGdata(b"\x05\x00\x02\x67\x00")
    assert not master.hasConnectionError()


def test_isdu_255_bytes_both_ways(master, peer):
    value = bytes(range(255))
    assert master.write(1, 0x40, 0, value, None) == 0
    assert peer.sent(0x03)[-1][:2] == b"\x08\x01"
    assert master.read(1, 0x40) == value
    n = len(peer.requests)
    with pytest.raises(T.DriverException, match="^Parameter length exceeded$"):
        master.write(1, 0x40, 0, bytes(256), None)
    assert len(peer.requests) == n


# ---- USB family

def test_discovery(base, peer):
    found = base.discover()
    assert len(found) == 1 and found[0].address == peer.path
    assert base.discover(address=peer.path).address == peer.path
    assert base.discover(address="127.0.0.1") == []
    assert len(base.discover(match={"usbpid": 0x0207})) == 1 and base.discover(match={"usbpid": 0x0208}) == []
    with pytest.raises(T.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink(peer.path)


@pytest.mark.parametrize("firmware, stack, shown", [(b"\x80\x32\x30", b"110", "\x80.2.0"),
                                                    (b"320", b"\xfe\x81\x7f", "3.2.0")])
def test_version_bytes_above_0x7f(base, peer, firmware, stack, shown):
    """Master information bytes are shown one character per byte, in
    discovery, connection and the information request alike."""
    peer.firmware, peer.stack = firmware, stack
    master = base.getMaster(peer.path, options=QUICK, connect=True)
    info = master.getMasterInfo()
    assert (info["Firmware Version"], info["Stack Version"]) == (shown, ".".join(stack.decode("latin-1")))
    master.disconnect()
    found = base.discover()
    assert len(found) == 1 and found[0].fwVersion == shown


def test_port_name_with_undecodable_bytes(base, peer, tmp_path):
    """A port name the host decoded with "surrogateescape" opens the very
    file it names."""
    link = os.path.join(os.fsencode(tmp_path), b"tmg-\xff")
    os.symlink(peer.path, link)
    name = os.fsdecode(link)
    master = base.getMaster(name, options=QUICK, connect=True)
    assert master._connected and master.address == name
    assert master.getMasterInfo()["Firmware Version"] == "3.2.0"
    master.disconnect()


def test_base_driver_identity(base):
    assert P.TmgUsbSerialBaseDriver.driverName() == P.TmgUsbSerial.driverName() == "TMG-USB"
    assert base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.13", "build": "0005", "date": "2024/11/21"}
    assert P.TmgUsbSerial.getMasterDriverType() is P.TmgUsbSerialBaseDriver.getMasterDriverType() is \
        P.TmgUsbSerialMasterDriver
    with pytest.raises(T.DriverException, match="^TMG-USB already active.$"):
        P.TmgUsbSerialBaseDriver()
    assert base.isValid()


def test_second_master_is_refused_before_the_line_opens(master, peer, registry):
    for connect in (False, True):
        with pytest.raises(T.DriverException, match="master already active for"):
            M(master.baseDrv, peer.path, QUICK, connect)
    assert registry.checkMasterDriver(peer.path) and master.connected()
    assert master.read(1, 16) == b"Acme"


def test_probe_construction_leaves_the_master_disconnected(base, peer, registry):
    m = M(base, peer.path, QUICK, False)
    assert not m.connected() and m._masterInfo["Firmware Version"] == "3.2.0"
    assert registry.checkMasterDriver(peer.path)


def test_probe_of_a_silent_master_registers_nothing(base, peer, registry):
    peer.silent = True
    with pytest.raises(B.SerialTimeoutException):
        M(base, peer.path, dict(QUICK, timeout=0.05, receiveRetries=1), False)
    assert not registry.checkMasterDriver(peer.path)


def test_full_connect_and_device_read(base, peer, registry):
    m = base.getMaster(peer.path, options={"activatePorts": "off", "eventCheckPeriod": 0}, connect=True)
    assert m.numPorts == 4 and len(m._status) == 8 and m._portModes == [Mode.INACTIVE] * 4
    dev = P.TmgUsbSerial(m, 1, None)
    dev.connect()
    assert dev.connected() and peer.ports[1].mode == 12
    assert dev.read(16) == b"Acme" and dev.read(18) == b"Sensor 1"
    assert dev.setWriteProcessDataValid(False) == 1      # the answered port byte (USB transport)
    assert peer.sent(0x01)[-1] == bytes.fromhex("07 00 02 01 01 00 07")


FALLBACKS = ["OPERATE_FALLBACK", "PREOPERATE_FALLBACK", "FALLBACK"]


@pytest.mark.parametrize("mode", FALLBACKS)
def test_fallback_modes_are_refused(master, peer, mode):
    with pytest.raises(T.NotSupportedError) as e:
        master.setPortConfig(1, getattr(Mode, mode))
    assert str(e.value) == 'Setting mode "%s" not supported by this master: %s' % (mode, master.address)
    assert peer.requests == []


@pytest.mark.parametrize("firmware, accepted, refused", [
    (None, ["DISABLED", "ENABLED"], ["UPLOAD", "DOWNLOAD", "UPLOAD_DOWNLOAD"]),
    ("3.2.0", ["DISABLED", "DOWNLOAD", "UPLOAD_DOWNLOAD"], ["ENABLED", "UPLOAD"]),
    ("3.A.0", ["UPLOAD_DOWNLOAD"], ["ENABLED"]),
    ("3.1.F", ["ENABLED"], ["UPLOAD_DOWNLOAD"]),
    ("3.x.0", ["ENABLED"], ["DOWNLOAD"]),
    ("2.9.9", ["ENABLED"], ["DOWNLOAD"]),
])
def test_data_storage_configuration_by_firmware(master, peer, firmware, accepted, refused):
    master._masterInfo = None if firmware is None else {"Firmware Version": firmware}
    for name in refused:
        with pytest.raises(T.NotSupportedError) as e:
            master.setPortConfig(1, None, dsCfg=getattr(M.DataStorageCfg, name))
        assert str(e.value) == 'Setting data storage config "%s" not supported by this master: %s' % (
            name, master.address)
    assert peer.requests == []
    for name in accepted:
        master.setPortConfig(1, Mode.INACTIVE, dsCfg=getattr(M.DataStorageCfg, name), lastPort=False)


def test_set_port_config_reads_the_mode_back(master, peer):
    start = time.monotonic()
    master.setPortConfig(1, Mode.OPERATE)
    assert time.monotonic() - start >= 0.25
    # configuration, revival check, device read of the bookkeeping, then the mode read back
    assert [r[3] for r in peer.requests] == [0x0F, 0x0E, 0x02, 0x10]
    cfg = peer.sent(0x0F)[0]
    assert cfg == bytes.fromhex("24 00 02 0F 01 00 0C 11 00 00 00 00 00 00 00 00 00 00") + bytes(16) + b"\x20\x20"
    peer.fixed[0x10] = tg(0x10, 2, bytes([0, 0, 1]) + bytes(29))      # the port reports PREOPERATE
    with pytest.raises(T.DriverException) as e:
        master.setPortConfig(2, Mode.OPERATE, check=False)
    assert str(e.value) == "Could not set mode PREOPERATE to OPERATE"


def test_pin2_configuration_and_revival(master, peer, frontend):
    peer.failIolink[1] = 1
    master.setPortConfig(1, Mode.OPERATE, pinDIO=DioMode.OUTPUT, check=False)
    configs = peer.sent(0x0F)
    assert configs[1] == bytes.fromhex("24 00 02 0F 05 00 04") + bytes(29)
    assert peer.sent(0x01) == [bytes.fromhex("07 00 02 01 01 00 00"), bytes.fromhex("07 00 02 01 01 00 01")]
    assert frontend._logger.at("warning") == ["%s port 1 IO-Link failed, try to revive" % master.address]


@pytest.mark.parametrize("failures, checkConn, result, sets, dio", [
    (0, False, 0, 0, []), (1, False, 1, 2, []), (5, False, 0, 3, [1]), (5, True, 0, 3, []),
])
def test_reactivation_counts(master, peer, failures, checkConn, result, sets, dio):
    peer.ports[1].mode = 12
    peer.failIolink[1] = failures
    master._dioPorts = []
    assert master._checkAndReactivateIolinkMode(1, Mode.OPERATE, checkConn=checkConn) == result
    assert len(peer.sent(0x0F)) == sets and master._dioPorts == dio


def test_render_and_commands(master, registry):
    text = json.loads(repr(master))["PortmastDriver"]
    assert text["masterInfo"]["Firmware Version"] == "3.2.0" and text["connected"] is True
    with master._threadLock:
        assert json.loads(repr(master))["PortmastDriver"]["masterInfo"] == "undefined"
    assert master.commands.getNames() == ("setTransparentMode",)
    with pytest.raises(T.DriverException, match="^Transparent-Mode yet not supported$"):
        master.commands.setTransparentMode()
    master.baseDrv.close()
    assert repr(master) == json.dumps({"PortmastDriver": "invalid"}, indent=4)


def test_event_timer_polls_a_quiet_line(base, peer, frontend):
    m = base.getMaster(peer.path, options=dict(QUICK, eventCheckPeriod=0.1), connect=True)
    m.minEventcheckTime = 0.05
    peer.before = [event(2, 0x1801)]
    deadline = time.monotonic() + 5
    while len(peer.sent(0x67)) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(peer.sent(0x67)) >= 3
    assert m.read(1, 16) == b"Acme"        # exchanges go on beside the timer
    m.disconnect()
    assert not [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]


def test_device_checks(master, peer):
    class Iodd:
        def __init__(self, wrong, lost):
            self.wrong, self.lost, self.asked = wrong, lost, []

        def _checkInspectionLevelWrongDev(self):
            return self.wrong

        def _checkLostDev(self):
            self.asked.append("lost")
            return self.lost
    quiet = Iodd(False, True)
    assert master.isWrongDevice(quiet) is False and quiet.asked == []
    assert master.isWrongDevice(Iodd(True, False)) is True and master.isWrongDevice(Iodd(True, True)) is False
    peer.ports[1].mode = 12
    assert master._isPortActive(1) == (True, 0x701, "io-link")


def test_any_port_object_serves_the_line(master, peer):
    class Proxy:
        """A port object of another kind: the receive path goes through its methods."""

        def __init__(self, port):
            self.port, self.reads, self.fail = port, 0, False

        def write(self, data):
            return self.port.write(data)

        def read(self, n):
            self.reads += 1
            if self.fail:
                raise OSError(5, "Input/output error")
            return self.port.read(n)

        @property
        def in_waiting(self):
            return self.port.in_waiting

        def close(self):
            self.port.close()

    proxy = master.handle = Proxy(master.handle)
    peer.before = [event(1, 0x1800)]
    assert master.read(1, 16) == b"Acme" and proxy.reads >= 1
    peer.silent = True
    master.handle.port.timeout = 0.05
    with pytest.raises(TimeoutError):
        master.read(1, 16)
    proxy.fail = True
    with pytest.raises(OSError, match="Input/output error"):
        master.read(1, 16)
    master.handle = proxy.port
