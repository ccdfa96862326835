"""IQ2 masters on the network: the base driver, discovery on loopback, the
TCP master against the peer on 127.0.0.x:10001 with its misbehaviours, and
the device driver."""
import json
import random
import socket
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from iq2_support import P, Mode, frontend  # noqa: F401  (fixture)
from peers.iq2 import Iq2DiscoveryPeer, Iq2TcpPeer, discovery_reply
from disconnect_support import disconnect_scenario, open_fds
from reconnect_support import readers_beside_reconnects
from stream_cycles import stop_beside_a_held_tick, timed_stream_cycles
from peers.scaffold import made

D = B.IoddBaseDriver
# The IQ2 ports are fixed (TCP 10001, UDP 30718), so each test run takes a loopback
# net of its own: a second run on this machine never holds or answers these addresses.
NET = "127.%d.%d." % (random.SystemRandom().randrange(1, 255), random.SystemRandom().randrange(256))
LOOP = {"interfaces": [{"addr": NET + "9", "netmask": "/32"}]}
QUIET = {"IQ2-IP": {"tcpTimeout": 0.5, "eventCheckPeriod": 0}}  # no event timer polling the peer


@pytest.fixture
def base(frontend):
    drv = P.Iq2IpBaseDriver(None, dict(LOOP))
    yield drv
    drv.close()


@pytest.fixture
def peer():
    yield from made(lambda ip=NET + "61": Iq2TcpPeer(ip))


@pytest.fixture
def master(base, peer):
    """A connected master (port in OPERATE, so activation sends nothing)."""
    p = peer()
    m = base.getMaster(p.address, QUIET, connect=True)
    p.requests.clear()
    yield m, p
    if m.connected():
        m.disconnect()


def test_base_driver(base, frontend):
    assert base.getDriverInfo() == {"name": "IQ2-IP", "version": "1.7.1", "build": "0001", "date": "2025/05/05"}
    assert (P.Iq2IpBaseDriver.driverName(), P.Iq2IpBaseDriver.getMasterDriverType()) == \
        ("IQ2-IP", P.Iq2IpMasterDriver)
    assert base._httpTimeout == 2.0 and base._discoverRetries == 3 and base._udpport == 30718
    with pytest.raises(T.DriverException, match="IQ2-IP already active."):
        P.Iq2IpBaseDriver(None, None)
    assert base.isValid()
    base.refreshOptions({"timeout": 7.5, **LOOP})
    assert base._httpTimeout == 7.5
    with pytest.raises(T.NotSupportedError):
        base.discoveryBlink(NET + "61")
    with pytest.raises(T.CouldNotOpenMasterException):
        base.getMaster("no-such-host.invalid")


def quick(base):
    # replies go back to the sending port; on 30718, shared with SO_REUSEPORT, another
    # run's driver on this machine could take them
    base.initUdp(0)
    base._discoverRetries = 1
    # One attempt, which waits for the peer's thread as long as a loaded
    # machine needs (it ends at once where the one master asked for answers).
    base._udpTimeout = 2.0
    base.setUdpTimeout()


@pytest.mark.parametrize("sizes,found", [([29], []), ([30], ["02:11:22:33:44:55"]),
                                         ([200, 30], ["02:11:22:33:44:55"])])
def test_discovery_by_address(base, sizes, found):
    replies = [discovery_reply(bytes.fromhex("021122334455"), n) for n in sizes]
    responder = Iq2DiscoveryPeer(NET + "62", replies)
    try:
        quick(base)
        got = base.discover([NET + "62"])
        got = got if isinstance(got, list) else [got]
    finally:
        responder.close()
    assert responder.requests[0][0] == b"\x00\x01\x00\xf6"
    assert [b.mac for b in got] == found
    for b in got:
        assert (b.address, b.vendorId, b.deviceId, b.vendor, b.productName, b.serial) == \
            (NET + "62", 576, 0, "IQ2", "iqInterface", "unknown")


def test_discovery_broadcast_on_loopback(base):
    responder = Iq2DiscoveryPeer(NET + "9", [discovery_reply(bytes.fromhex("0aff001020c3"))])
    try:
        quick(base)
        got = base.discover()
    finally:
        responder.close()
    assert [(b.address, b.mac) for b in got] == [(NET + "9", "0a:ff:00:10:20:c3")]


def test_discovery_hooks(base):
    reply = discovery_reply(bytes.fromhex("021122334455"))
    assert base._processDiscoverRet(reply[:29], "a") == (reply[:29], False)
    assert base._processDiscoverData(reply, "a", {"x": 1}) == \
        ("02:11:22:33:44:55", None, 576, 0, None, "IQ2", "iqInterface", None, None)
    assert base._processDiscoverData(5, "a") is None


