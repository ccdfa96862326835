"""The TMG network master driver against the peer: the telegrams of check
connect, full connect and reconnect, disconnect, rediscovery, rendering,
data storage, events, the command set; the device driver TmgIp; and the
opening of masters by getMaster."""
import json
import threading
import time

import pytest

import velkor.base.Toolkin as T
from in_child import run_child
from tmg_ip_setup import (A1, A2, QUICK, D, P, PM, base, event, frontend, master, peer, peers, registry,  # noqa: F401
                          tg)

CONNECT = b"\x1a\x00\x02\x99\x00\xff" + b"RU-Zave-Rizave-Rovi" + b"\x00"
DISCONNECT = b"\x05\x00\x02\x9a\x00"
INFO = b"\x05\x00\x02\x67\x00"


def codes(peer):
    return [r[3] for r in peer.requests]


def test_check_connect_on_construction(base, peer, registry):
    m = P.TmgIpMasterDriver(base, A1, QUICK)
    assert peer.requests == [CONNECT, INFO, DISCONNECT]
    assert registry.checkMasterDriver(A1) and not registry.checkActiveMasterDriver(A1)
    assert not m.connected() and m.numPorts == 0
    assert m.webVersion == 2.0 and m.commands.getNames() == ("discoveryBlink", "factoryReset", "setRTC")


def test_full_connect_and_reconnect(base, peer, registry):
    m = P.TmgIpMasterDriver(base, A1, QUICK, connect=True)
    # connect, information, port count (all process data), then the port modes; no disconnect
    assert codes(peer)[:3] == [0x99, 0x67, 0x0A] and 0x10 in codes(peer) and 0x9A not in codes(peer)
    assert m.connected() and m.numPorts == 4 and registry.checkActiveMasterDriver(A1)
    m.disconnect()
    assert peer.requests[-1] == DISCONNECT and not registry.checkActiveMasterDriver(A1)
    peer.requests.clear()
    m.connect(QUICK)
    assert codes(peer) == [0x99, 0x67]  # the port count is known
    with pytest.raises(T.DriverException, match=r"^Master 127\.0\.0\.2 already connected\.$"):
        m.connect()


@pytest.mark.parametrize("status, error", [(1, "Failed to connect"), (None, "Failed to connect")])
def test_refused_connection(base, peer, registry, status, error):
    peer.connectStatus = status
    with pytest.raises(T.DriverException, match="^%s$" % error):
        P.TmgIpMasterDriver(base, A1, QUICK)
    assert not registry.checkMasterDriver(A1)


@pytest.mark.parametrize("address", [2130706434, 1.5, b"127.0.0.2"])
def test_an_address_that_is_not_text_is_refused_before_any_telegram(base, peer, registry, address):
    with pytest.raises(TypeError, match="^address must be str, not %s$" % type(address).__name__):
        P.TmgIpMasterDriver(base, address, QUICK)
    assert peer.requests == [] and not registry.checkMasterDriver(address)


def test_a_registered_address_is_refused_before_any_telegram(base, peer, registry):
    P.TmgIpMasterDriver(base, A1, QUICK)
    peer.requests.clear()
    for connect in (False, True):
        with pytest.raises(T.DriverException, match='^TMG-IP master already active for "127.0.0.2"$'):
            P.TmgIpMasterDriver(base, A1, QUICK, connect=connect)
    assert peer.requests == []


def test_disconnect_cases(master, peer):
    peer.silent = True
    master.disconnect()  # no answer: disconnected all the same
    assert not master.connected()
    assert master.disconnect(removeDriverOrigin=True) is None
    with pytest.raises(T.DriverException, match=r"^Master 127\.0\.0\.2 already disconnected\.$"):
        master.disconnect()
    peer.silent = False


