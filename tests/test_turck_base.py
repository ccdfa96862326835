"""The Turck IP base driver (construction, options, master creation, close,
hooks), its UDP discovery against the peer's discovery side, the HTTP
discovery of one address, and the device driver TurckIp."""
import json
import socket

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_support import inet
from peers.turck import TurckPeer
from turck_fixtures import P, IP, IP2, QUIET, D, base, fe, master, opts, peer, peers  # noqa: F401  (fixtures)
from test_turck_master import PAGE1, ident_fe  # noqa: F401  (fixture)

MAC = "00:07:46:01:02:03"


# ---------------------------------------------------------------- base driver

@pytest.mark.parametrize("options", [None, {}])
def test_construction_defaults(fe, options):
    b = P.TurckIpBaseDriver(None, options)
    try:
        assert (b._udpTimeout, b._httpTimeout, b._maxConnections, b._discoverRetries, b._udpport) == (
            2.3, 10.0, 10, 3, 58553)
        assert b.getDriverInfo() == {"name": "Turck-IP", "version": "1.7.0", "build": "0002", "date": "2025/03/23"}
        assert b.isValid() and D.commonDrivers.checkBaseDriverActive(P.TurckIpBaseDriver)
        assert b._udp.getsockname()[1] == 51558 and b._udp.gettimeout() == 2.3
    finally:
        b.close()


def test_one_active_base_driver(base):
    with pytest.raises(T.DriverException, match="^Turck-IP already active.$"):
        P.TurckIpBaseDriver()
    assert base.isValid()
    base.close()
    base.close()
    again = P.TurckIpBaseDriver()
    assert again.isValid()
    again.close()


def test_options(base):
    base.refreshOptions({"udpTimeout": 5, "discoverRetries": 0, "maxConnections": 7.9})
    assert base._udpTimeout == 5 and base._udp.gettimeout() == 5
    assert base._discoverRetries == 1 and base._maxConnections == 7
    base.refreshOptions({"discoverRetries": "4", "timeout": 99})
    assert base._discoverRetries == 4 and base._httpTimeout == 10.0 and base._udpTimeout == 5
    with pytest.raises(ValueError):
        base.refreshOptions({"maxConnections": "many"})


def test_class_level_names_and_hooks(base):
    assert P.TurckIpBaseDriver.driverName() == "Turck-IP"
    assert P.TurckIpBaseDriver.getMasterDriverType() is P.TurckIpMasterDriver
    assert P.TurckIpMasterDriver.getBaseDriverType() is P.TurckIpBaseDriver
    assert P.TurckIpMasterDriver.getDriverType() is P.TurckIp
    assert P.TurckIp.getBaseDriverType() is P.TurckIpBaseDriver and P.TurckIp.getMasterDriverType() is P.TurckIpMasterDriver
    assert base._checkUpdateEvents() is None and base._checkUpdateEvents(IP) is None
    assert base._checkAndStopStreaming(None) is None
    assert P.TurckIp in P.driverlist


def test_blink_sends_nothing(base, peer):
    bridge = B.PortmastBridge(base, IP, MAC, 317, 0, "m", "Turck", "p", "p", "1", "s")
    assert base.discoveryBlink(bridge) is None
    assert peer.discovery_requests == [] and peer.requests == []


def test_get_master_refused_connection(base):
    with pytest.raises(T.CouldNotOpenMasterException) as e:
        base.getMaster("127.0.0.192")
    assert "refused" in str(e.value).lower()


# ---------------------------------------------------------------- discovery

@pytest.fixture
def disc(base):
    """The base driver with a short receive window."""
    base.refreshOptions({"udpTimeout": 0.3})
    return base


@pytest.mark.parametrize("interfaces", [None, {"interfaces": IP, "netmask": "/32"}])
def test_search_request_through_the_interfaces(disc, peer, interfaces):
    if interfaces:
        B._setHostInterfaces([])  # only the option names an interface now
        disc.refreshOptions(interfaces)
    found = disc.discover()
    assert [len(d) for _, d in peer.discovery_requests] == [64]
    assert peer.discovery_requests[0][1] == bytes.fromhex("5E13060302 0101") + bytes(57)
    (m,) = found
    assert (m.address, m.mac, m.vendorId, m.deviceId, m.name, m.vendor, m.productName, m.productCode,
            m.fwVersion, m.serial) == (IP, MAC, 317, 0, "turck-master", "Turck", "TBEN-S2-4IOL", "TBEN-S2-4IOL",
                                       "1.2.3.4", "unknown")


def test_addressed_request(disc, peer):
    options = {"mac": "00:07:46:01:02:03".upper()}
    found = disc.discover(IP, options)
    assert found.address == IP and options == {"mac": "00:07:46:01:02:03".upper()}
    (sender, request), = peer.discovery_requests
    assert len(request) == 255 and request[:7] == bytes.fromhex("5E130603 04010C")
    assert request[20:26] == bytes.fromhex("000746010203") and request[141] == 45
    assert request[142:148] == bytes.fromhex("000100 00006C")


@pytest.mark.parametrize("datagram", [
    lambda p, req: p.discovery_datagram(rid=44),
    lambda p, req: p.discovery_datagram(rid=45)[:255],
    lambda p, req: p.discovery_datagram(rid=45) + b"x",
    lambda p, req: b"\x5e\x13\x06\x03\x05" + p.discovery_datagram(rid=45)[5:],
    lambda p, req: p.discovery_datagram(rid=45, product=b"\xff\xfe"),
])
def test_unacceptable_replies_are_dropped(disc, peer, datagram):
    disc.refreshOptions({"udpTimeout": 0.2, "discoverRetries": 1})
    peer.discovery_reply = lambda req: [datagram(peer, req)]
    assert disc.discover(IP, {"mac": MAC}) == []