def test_probe_uses_one_connection_and_no_timer(base, peer, frontend):
    p = peer()
    m = base.getMaster(p.address)
    assert p.connections == 1 and [c for c, _ in p.requests] == [18, 18]
    assert not m.connected() and m.sock is None
    assert D.commonDrivers.getMasterDriver(p.address) is m
    assert m._masterInfo["Serial Number"] == "IQ2-0042" and m.numPorts == 0
    assert not [t for t in threading.enumerate() if t.name.startswith("EventTimer")]
    with pytest.raises(T.DriverException, match=f'IQ2-IP master already active for "{NET}61"'):
        base.getMaster(p.address)
    assert p.connections == 1


def test_connect_activates_auto(base, peer):
    p = peer()
    p.state = 0
    m = base.getMaster(p.address, QUIET, connect=True)
    try:
        cmds = [c for c, _ in p.requests]
        assert cmds[:3] == [18, 18, 34]  # master information, then the port mode
        assert (33, b"\x05") in p.requests and m._portModes == [Mode.OPERATE]
        p.requests.clear()
        m._portsActivated = [True]
        m._activatePorts()
        assert p.requests == []  # a port flagged active is left alone
    finally:
        m.disconnect()


def test_connect_refused_registers_nothing(base):
    with pytest.raises(ConnectionRefusedError):
        base.getMaster(NET + "63")
    assert not D.commonDrivers.checkMasterDriver(NET + "63")


def test_set_port_config_over_tcp(master):
    m, p = master
    p.state, p.modePolls, p.operateState = 0, 1, 3
    m.setPortConfig(0, Mode.OPERATE, lastPort=False)
    cmds = p.requests
    assert cmds[0] == (33, b"\x05") and [c for c, _ in cmds[1:3]] == [34, 34]
    assert [d[0] for c, d in cmds[3:]] == [24, 25, 26, 27, 60, 61, 62]


def test_isdu_with_od_held_and_events(master):
    m, p = master
    p.odPolls = 4
    p.isdu[(24, 0)] = b"tag"
    assert m.read(0, 24) == b"tag"
    assert [c for c, _ in p.requests] == [38, 34, 34, 34, 34, 34, 39]
    p.events.append(bytes.fromhex("00ff275a"))
    port, event, _ = m.readEvent()
    assert port == 0 and event[0] == 0xFF27 and event[3] == B.Portdev.EventSource.MASTER
    assert m.readEvent() == (None, None, False)


def frames(m):
    return m._readParam(16, None)


@pytest.mark.parametrize("fault,result", [
    (("split", 3, 0.05), b"\x01\x02"),
    (("delay", 0.2), b"\x01\x02"),
    (("badsum",), "IQI telegram response checksum error"),
    (("raw", b"\x01\x00"), "Invalid message size"),
    (("error", 0x1501), "IQI communication error code 0x1501"),
])
def test_reply_shapes(master, fault, result):
    m, p = master
    p.faults.append(fault)
    if isinstance(result, bytes):
        assert frames(m) == result
    else:
        with pytest.raises(T.DriverException, match=result):
            frames(m)
    assert frames(m) == b"\x01\x02"


def test_length_byte_zero_asks_for_a_new_length(master):
    m, p = master
    m.refreshOptions({"receiveRetries": 1})
    p.faults.append(("raw", b"\x00"))
    with pytest.raises(T.DriverException, match="Invalid message size"):
        frames(m)
    assert frames(m) == b"\x01\x02"


def debug(frontend):
    return frontend._logger.texts("debug")


def test_silence_and_truncation_time_out_with_the_flag(master, frontend):
    m, p = master
    stat = m._getStat(0)
    before = stat.receiveDuration.count
    for fault in (("silence",), ("truncate", 3)):
        p.faults.append(fault)
        with pytest.raises(TimeoutError, match="timed out"):
            m._readParam(16, stat)
        assert m.hasConnectionError()
    assert debug(frontend).count(f"IQ2-IP {NET}61: connection error") == 1
    assert m._readParam(16, stat) == b"\x01\x02"
    assert not m.hasConnectionError() and f"IQ2-IP {NET}61: connection back again" in debug(frontend)
    assert stat.receiveDuration.count == before + 1  # failed exchanges count nothing
    assert frontend._logger.texts("debugSendRecv")[-1] == f"IQ2-IP {NET}61: recv b'\\x04X\\x92\\x01\\x02'"


