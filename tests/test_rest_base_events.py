"""The REST-IP base driver (options, registration, identification, master
creation) and the gateway events of REST masters against the REST peer."""
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from peers.rest import RestPeer
from rest_support import P, LOOPBACK, base, frontend, make_base, no_events, peer  # noqa: F401

PM = B.PortmastDriver
RB = P.RestIpBaseDriver


# -- base driver

def test_construction_and_second_instance(base):
    drv = base()
    assert (drv._httpTimeout, drv._maxConnections, drv._eventReadLastest, drv._discoverRetries) == (10.0, 10, 0, 3)
    assert drv.getDriverInfo() == {"name": "REST-IP", "version": "1.7.0", "build": "0002", "date": "2025/03/23"}
    with pytest.raises(T.DriverException, match="REST-IP already active."):
        make_base()
    drv.close()
    base().close()
    assert RB.driverName() == "REST-IP" and RB.getMasterDriverType() is P.RestIpMasterDriver
    with pytest.raises(T.NotSupportedError, match="Not supported by this master"):
        drv.discoveryBlink("x")


def test_options(base):
    drv = base(maxConnections="4", eventReadLatest=2.7, discoverTimeout=2.0, timeout=3)
    assert (drv._maxConnections, drv._eventReadLastest, drv._httpTimeout) == (4, 2, 3)
    assert RB._discoverTimeout == 2.0
    pool = drv._http
    assert pool.connection_pool_kw["maxsize"] == 4 and pool.connection_pool_kw["timeout"] == 3
    drv.refreshOptions(dict(LOOPBACK, timeout=7))
    # later requests run with the options applied last
    assert drv._http is not pool and drv._http.connection_pool_kw["timeout"] == 7
    with pytest.raises(ValueError):
        drv.refreshOptions(dict(LOOPBACK, maxConnections="many"))


def test_device_timeout_keeps_other_options(base, peer):
    drv = base(debugEventTimer=1)
    m = drv.getMaster(peer.address, no_events(), True)
    dev = P.RestIp(m, 0, None)
    dev._updateTimeout(10.0)
    assert drv._httpTimeout == 10.0
    dev._updateTimeout(10.5)
    assert drv._httpTimeout == 10.5 and drv.debugEventTimer == 1
    assert drv._http.connection_pool_kw["timeout"] == 10.5
    assert drv._addresses  # the host interfaces are still those of the options
    m.disconnect()


def test_identification_registers_once(base, peer):
    drv = base()
    info = drv.getMasterInfo(peer.address, None)
    assert list(info) == ["Address", "Vendor Name", "Product Name", "Serial Number", "Firmware Version",
                          "Hardware Revision", "Vendor ID", "Device Id", "Mac Address"]
    drv.getMasterInfo(peer.address, None)
    assert B.IoddBaseDriver._masterIps["REST-IP"].count(peer.address) == 1
    bridge = drv.discover(peer.address, {"addrCheck": False})
    assert bridge.address == peer.address


def test_get_master_with_bridge_and_other_target(base, peer):
    drv = base()
    bridge = drv.discover(peer.address, {"addrCheck": False})
    m = drv.getMaster(bridge, no_events(), False)
    assert m.address == peer.address


# -- gateway events

@pytest.fixture
def evmaster(base, peer):
    def make(**options):
        drv = base(**options)
        m = drv.getMaster(peer.address, no_events(), True)
        return m
    yield make


def test_first_mark_then_new_events(evmaster, peer):
    peer.log_event(0, code=0x1000)
    m = evmaster()  # the connection marks the log as seen
    assert peer.paths()[-1] == "/iolink/v1/gateway/events?bottom=1"
    assert m.readEvent() == (None, None, False)
    assert peer.paths()[-1] == "/iolink/v1/gateway/events?bottom=5"
    peer.log_event(0, code=0x8C10, text="first")
    peer.log_event(2, code=0x8C11, text="second")
    port, ev, pin2 = m.readEvent()
    assert (port, ev[0], ev[6], pin2) == (0, 0x8C10, "first", False)
    n = len(peer.requests)
    port, ev, _ = m.readEvent()
    assert (port, ev[0]) == (2, 0x8C11)
    assert len(peer.requests) == n  # served from the pending store


def test_empty_log_at_connection_reports_the_first_event(evmaster, peer):
    m = evmaster()  # the log is empty: nothing there is old
    peer.log_event(1, code=0x8C20)
    port, ev, _ = m.readEvent()
    assert (port, ev[0]) == (1, 0x8C20)
    assert peer.paths()[-1] == "/iolink/v1/gateway/events?bottom=5"


def test_read_latest_three_and_store(evmaster, peer):
    for p in (0, 1, 0, 3):
        peer.log_event(p, code=0x8C00 + p)
    m = evmaster(eventReadLatest=3)
    assert not any("events" in x for x in peer.paths())  # no read at connection
    port, ev, _ = m.readEvent(0, store=True)
    assert peer.paths()[-1] == "/iolink/v1/gateway/events?bottom=3"
    assert (port, ev[0]) == (0, 0x8C00)  # the three newest: ports 1, 0 and 3
    pending = m.baseDrv._statusEvents[peer.address]
    assert {p: [e[0] for e in evs] for p, evs in pending.items()} == {1: [0x8C01], 0: [0x8C00], 3: [0x8C03]}
    m._portModes[1] = PM.Mode.SIO_INPUT
    n = len(peer.requests)
    assert m._getStatusEventAvailableDirect() == [True, False, False, True]
    assert len(peer.requests) == n + 1  # port 2 alone is asked