STREAM_BESIDE_DISCONNECT = """
import threading, time
import velkor.base.Toolkin as T
from tmg_ip_setup import A1, QUICK, new_base
from tmg_usb_setup import FrontEnd
from peers.tmg_udp import TmgUdpPeer
T.CommonDriverManager.iodd = FrontEnd()
peer = TmgUdpPeer(A1)
base = new_base()
master = base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
deadline = time.monotonic() + 10
foreign = []
def loop(*steps):
    while time.monotonic() < deadline and not foreign:
        for step in steps:
            try:
                step()
            except T.LinquoException:
                pass
            except Exception as e:
                foreign.append(repr(e))
threads = [threading.Thread(target=loop, args=(lambda: master.streamProcessDataStart(1, None, 50, False),
                                               lambda: time.sleep(0.002), master.streamProcessDataStop)),
           threading.Thread(target=loop, args=(lambda: master.disconnect(None, True), master.connect))]
for t in threads:
    t.start()
for t in threads:
    t.join()
if master.isStreamingActive():
    master.streamProcessDataStop()
if master.connected():
    master.disconnect(force=True)
base.close()
peer.close()
print(foreign)
"""


def test_stream_start_and_stop_beside_disconnect_and_connect():
    # A start that lands between the disconnect's stream stop and the removal
    # of the master's stream queue must not leave a stream without its queue:
    # the callers meet only the family's errors ("not started" and the like).
    assert run_child(STREAM_BESIDE_DISCONNECT, timeout=60) == "[]\n"


def test_rediscovery(base, peer, registry):
    m = P.TmgIpMasterDriver(base, A1, {"connectRetries": 0})
    assert m.getPortmastBridge().address == A1
    peer.silent = True
    with pytest.raises(T.DriverException) as e:
        m.getPortmastBridge()
    assert e.value.message == ("Failed to get master for 127.0.0.2. Please increase connectRetries parameter "
                               "(actual: 1)")
    peer.silent = False


def test_rendering(base, master):
    text = repr(master)
    assert json.loads(text)["PortmastDriver"]["portInfo"] == ["INACTIVE"] * 4
    with master._threadLock:
        master._masterInfo = None
        assert json.loads(repr(master))["PortmastDriver"]["masterInfo"] == "undefined"
    base.close()
    assert repr(master) == json.dumps({"PortmastDriver": "invalid"}, indent=4)


CONTENT = (0x123, 0x456789, 0x11223344, [(0x40, 0), (0x41, 1)], {0x40: {0: b"\xaa\xbb"}, 0x41: {1: bytes(range(20))}},
           None)


def test_data_storage_round_trip_under_the_exchange_lock(master, peer, monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda s: None)
    master.setDataStorage(1, *CONTENT)
    image = master._genDataStorageData(*CONTENT)
    assert peer.ports[1].dsImage == image
    k = (len(image) + peer.chunkSize - 1) // peer.chunkSize
    assert codes(peer) == [0x18] + [0x17] * k
    peer.chunkOrder = list(reversed(range(k)))
    peer.delay = 0.02
    seen = []
    t = threading.Thread(target=lambda: seen.append(master.getDataStorage(1)))
    t.start()
    # time.sleep is replaced above: wait on an event while the transfer runs
    # (each chunk's answer comes 20 ms late).
    threading.Event().wait(0.05)
    held = master.baseDrv._threadLock.locked() and master.baseDrv._eventCheckDisabled == 1
    t.join(5)
    assert held and seen == [CONTENT[:5] + (None,)]
    assert master.baseDrv._eventCheckDisabled == 0 and not master.baseDrv._threadLock.locked()


def test_data_storage_failure_releases_everything(master, peer, peers):
    peer.silent = True
    with pytest.raises(TimeoutError):
        master.getDataStorage(1)
    assert master.baseDrv._eventCheckDisabled == 0
    other = peers(A2)
    assert master.baseDrv.getMasterInfo(A2, None)["Address"] == A2  # another master right after
    peer.silent = False


def unasked_stream_answer(master, peer):
    peer.write(tg(0x1E, 1, b"\x00"))
    time.sleep(0.05)  # waits on the socket when the upload begins (or comes during its wait: the same)


def stream_answer_before_the_chunks(master, peer):
    peer.strays = [(tg(0x1E, 1, b"\x00"), None)]


def late_stop_confirmation(master, peer):
    # A stream nobody started is stopped after a read; the master confirms
    # the stop only after the driver gave up waiting, once the next request
    # has come.
    def stop(port, payload):
        peer.strays.append((tg(0x1E, port, b"\x00"), None))
        return []

    peer._c1e = stop
    peer.strays = [(tg(0x20, 2, b"\x11\x22\x08"), None)]
    assert master.read(1, 16) == b"Acme"
    assert peer.sent(0x1E) == [b"\x05\x00\x02\x1e\x02"] and peer.strays