def test_late_reply_never_answers_the_next_request(master):
    """The reply 0.7 s late comes after the read gave up, or in time on a
    slow machine: either way each read gives its own value."""
    m, p = master
    five = m._readParam(5, None)
    assert five != b"\x01\x02"
    p.faults.append(("late", 0.7))
    try:
        assert m._readParam(5, None) == five
    except TimeoutError:
        pass
    time.sleep(0.4)
    assert m._readParam(16, None) == b"\x01\x02"


def test_an_answer_just_after_the_time_out_never_answers_the_next_request(master):
    m, p = master
    m.tcpTimeout = 0.3
    p.parameters[0x11] = b"\x03\x04"
    failed = threading.Event()
    p.faults.append(("after", failed, 0.02))     # 20 ms after the exchange gave up
    with pytest.raises(TimeoutError, match="timed out"):
        m._readParam(0x10, None)
    failed.set()
    assert m._readParam(0x11, None) == b"\x03\x04"
    assert m._readParam(0x10, None) == b"\x01\x02"


def test_peer_closing_is_a_connection_error_and_reconnects(master, frontend):
    m, p = master
    p.faults.append(("close", 2))
    with pytest.raises(TimeoutError, match="timed out"):
        frames(m)
    assert m.hasConnectionError() and f"IQ2-IP {NET}61: connection error" in debug(frontend)
    assert frames(m) == b"\x01\x02"
    assert p.connections == 2 and not m.hasConnectionError()


def test_the_first_read_after_the_master_is_back_succeeds(master, peer):
    m, p = master
    p.close()                                   # the master goes away ...
    for _ in range(3):
        with pytest.raises(ConnectionRefusedError):
            frames(m)
    back = peer(p.address)                      # ... and comes back
    assert frames(m) == b"\x01\x02"
    assert back.connections == 1


def test_no_lock_read_supersedes_a_waiting_sequence(master):
    m, p = master
    p.odPolls = 10 ** 6
    p.isdu[(16, 0)] = b"first"
    p.isdu[(18, 0)] = b"second"
    outcome = []

    def first():
        try:
            outcome.append(m.read(0, 16))
        except T.DriverException as e:
            outcome.append(str(e))
    t = threading.Thread(target=first)
    t.start()
    while (38, b"\x00\x10\x00") not in p.requests:
        time.sleep(0.01)
    p.odPolls = 1
    with m._threadLock:
        assert m.read(0, 18, noLock=True) == b"second"
    t.join(5)
    assert outcome == ["ISDU request superseded"]


@pytest.mark.parametrize("race", [False, True], ids=["then-reads", "racing-a-read"])
def test_a_disconnected_master_stays_disconnected(base, peer, race):
    p = peer()
    p.isdu[(16, 0)] = b"value"
    fds = open_fds()
    # no read here waits for a time-out: its connects get one that a loaded
    # machine's peer keeps to
    m = base.getMaster(p.address, {"IQ2-IP": {"tcpTimeout": 10.0, "eventCheckPeriod": 0}}, connect=True)
    disconnect_scenario(m, lambda: m.read(0, 16), fds, race)
    m.connect()
    assert m.read(0, 16) == b"value"
    m.disconnect()


def test_reconnects_wait_for_the_exchanges_beside_them(master):
    # the timed stream reads with noLock beside the readers under _threadLock
    m, p = master
    p.isdu[(16, 0)] = b"value"
    readers_beside_reconnects(m, p, lambda: m.read(0, 16), b"value")


