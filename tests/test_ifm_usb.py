"""The ifm USB masters: the base driver's discovery by USB IDs, the framed
exchange on a pseudo-terminal (format, late replies, bad headers, silent
masters) and the master and device drivers against the ifm model."""
import json
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from ifm_support import frontend  # noqa: F401
from peers.ifm import IfmUsbPeer
from usb_timeouts import GENEROUS, SHORT, short_timeout

FAST = {"timeout": GENEROUS, "activatePorts": "off", "eventCheckPeriod": 0}


@pytest.fixture
def usb(frontend):
    peer = IfmUsbPeer()
    B._setSerialPorts(lambda: [peer.port_entry()])
    base = P.IfmUsbSerialBaseDriver()
    yield base, peer
    for m in list(P.IoddBaseDriver.commonDrivers._masters.values()):
        if m.connected():
            m.disconnect(force=True)
    base.close()
    B._setSerialPorts(None)
    peer.close()


def test_base_driver(usb):
    base, peer = usb
    assert base.getDriverInfo() == {"name": "ifm-USB", "version": "1.6.13", "build": "0004", "date": "2024/11/21"}
    with pytest.raises(T.DriverException, match="^ifm-USB already active.$"):
        P.IfmUsbSerialBaseDriver()
    with pytest.raises(T.NotSupportedError):
        base.discoveryBlink(peer.path)
    bridge = base.discover(peer.path, FAST)
    assert bridge.address == peer.path
    B._setSerialPorts(lambda: [peer.port_entry(pid=0x1061)])
    assert base.discover(None, FAST) == []


def test_connect_read_and_frames(usb):
    base, peer = usb
    m = base.getMaster(peer.path, FAST, True)
    assert m.connected() and m.numPorts == 4
    assert m._masterInfo["Product Code"] == "AL1350"
    assert m.read(1, 16) == b"ifm"
    frame = peer.frames[-1]
    body = frame[12:]
    assert frame[:12] == b"\x01\x01" + b"%X" % (len(body) ^ (1 << 36))
    assert json.loads(body)["adr"] == "/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic"
    dev = P.IfmUsbSerial(m, 1, None)
    with pytest.raises(T.NotSupportedError):
        dev.setWriteProcessDataValid(True)
    for op, args in [("_subscribeIolEvents", (0, None, None)), ("_subscribeTimer", (1, None, [], None)),
                     ("_setSmobAddr", ("1.2.3.4", None))]:
        with pytest.raises(T.NotSupportedError):
            getattr(m, op)(*args)
    with pytest.raises(T.LinquoException, match="not implemented"):
        m.streamProcessDataStartCmd(0, 100, False)
    assert m.streamProcessDataStartCmd(0, 100)[0] == -1
    assert m.getLostDeviceInfo(0) is False
    assert m.getStatusEventAvailable() == [False] * 4


def test_late_reply_does_not_answer_the_next_request(usb):
    base, peer = usb
    m = base.getMaster(peer.path, FAST, True)
    peer.lateUsbReply = 2.0              # well after the read gave up (3 x SHORT), unless the machine is slow
    try:
        with short_timeout(m):
            assert m._getTlgValue("/deviceinfo/vendor/getdata", None) == "ifm electronic gmbh"
    except TimeoutError as e:
        assert "timed out" in str(e)
        until = time.monotonic() + 10
        while not m.handle.in_waiting and time.monotonic() < until:
            time.sleep(0.01)
        assert m.handle.in_waiting            # the stale reply waits on the line now
    peer.lateUsbReply = 0
    assert m._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000174210147"


def test_bad_header_and_silence(usb):
    base, peer = usb
    m = base.getMaster(peer.path, FAST, True)
    peer.rawReply = b'{"code": 200}' + b" " * 20
    with pytest.raises(T.DriverException, match=r"^Invalid header received: 7b\.22\.63\.6f"):
        m._getTlg("/x", None)
    peer.rawReply = None
    peer.silent = True
    start = time.monotonic()
    with short_timeout(m), pytest.raises(B.SerialTimeoutException, match="^timed out$"):
        m._getTlg("/x", None)
    assert time.monotonic() - start < 3 * GENEROUS   # the short time-out, not the line's own


def test_silent_port_cannot_be_opened(usb):
    base, peer = usb
    peer.silent = True
    with pytest.raises(T.CouldNotOpenMasterException, match="timed out"):
        base.getMaster(peer.path, dict(FAST, timeout=SHORT))
    assert not P.IoddBaseDriver.commonDrivers.checkMasterDriver(peer.path)


def test_credentials_are_not_traced(usb, frontend):
    base, peer = usb
    m = base.getMaster(peer.path, FAST, True)
    m._getTlg("/deviceinfo/vendor/getdata", None, auth=("admin", "secret"))
    assert json.loads(peer.frames[-1][12:])["auth"]["passwd"] == "c2VjcmV0"
    trace = [t for lv, t in frontend._logger.lines if lv == "debugSendRecv" and "send" in t][-1]
    assert trace.endswith(',"auth":"***"}') and "c2VjcmV0" not in trace