@pytest.mark.parametrize("stray", [unasked_stream_answer, stream_answer_before_the_chunks, late_stop_confirmation])
def test_a_stream_answer_of_a_master_without_a_stream_never_answers_an_upload(master, peer, stray):
    peer.ports[1].dsImage = master._genDataStorageData(*CONTENT)
    stray(master, peer)
    assert master.getDataStorage(1) == CONTENT[:5] + (None,)
    assert master.read(1, 16) == b"Acme"
    assert A1 not in master.baseDrv._readBuffer


@pytest.mark.parametrize("first, error", [
    (lambda chunk: chunk[:6], "^Wrong data length: 6/"),
    (lambda chunk: tg(0x02, 1, b"\x80\x11"), "^Failed to read data storage chunk: 02 01 80 11$"),
], ids=["truncated", "error answer"])
def test_a_failed_upload_leaves_no_answer_for_the_next_read(master, peer, first, error):
    peer.ports[1].dsImage = master._genDataStorageData(*CONTENT)
    chunks, read, late = peer._c16, peer._c02, []

    def upload(port, payload):
        answers = chunks(port, payload)
        late.extend(answers[1:])
        return [first(answers[0])]

    def late_chunks_then_read(port, payload):
        peer.strays = [(a, None) for a in late]  # the other chunks come late, once the next request has come
        return read(port, payload)

    peer._c16, peer._c02 = upload, late_chunks_then_read
    with pytest.raises(T.DriverException, match=error):
        master.getDataStorage(1)
    del peer._c16
    assert len(late) > 1
    assert master.read(1, 16) == b"Acme"
    assert master.getDataStorage(1) == CONTENT[:5] + (None,)


def test_events_with_dio_pseudo_ports(master, peer):
    master.baseDrv._eventCheckDisabled = 1
    for p, code in ((5, 0x1801), (4, 0x1802), (3, 0x1803)):
        peer.write(event(p, code))
        peer.write(tg(0x09, 0, b"\x00"))  # ends the wait of the receive below
        master._recvTMG(None)
    assert master.getStatusEventAvailable() == [False, False, False, True]
    got = [master.readEvent(timeout=2.0) for _ in range(4)]
    assert [(p, e[0] if e else None, d) for p, e, d in got] == [(1, 0x1801, True), (0, 0x1802, True),
                                                                (3, 0x1803, False), (None, None, False)]


def test_event_poll_after_a_quiet_second(master, peer):
    base = master.baseDrv
    base._lastEventCheckTime = time.time() - 0.5
    assert master.readEvent() == (None, None, False) and peer.requests == []
    base._lastEventCheckTime = time.time() - 1.0
    peer.strays = [(event(2, 0x1804), None)]
    port, ev, dio = master.readEvent()
    assert peer.requests == [INFO] and (port, ev[0]) == (2, 0x1804)
    assert time.time() - base.lastConnTime[A1] < 5


def test_event_timer_collects_pushed_events(base, peer):
    m = base.getMaster(A1, options={"TMG-IP": dict(QUICK, eventCheckPeriod=0.2)}, connect=True)
    peer.write(event(1, 0x1800))
    peer.write(event(6, 0x1801))  # pin 2 of port 2
    deadline = time.time() + 5
    while time.time() < deadline and not m.getEventCollection(2):
        time.sleep(0.1)
    assert [(x[0][0], x[1]) for x in m.getEventCollection(1)] == [(0x1800, False)]
    assert [(x[0][0], x[1]) for x in m.getEventCollection(2)] == [(0x1801, True)]


def test_event_check_counter(master):
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master.baseDrv._eventCheckDisabled == 1
    master.enableEventChecking()
    master.enableEventChecking()
    assert master.baseDrv._eventCheckDisabled == -1