def test_two_isdu_readers_get_their_own_data(master):
    m, p = master
    p.odPolls = 2
    for i in range(16, 20):
        p.isdu[(i, 0)] = b"value-%d" % i
    errors = []

    def reader(index):
        for _ in range(8):
            got = m.read(0, index)
            if got != b"value-%d" % index:
                errors.append((index, got))
    threads = [threading.Thread(target=reader, args=(i,)) for i in range(16, 20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []


def test_stream_read_takes_no_lock_and_keeps_its_reply(master):
    """The timed stream tick reads with noLock (its caller holds the lock it
    needs, as a reconnection holds _threadLock); beside exchanges under
    _threadLock each request still gets its own reply."""
    m, p = master
    got = []
    with m._threadLock:
        t = threading.Thread(target=lambda: got.append(m.readProcessData(0, None, True)))
        t.start()
        t.join(5)
    assert got == [b"\x12\x34"]
    p.isdu[(16, 0)] = b"value"
    errors = []

    def run(step, want):
        try:
            for _ in range(20):
                if step() != want:
                    errors.append(want)
        except Exception as e:  # noqa: B902  (a crossed reply fails its check)
            errors.append(repr(e))
    threads = [threading.Thread(target=run, args=(lambda: m.readProcessData(0, None, True), b"\x12\x34")),
               threading.Thread(target=run, args=(lambda: m.read(0, 16), b"value"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []


def test_timed_stream_stop_leaves_no_tick_waiting_and_nothing_runs_after_it(master, tmp_path):
    timed_stream_cycles(master[0], 0, tmp_path)


def test_timed_stream_stop_keeps_its_bound_beside_a_held_tick(master, tmp_path):
    stop_beside_a_held_tick(master[0], 0, tmp_path, "lock")


def test_stream_start_is_timed_software_sampling(master):
    m, _ = master
    assert m.streamProcessDataStartCmd(0, 100, True) == (-1, 100)
    assert m.streamProcessDataStartCmd(0, 5, None) == (-1, 5)
    assert m.getStreamingSpec() == (2147483647, 1, -1, 1)
    m.clearStreamBuffer()
    assert m._hasData() == (0, b"")
    m.getStreamBuffer().put(b"\x01\x02")
    assert m._hasData() == (2, b"\x01\x02") and m._hasData() == (0, b"")


def test_renderings(base, peer, frontend):
    p = peer()
    m = base.getMaster(p.address, QUIET, connect=True)
    dev = P.Iq2Ip(m, 0, frontend)
    try:
        m._masterInfo = None
        p.requests.clear()
        with m._threadLock:  # busy: what is cached, nothing sent
            master, device = json.loads(repr(m))["PortmastDriver"], json.loads(repr(dev))["Portdev"]
        assert master["masterInfo"] == "undefined" and device["deviceInfo"] == "undefined"
        assert master["portInfo"] == ["OPERATE"] and master["connected"] is True
        assert p.requests == []
        device = json.loads(repr(dev))["Portdev"]
        assert device["masterInfo"]["Stack Version"] == "1.2" and device["mode"] == "OPERATE"
        assert list(device) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    finally:
        m.disconnect()
    base.close()
    assert json.loads(repr(m)) == {"PortmastDriver": "invalid"}
    assert json.loads(repr(dev)) == {"Portdev": "invalid"}


def test_device_driver(master, frontend):
    m, p = master
    dev = P.Iq2Ip(m, 0, frontend)
    with pytest.raises(T.NotConnectedException):
        dev.read(16)
    assert p.requests == []
    assert dev.connect() is True
    assert dev.stat.drvConnectDuration.count == 1
    p.isdu[(16, 0)] = b"ACME"
    assert dev.read(16) == b"ACME"
    with pytest.raises(T.NotSupportedError):
        dev.setWriteProcessDataValid(True)
    with pytest.raises(T.DriverException, match="has already active port"):
        dev.connect()
    dev.disconnect()
    assert not dev.connected()
    m.disconnect()
    with pytest.raises(T.MasterNotConnectedException):
        P.Iq2Ip(m, 0, frontend)


def test_device_time_out_is_merged_into_the_options(master, frontend):
    m, _ = master
    B._setHostInterfaces([(socket.AF_INET, "127.0.0.2", "255.255.255.0", None)])
    base = m.baseDrv
    before = list(base._addresses)
    dev = P.Iq2Ip(m, 0, frontend)
    dev._updateTimeout(2.32)
    assert base._httpTimeout == 2.32 and base._addresses == before
    dev._updateTimeout(1.0)
    assert base._httpTimeout == 2.32


@pytest.mark.parametrize("level,unlocked,printed", [(9, True, False), (11, False, False), (11, True, True)])
def test_reply_line_through_the_systems_logger(master, frontend, monkeypatch, capsys, level, unlocked, printed):
    m, _ = master
    monkeypatch.setattr(T.Logger, "_dev", T.Logger._dev)
    if unlocked:
        T.Logger.enableDbg(b"Z-")
    monkeypatch.setattr(frontend, "_logger", T.Logger(level))
    assert m._readParam(16, None) == b"\x01\x02"
    lines = [line.split("] ", 1)[1] for line in capsys.readouterr().out.splitlines() if "recv" in line]
    assert lines == ([f"DEBUG: IQ2-IP {NET}61: recv b'\\x04X\\x92\\x01\\x02'"] if printed else [])


def test_logger_without_the_reply_operation_fails_after_the_exchange(master, frontend, monkeypatch):
    m, p = master

    class Partial:
        def __getattr__(self, name):
            if name == "debugSendRecv":
                raise AttributeError(name)
            return lambda *args: None

    recording = frontend._logger
    monkeypatch.setattr(frontend, "_logger", Partial())
    with pytest.raises(AttributeError, match="debugSendRecv"):
        m._readParam(16, None)
    assert len(p.requests) == 1  # the request went out and its reply was taken
    frontend._logger = recording
    assert m._readParam(16, None) == b"\x01\x02"