def test_pending_served_oldest_first_and_ports_asked(evmaster, peer):
    peer.log_event(3, code=99)
    m = evmaster()
    peer.log_event(0, code=1)
    peer.log_event(2, code=2)
    assert m.readEvent(1) == (None, None, False)
    assert m.readEvent()[:1] == (0,)
    n = len(peer.requests)
    port, ev, _ = m.readEvent()
    assert (port, ev[0]) == (2, 2) and len(peer.requests) == n


def test_master_and_gateway_events_are_counted_not_returned(evmaster, peer):
    peer.log_event(3, code=99)
    m = evmaster()
    peer.log_event(None, code=0x1800, master=True)
    peer.log_event(None, code=0x6001)
    assert m.readEvent() == (None, None, False)
    assert m.baseDrv._statusEvents.get(peer.address, {}) == {}


def test_more_than_five_new_entries(evmaster, peer):
    m = evmaster()
    peer.log_event(0, code=100)
    m.readEvent()
    for i in range(7):
        peer.log_event(1, code=i)
    codes = [m.readEvent(1)[1][0] for _ in range(5)]
    assert codes == [2, 3, 4, 5, 6]


def test_entry_without_port_is_skipped_and_the_mark_moves(evmaster, peer):
    peer.log_event(3, code=99)
    m = evmaster()
    peer.log_event(0, code=5)
    bad = peer.log_event(0, code=6)
    del bad["origin"]["portNumber"]
    peer.log_event(0, code=7)
    port, ev, _ = m.readEvent(0)
    assert ev[0] == 5
    assert m.readEvent(0)[1][0] == 7
    assert m.readEvent(0) == (None, None, False)  # the mark moved past all three
    assert any("gateway event skipped" in l for l in T.CommonDriverManager.iodd._logger.texts("warning"))


def test_two_masters_keep_their_own_marks_and_pending_events(frontend):
    a, b = RestPeer("127.0.0.63"), RestPeer("127.0.0.64")
    drv = make_base()
    try:
        a.log_event(0, code=1)
        b.log_event(0, code=2)
        b.log_event(0, code=3)
        ma = drv.getMaster(a.address, no_events(), True)
        mb = drv.getMaster(b.address, no_events(), True)
        assert ma.readEvent() == (None, None, False) and mb.readEvent() == (None, None, False)
        b.log_event(1, code=4)
        b.log_event(2, code=5)
        assert mb.readEvent(1)[1][0] == 4
        assert ma.readEvent() == (None, None, False)  # b's pending event stays b's
        a.log_event(3, code=6)
        assert ma.readEvent()[:1] == (3,)
        assert mb.readEvent()[1][0] == 5
        ma.disconnect()
        mb.disconnect()
    finally:
        drv.close()
        a.close()
        b.close()


def test_read_event_timeout_and_event_names(evmaster, peer):
    peer.log_event(3, code=99)
    m = evmaster()
    seen = []
    orig = m.baseDrv._sendRcv

    def spy(*args, **kwargs):
        seen.append(args[6])
        return orig(*args, **kwargs)
    m._sendRcv = spy
    m.readEvent(timeout=2.0)
    m.readEvent(timeout=10)
    assert seen == [7.0, 10]
    std = [0x1800, 0x1802, 0x1803, 0x180A, 0x180C, 0x180D, 0x6001, 0xFF22, 0xFF27]
    assert [m.isMasterEventCode(c) for c in std + [0x1801]] == [True] * 9 + [False]
    assert m.getMasterEventName(0x1800) == m.getMasterEventDef()[0x1800]
    assert P.RestIpMasterDriver.getMinEventCheckPeriod() == 1.0


def test_event_timer_delivers(base, peer):
    drv = base()
    m = drv.getMaster(peer.address, {"general": {"eventCheckPeriod": 1.0, "checkDevSetPortRepeats": 0}}, True)
    try:
        assert m._eventTimer is not None
        deadline = time.time() + 6
        while time.time() < deadline and not any("events" in p for p in peer.paths()):
            time.sleep(0.05)
        peer.log_event(1, code=0x8C10, text="hello")
        while time.time() < deadline and not m.getEventCollection(1):
            time.sleep(0.05)
        assert [e[0][0] for e in m.getEventCollection(1)] == [0x8C10]
    finally:
        m.disconnect()
    assert m._eventTimer is None


# -- connection failures and the login

def test_failed_connect_is_undone(base, peer):
    drv = base()
    peer.misbehave("html500", path="/gateway/events")
    with pytest.raises(T.DriverException, match="Failed to read request"):
        drv.getMaster(peer.address, no_events(), True)
    assert not drv.isConnected(peer.address)
    assert not B.IoddBaseDriver.commonDrivers.checkMasterDriver(peer.address)
    m = drv.getMaster(peer.address, no_events(), True)  # the address connects again
    assert m.connected()
    m.disconnect()


def test_balluff_login_keeps_secrets_out_of_the_log(base, peer, frontend):
    peer.gateway["macAddress"] = "00:19:31:00:00:07"
    drv = base()
    m = drv.getMaster(peer.address, no_events(), True)
    m.commands.login("secret")
    assert m._auth == "Bearer S1"
    req = [r for r in peer.requests if r[1] == "/api/balluff/v1/users/login"][0]
    assert req[2] == {"username": "admin", "password": "secret"}
    lines = " ".join(frontend._logger.texts())
    assert "secret" not in lines and "S1" not in lines
    m.write(0, 17, 0, b"\x01", None)
    assert peer.requests[-1][3].get("Authorization") == "Bearer S1"
    with pytest.raises(T.PermissionDeniedException):
        m.commands.login("wrong", "bob")
    m.disconnect()
