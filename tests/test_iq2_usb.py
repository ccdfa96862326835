"""IQ2 masters on a USB serial line: the base driver with its vendor filter,
and the master's telegram attempts against the peer on a pseudo-terminal."""
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from iq2_support import P, Mode, frontend  # noqa: F401  (fixture)
from out_of_range import SPANS, ids
from peers.iq2 import Iq2PtyPeer, telegram

D = B.IoddBaseDriver
QUIET = {"timeout": 0.2, "eventCheckPeriod": 0}  # short reads, no event timer polling the peer


def until(cond):
    """Waits for what the peer's thread does, however loaded the machine."""
    deadline = time.monotonic() + 5
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert cond()


@pytest.fixture
def peer():
    p = Iq2PtyPeer()
    yield p
    p.close()


@pytest.fixture
def base(frontend, peer):
    B._setSerialPorts(lambda: [peer.port_entry()])
    drv = P.Iq2UsbSerialBaseDriver()
    yield drv
    drv.close()
    B._setSerialPorts(None)


@pytest.fixture
def master(base, peer):
    m = base.getMaster(peer.path, QUIET, connect=True)
    peer.requests.clear()
    yield m
    if m.connected():
        m.disconnect()


@pytest.mark.parametrize("vid,found", [(0x1FC9, True), (0x2843, False), (0x2630, False), (None, False)])
def test_vendor_filter(base, peer, vid, found):
    B._setSerialPorts([peer.port_entry(vid=vid)])
    assert [b.address for b in base.discover()] == ([peer.path] if found else [])


def test_base_driver(base, frontend):
    assert base.getDriverInfo() == {"name": "IQ2-USB", "version": "1.7.1", "build": "0001", "date": "2025/05/05"}
    with pytest.raises(T.DriverException, match="IQ2-USB already active."):
        P.Iq2UsbSerialBaseDriver()
    with pytest.raises(T.NotSupportedError):
        base.discoveryBlink("x")
    assert P.Iq2UsbSerialMasterDriver._errors[0x170E] == "ISDU is unavaliable"
    assert len(P.Iq2UsbSerialMasterDriver._errors) == 34
    assert (P.Iq2UsbSerialMasterDriver.getDefaultEventCheckPeriod(),
            P.Iq2UsbSerialMasterDriver.getMinEventCheckPeriod()) == (0.25, 0.15)


def test_probe_and_connect(base, peer):
    m = base.getMaster(peer.path, QUIET)
    assert not m.connected() and D.commonDrivers.getMasterDriver(peer.path) is m
    assert [c for c, _ in peer.requests] == [18, 18]
    assert m._masterInfo["Stack Version"] == "1.2"
    m.connect(QUIET)
    try:
        assert m.connected() and m.numPorts == 1
        assert m._readParam(16, None) == b"\x01\x02"
        assert not m.hasConnectionError() and not m.getLostDeviceInfo(0)
    finally:
        m.disconnect()


def test_silent_master(master, peer, frontend):
    peer.faults += [("silence",)] * 3
    stat = master._getStat(-1)
    before = stat.receiveDuration.count
    frontend._logger.lines.clear()
    with pytest.raises(T.DriverException, match="Invalid message size"):
        master._readParam(16, stat)
    assert [c for c, _ in peer.requests] == [18, 18, 18]
    sends = [t for t in frontend._logger.texts("debugSendRecv") if "send" in t]
    assert sends == ["IQ2-USB %s: send %r" % (peer.path, telegram(0x40, 18, b"\x10"))] * 3
    assert not master.hasConnectionError() and stat.receiveDuration.count == before


def test_second_attempt_and_stale_retry_reply(master, peer):
    stat = master._getStat(-1)
    # the first attempt's reply comes after its read time-out (or within it on a slow machine)
    peer.faults.append(("late", 0.3))
    assert master._readParam(16, stat) == b"\x01\x02"
    attempts = 1 + stat.receiveRepeats.hist[-1]
    if attempts == 2:
        # the peer reads the second attempt once it has sent the late reply, and answers it
        until(lambda: len(peer.requests) >= 2 and master.handle.in_waiting > 0)
    assert len(peer.requests) == attempts
    assert master._readParam(5, None) == b"IQ2-0042"  # not the second attempt's reply waiting on the line


@pytest.mark.parametrize("value, error", SPANS, ids=ids(SPANS))
def test_time_outs_no_clock_counts_are_refused_before_anything_is_sent(master, peer, value, error):
    master._timeout = value
    with pytest.raises(error):
        master._readParam(16, None)
    master._timeout = 0.2
    with pytest.raises(error):
        master._iq2sendRcvNoLock(telegram(0x40, 18, b"\x10"), None, value)
    assert peer.requests == []


def test_body_missing_times_out(master, peer):
    master._recvRetries = 1
    peer.faults.append(("truncate", 1))
    with pytest.raises(B.SerialTimeoutException, match="^timed out$"):
        master._readParam(16, None)


def test_write_error_sets_the_flag(master, peer):
    line = master.handle
    master.handle.close()
    with pytest.raises(B.SerialException):
        master._readParam(16, None)
    assert master.hasConnectionError()
    line.open()
    assert master._readParam(16, None) == b"\x01\x02"
    assert not master.hasConnectionError()


def test_events_and_device_driver(master, peer, frontend):
    peer.events.append(bytes.fromhex("00180008"))  # a lost device, reported by the master
    port, event, _ = master.readEvent()
    assert (port, event[0]) == (0, 0x1800)
    dev = P.Iq2UsbSerial(master, 0, frontend)
    with pytest.raises(T.NotSupportedError):
        dev.setWriteProcessDataValid(True)
    assert (P.Iq2UsbSerial.getBaseDriverType(), P.Iq2UsbSerial.getMasterDriverType()) == \
        (P.Iq2UsbSerialBaseDriver, P.Iq2UsbSerialMasterDriver)
