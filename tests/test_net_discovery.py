"""HTTP IP-range discovery: single addresses, ping and MAC sweeps over
loopback networks with a fake pinger and MAC lookup (nothing leaves the
host); the family's master information is scripted."""
import threading

import pytest
import urllib3

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_fixtures import frontend  # noqa: F401  (fixture)
from net_support import HttpFamily

D = B.IoddBaseDriver
INFO = {"Vendor Name": "VendorB", "Product Name": "Hub-8", "Firmware Version": "2.0", "Serial Number": "S1"}


def refused():
    return urllib3.exceptions.MaxRetryError(None, "/info")


class Pinger:
    """Answers from a set of addresses; records (address, thread) of every echo."""

    def __init__(self, answering=(), error=None):
        self.answering = set(answering)
        self.error = error
        self.sent = []
        self.lock = threading.Lock()

    def __call__(self, address, timeout):
        assert timeout == 0.5
        with self.lock:
            self.sent.append((address, threading.current_thread()))
        if self.error:
            raise self.error
        return address in self.answering

    def addresses(self):
        return sorted(a for a, _ in self.sent)


@pytest.fixture
def net(frontend, monkeypatch):
    monkeypatch.setattr(D, "_masterIps", {})
    installed = {}

    def install(pinger=None, macs=None):
        if pinger is not None:
            B._setPinger(pinger)
        if macs is not None:
            B._setMacLookup(lambda ip: macs.get(ip))
    yield install
    B._setPinger(None)
    B._setMacLookup(None)


def iface(addr, mask):
    return {"addr": addr, "netmask": mask, "broadcast": B.HttpBaseDriver._getBroadcastIP(addr, mask)}


def test_single_address(net, frontend):
    drv = HttpFamily(infos={"127.0.0.61": INFO})
    found = drv.discover("127.0.0.61")
    assert (found.address, found.mac, found.vendorId, found.deviceId, found.name, found.vendor,
            found.productName, found.productCode, found.fwVersion, found.serial) == \
        ("127.0.0.61", None, 310, 0, None, "VendorB", "Hub-8", "Hub-8", "2.0", "S1")
    assert frontend._logger.texts("debug") == ["HTTP-Fam discover: 127.0.0.61, VendorB Hub-8 (Hub-8), fw 2.0"]
    assert drv._getStat("127.0.0.61").discoveryAddrRepeats.count == 1
    assert drv.discover(["127.0.0.61"]).address == "127.0.0.61"
    assert drv.discover(["127.0.0.61", "127.0.0.62"])[0].address == "127.0.0.61"


@pytest.mark.parametrize("address,options,asked", [
    ("127.0.0.62", None, ["127.0.0.62"]),                # no master: one request, whatever the retries
    ("/dev/ttyUSB0", None, []),                           # no IP address: not asked
    ("/dev/ttyUSB0", {"addrCheck": False}, ["/dev/ttyUSB0"]),
])
def test_single_address_not_found(net, address, options, asked):
    drv = HttpFamily()
    assert drv.discover(address, options) == []
    assert drv.asked == asked


def test_ping_sweep_probes_every_address_and_asks_those_that_answer(net, frontend):
    pinger = Pinger({"127.0.0.61", "127.0.0.62"})
    net(pinger)
    drv = HttpFamily(infos={"127.0.0.61": INFO})  # .62 answers the echo but is no master
    drv._addresses = [iface("127.0.0.61", "/30")]
    found = drv.discover()
    assert isinstance(found, list)
    assert [m.address for m in found] == ["127.0.0.61"]
    assert pinger.addresses() == ["127.0.0.60", "127.0.0.61", "127.0.0.62", "127.0.0.63"]
    first, thread = pinger.sent[0]
    assert (first, thread) == ("127.0.0.60", threading.current_thread())  # first probe in the caller
    assert drv._firstPing is False
    assert "HTTP-Fam 127.0.0.63: scanning 4 IPs" in frontend._logger.texts("debug")
    assert drv._getStat("127.0.0.61").discoveryAllRepeats.count == 1
    pinger.sent.clear()
    drv.discover()
    assert all(t is not threading.current_thread() for _, t in pinger.sent)


def test_connection_failure_puts_the_host_on_the_blacklist_for_the_call(net):
    pinger = Pinger({"127.0.0.62"})
    net(pinger)
    drv = HttpFamily(infos={"127.0.0.62": refused()})
    drv._addresses = [iface("127.0.0.61", "/30")]
    assert drv.discover() == []
    assert [a for a, _ in pinger.sent].count("127.0.0.62") == 1
    assert [a for a, _ in pinger.sent].count("127.0.0.61") == 3
    assert drv.asked == ["127.0.0.62"]