def test_search_ignores_the_request_id_unless_asked(disc, peer):
    disc.refreshOptions({"udpTimeout": 0.2, "discoverRetries": 1})
    peer.discovery_reply = lambda req: [peer.discovery_datagram(rid=7)]
    assert len(disc.discover()) == 1
    assert disc.discover(None, {"rid": 8}) == []


def test_addresses_that_cannot_be_asked(disc, peer, monkeypatch):
    assert disc.discover("master-1") == []
    B._setMacLookup(lambda ip: None)
    try:
        assert disc.discover(IP) == []
        assert peer.discovery_requests == []
        B._setMacLookup(lambda ip: MAC if ip == IP else None)
        assert disc.discover(IP).address == IP
        with pytest.raises(ValueError):
            disc.discover(IP, {"mac": "00:07:46:zz:02:03"})
    finally:
        B._setMacLookup(None)


def test_a_master_without_tcp_side_is_reported_with_the_error(disc, peers):
    peers(tcp=False)
    found = disc.discover(IP, {"mac": MAC})
    assert found.address == IP and found.fwVersion.startswith("Error: ")


@pytest.mark.parametrize("bad", [{"station": b"\xff\x42"}, {"product": b"\xc3\x28"}, "product name"])
def test_an_unreadable_answer_costs_only_its_master(disc, peers, bad):
    """A reply with a name that is no UTF-8, or a master whose product name
    read over TCP is none, is left out; the other master is still found."""
    good, odd = peers(), peers(IP2, mac=b"\x00\x07\x46\x0a\x0b\x0c")
    if bad == "product name":
        odd.set_object(b"\x03\x00\x06", b"\xff\x42\0\0")
    else:
        odd.discovery_reply = lambda req: [odd.discovery_datagram(**bad)]
    B._setHostInterfaces([inet(IP, "255.255.255.255", IP), inet(IP2, "255.255.255.255", IP2)])
    disc.refreshOptions({})  # both interfaces
    found = disc.discover()
    assert [(m.address, m.name) for m in found] == [(IP, "turck-master")]


def test_discovery_asks_the_sender_not_the_address_in_the_reply(disc, peer):
    peer.claimed_ip = "127.0.0.199"  # nothing listens there
    (m,) = disc.discover()
    assert m.address == IP and m.fwVersion == "1.2.3.4"
    assert peer.connections == 1


def test_http_discovery_of_one_address(disc, peer):
    found = disc.discoverHttp(IP)
    assert found.address == IP and found.fwVersion == "1.2.3.4" and found.vendor == "Turck"


# ---------------------------------------------------------------- device driver

@pytest.fixture
def device(master, peer):
    peer.params[(0, 0, 0)] = PAGE1
    d = P.TurckIp(master, 0, None)
    yield d
    if d._connected:
        try:
            d.disconnect()
        except T.LinquoException:
            pass


def test_device_needs_a_connected_master(base, peer):
    m = base.getMaster(IP, QUIET)
    with pytest.raises(T.MasterNotConnectedException):
        P.TurckIp(m, 0, None)


def test_device_connect_read_write_disconnect(device, master, peer):
    with pytest.raises(T.NotConnectedException):
        device.read(16)
    assert device.connect() is True
    assert device.connected() and master.pdInLen[0] == 2
    assert device.stat.drvConnectDuration.count == 1
    assert D.commonDrivers.getPortDriver(IP, 0) is device
    with pytest.raises(T.DriverException, match="Master 127.0.0.190 has already active port 0."):
        device.connect()
    peer.params[(0, 16, 0)] = b"Turck"
    assert device.read(16) == b"Turck"
    assert device.write(16, 0, b"X") == 0 and peer.params[(0, 16, 0)] == b"X"
    with pytest.raises(T.NotSupportedError):
        device.setWriteProcessDataValid(True)
    assert device.hasIolink() == 2
    device.disconnect()
    assert not device.connected()
    with pytest.raises(T.NotConnectedException):
        device.write(16, 0, b"X")


def test_device_iolink_state_from_the_statistics(device, peer):
    stats = bytearray(72)
    stats[64] = 3
    peer.set_object(b"\x0d\x00\x3c", stats, 0)
    assert device.hasIolink(True) == 1  # also while not connected
    assert device.hasIolink() == -1


def test_device_time_out_keeps_the_base_options(fe, peer):
    b = P.TurckIpBaseDriver(None, {"interfaces": IP, "netmask": "/32", "udpTimeout": 1.5})
    try:
        B._setHostInterfaces([("unused",)])
        m = b.getMaster(IP, QUIET, connect=True)
        peer.params[(0, 0, 0)] = PAGE1
        d = P.TurckIp(m, 0, None)
        d._updateTimeout(10.0)
        assert [a["addr"] for a in b._addresses] == [IP] and b._udpTimeout == 1.5
        d._updateTimeout(99.0)
        assert [a["addr"] for a in b._addresses] == [IP] and b._udpTimeout == 1.5
        m.disconnect()
    finally:
        b.close()


def test_device_rendering(device, master, peer, ident_fe):
    with master._threadLock:
        r = json.loads(repr(device))["Portdev"]
    assert (r["address"], r["port"], r["mode"], r["connected"], r["deviceInfo"]) == (IP, 0, "OPERATE", False,
                                                                                      "undefined")
    peer.params[(0, 16, 0)] = b"Turck"
    r = json.loads(repr(device))["Portdev"]
    assert r["masterInfo"]["Vendor Name"] == "Turck" and r["deviceInfo"]["vendorName"] == "Turck"
    base = master.baseDrv
    base.close()
    assert json.loads(repr(device)) == {"Portdev": "invalid"}