def test_factory_reset(master, peer):
    master._masterInfo = dict(master._masterInfo, **{"MAC Address": "02:11:22:33:44:55"})
    for wrong in ("Plonk", "plonk ", ""):
        with pytest.raises(T.DriverException, match="^Invalid factory reset password$"):
            master.commands.factoryReset(wrong)
    assert peer.requests == []
    master.commands.factoryReset("plonk")
    assert peer.requests == [b"\x32\x00\x02\x9d\x00\x10RU-Zave-Rizave-Rovi-Device-Discovery\x00"
                             b"\x02\x11\x22\x33\x44\x55\x00"]


def test_factory_reset_password_option_and_mac_check(base, peer):
    m = base.getMaster(A1, options={"TMG-IP": dict(QUICK, factoryResetPassword="s3cret")}, connect=True)
    m._masterInfo["MAC Address"] = "02:11:22:33:44"
    peer.requests.clear()
    with pytest.raises(T.DriverException, match="^Invalid factory reset password$"):
        m.commands.factoryReset("plonk")
    with pytest.raises(T.DriverException, match="^Invalid MAC address: 02:11:22:33:44$"):
        m.commands.factoryReset("s3cret")
    assert peer.requests == []


@pytest.mark.parametrize("web, value", [(2.0, b"\x65\xf2\xe6\xc0"), (1.5, b"\xc0\xe6\xf2\x65")])
def test_set_rtc(master, peer, monkeypatch, web, value):
    monkeypatch.setattr(time, "time", lambda: 1710417600.0)
    monkeypatch.setattr(time, "localtime", time.gmtime)  # local time is UTC here
    master.webVersion = web
    master.commands.setRTC()
    assert peer.requests == [b"\x09\x00\x02\xb5\x00" + value]


# ---- the device driver

class Iodd:
    def __init__(self):
        self._logger = None


def test_device_driver(master, peer, registry):
    dev = P.TmgIp(master, 1, Iodd())
    stat = dev.stat
    assert dev.connect() is True and dev.connected()
    assert registry.getPortDriver(A1, 1) is dev and stat.drvConnectDuration.count == 1
    assert dev.read(16) == b"Acme"
    assert dev.write(100, 0, b"\x01\x02") == 0 and peer.ports[1].params[(100, 0)] == b"\x01\x02"
    with pytest.raises(T.DriverException, match="has already active port"):
        dev.connect()
    dev.disconnect()
    with pytest.raises(T.NotConnectedException):
        dev.read(16)
    with pytest.raises(T.DriverException, match=r"^Cannot access port for inactive 127\.0\.0\.2\.$"):
        dev.disconnect()
    peer.requests.clear()
    dev.setWriteProcessDataValid(False)
    assert peer.requests == [b"\x07\x00\x02\x01\x01\x00\x07"]


def test_device_on_a_master_that_is_not_connected(base, peer):
    m = P.TmgIpMasterDriver(base, A1, QUICK)
    with pytest.raises(T.MasterNotConnectedException):
        P.TmgIp(m, 1, None)


def test_device_timeout_keeps_the_other_options(master):
    base = master.baseDrv
    interfaces = base._addresses
    dev = P.TmgIp(master, 1, None)
    dev._updateTimeout(0.1)
    assert base._udpTimeout == 0.2
    dev._updateTimeout(0.35)
    assert base._udpTimeout == 0.35 and base._udp.gettimeout() == 0.35
    assert base._addresses == interfaces  # the test interfaces stay: no broadcast on the host's


# ---- getMaster

def test_get_master_by_bridge(base, peer):
    bridge = base.discover(A1)
    peer.requests.clear()
    m = base.getMaster(bridge, options={"TMG-IP": QUICK})
    assert type(m) is P.TmgIpMasterDriver and codes(peer) == [0x99, 0x67, 0x9A]


def test_get_master_basic_driver_option_skips_the_vendor_test(base, peer):
    peer.vid = 888
    m = base.getMaster(A1, options={"TMG-IP": dict(QUICK, useBasicDriver=True)})
    assert type(m) is P.TmgIpMasterDriver and codes(peer) == [0x99, 0x67, 0x9A]


def test_get_master_without_an_answer(base):
    with pytest.raises(T.CouldNotOpenMasterException, match=r"^timed out \(127\.0\.0\.66\)$"):
        base.getMaster("127.0.0.66")