def test_mac_sweep_asks_hosts_of_the_prefix_only(net, monkeypatch):
    pinger = Pinger({"127.0.0.%d" % i for i in range(64, 72)})
    macs = {"127.0.0.65": "00:02:01:aa:bb:01", "127.0.0.66": "00:07:46:aa:bb:02",
            "127.0.0.67": "00:00:00:00:00:00", "127.0.0.69": "00:02:01:aa:bb:03",
            "127.0.0.70": "00:02:01:aa:bb:04"}
    net(pinger, macs)

    class Other(HttpFamily):
        NAME = "Other"

        @staticmethod
        def driverName():
            return "Other"
    Other.__new__(Other)._registerMasterIp("127.0.0.69")
    drv = HttpFamily(infos={"127.0.0.65": INFO, "127.0.0.69": INFO, "127.0.0.70": refused()})
    drv._addresses = [iface("127.0.0.64", "255.255.255.248")]
    found = drv.discover(macStart="00:02:01:")
    assert [m.address for m in found] == ["127.0.0.65"]
    assert found[0].mac is None
    assert pinger.addresses() == ["127.0.0.%d" % i for i in range(65, 71)]  # not .64 nor .71
    assert sorted(drv.asked) == ["127.0.0.65", "127.0.0.70"]
    assert drv._firstPing is True  # the MAC sweep leaves it
    assert B.HttpBaseDriver._getMac("127.0.0.67") is None


@pytest.mark.parametrize("macStart,probes", [("00:02:01:", 0), (None, 3)])
def test_single_address_network(net, macStart, probes):
    pinger = Pinger()
    net(pinger, {})
    drv = HttpFamily()
    assert drv.discover([iface("127.0.0.61", "32")], macStart=macStart) == []
    assert [a for a, _ in pinger.sent] == ["127.0.0.61"] * probes


def test_mac_sweep_without_any_host_ends_the_attempts(net):
    pinger = Pinger()
    net(pinger, {})
    drv = HttpFamily()
    assert drv.discover([iface("127.0.0.61", "/30")], macStart="00:02:01:") == []
    assert len(pinger.sent) == 2  # one attempt: .61 and .62


def test_large_networks_are_not_scanned(net, frontend):
    pinger = Pinger()
    net(pinger)
    drv = HttpFamily()
    assert drv.discover([iface("127.0.4.1", "/22")]) == []
    assert pinger.sent == []
    assert frontend._logger.texts("debug") == ["HTTP-Fam 127.0.7.255: discard scanning (too much addresses: 1024)"]


def test_missing_icmp_permission(net):
    net(Pinger(error=PermissionError(1, "Operation not permitted")), {"127.0.0.61": "00:02:01:00:00:01"})
    drv = HttpFamily(infos={"127.0.0.61": INFO})
    for _ in range(2):
        with pytest.raises(T.DriverException, match="^No permission to send ping ICMP packets. For fixing this, see "):
            drv.discover([iface("127.0.0.61", "/30")])
        assert not drv._threadLock.locked() and drv._firstPing is True
    assert drv.discover([iface("127.0.0.61", "/30")], macStart="00:02:01:") == []


def test_elements_covering_one_master_give_a_record_each(net):
    net(Pinger({"127.0.0.61"}))
    drv = HttpFamily(infos={"127.0.0.61": INFO})
    found = drv.discover([iface("127.0.0.61", "/30"), "127.0.0.61"])
    assert [m.address for m in found] == ["127.0.0.61", "127.0.0.61"]
    assert drv.discover("127.0.0.61", None) is not None
    drv._discoverRetries = 0
    assert drv.discover([iface("127.0.0.61", "/30"), "127.0.0.61"]) == []


def test_incomplete_master_information_leaves_discover(net):
    drv = HttpFamily(infos={"127.0.0.61": {"Vendor Name": "V"}})
    with pytest.raises(KeyError):
        drv.discover("127.0.0.61")
    assert not drv._threadLock.locked()


def test_a_sweep_returns_a_copy_that_late_workers_cannot_change(net):
    class Late(HttpFamily):
        def _pingThreadId(self, addr, infos, blacklist, sema):
            self.shared = infos
            infos[addr] = INFO
    drv = Late()
    got = drv._checkPing(["127.0.0.61"], [], 4)
    drv.shared["127.0.0.62"] = INFO  # a worker that writes after the sweep's wait
    assert got == {"127.0.0.61": INFO}
