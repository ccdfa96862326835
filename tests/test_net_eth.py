"""Host interfaces of the network families and the broadcast computation."""
import ipaddress
import socket

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_fixtures import frontend, hosts  # noqa: F401  (fixtures)
from net_support import UdpFamily, inet

H = B.HttpBaseDriver


@pytest.mark.parametrize("addr,mask,broadcast", [
    ("10.1.2.3", "255.255.0.0", "10.1.255.255"),
    ("192.168.1.77", "/24", "192.168.1.255"),     # host bits set
    ("192.168.1.77", "24", "192.168.1.255"),      # no slash
    ("192.168.1.20", "16", "192.168.255.255"),
    ("192.168.1.20", "", "192.168.1.20"),         # no mask: the address itself
    ("1.2.3.4", "0.0.0.255", "1.2.3.255"),        # host mask
    ("1.2.3.4", "/0", "255.255.255.255"),
    ("1.2.3.4", "32", "1.2.3.4"),
])
def test_broadcast_ip(addr, mask, broadcast):
    assert H._getBroadcastIP(addr, mask) == broadcast


@pytest.mark.parametrize("addr,mask", [
    ("1.2.3", "24"), ("1.2.3.04", "24"), ("1.2.3.256", "8"), ("a.b.c.d", "8"), ("", "24"),
    ("1.2.3.4", "33"), ("1.2.3.4", "255.0.255.0"), ("1.2.3.4/1", "2"), ("1.2.3.4", "x"),
])
def test_malformed_network_raises_the_hosts_own_error(addr, mask):
    with pytest.raises(ValueError) as ours:
        H._getBroadcastIP(addr, mask)
    text = addr + ("/" + mask if mask and not mask.startswith("/") else mask)
    with pytest.raises(ValueError) as host:
        ipaddress.IPv4Network(text, strict=False)
    assert type(ours.value) is type(host.value)
    assert str(ours.value) == str(host.value)


def test_exist_skips_the_loopback_address_and_later_addresses_of_a_network(hosts):
    hosts(inet("127.0.0.1", "255.0.0.0"))
    assert B.EthBaseDriver.exist() == ([], None, "no network interfaces found or specified")
    hosts(inet("127.0.0.1", "255.0.0.0"),
          (socket.AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", None),
          inet("127.0.0.2", "255.0.0.0"),
          inet("127.0.0.3", "255.0.0.0"),               # same network: the first wins
          inet("10.1.2.3", "255.255.0.0"),              # broadcast computed
          inet("10.9.0.1", "255.255.0.0", "10.9.0.255"),  # broadcast as reported
          inet("10.8.0.1", None))                        # neither mask nor broadcast
    records, lib, error = B.EthBaseDriver.exist("ignored")
    assert records == [
        {"addr": "127.0.0.2", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"},
        {"addr": "10.1.2.3", "netmask": "255.255.0.0", "broadcast": "10.1.255.255"},
        {"addr": "10.9.0.1", "netmask": "255.255.0.0", "broadcast": "10.9.0.255"},
    ]
    assert (lib, error) == (None, None)


def test_exist_enumerates_the_host():
    records, _, error = B.EthBaseDriver.exist()
    assert all(r["addr"] != "127.0.0.1" for r in records)
    assert (error is None) == bool(records)


class EthDriver(B.EthBaseDriver, B.IoddBaseDriver):
    @staticmethod
    def driverName():
        return "ETH-Fam"

    def __init__(self):
        B.IoddBaseDriver.__init__(self)
        B.EthBaseDriver.__init__(self)


@pytest.mark.parametrize("options,records", [
    ({"interfaces": "192.168.1.20"},
     [{"addr": "192.168.1.20", "netmask": "/24", "broadcast": "192.168.1.255"}]),
    ({"interfaces": ("192.168.1.20",), "netmask": "255.255.0.0"},
     [{"addr": "192.168.1.20", "netmask": "255.255.0.0", "broadcast": "192.168.255.255"}]),
    ({"interfaces": {"addr": "10.0.0.9", "netmask": "8", "broadcast": "1.1.1.1", "name": "lab"}},
     [{"addr": "10.0.0.9", "netmask": "8", "broadcast": "10.255.255.255", "name": "lab"}]),
    ({"interfaces": ["127.0.0.9", "127.0.0.9"]},  # duplicates kept
     [{"addr": "127.0.0.9", "netmask": "/24", "broadcast": "127.0.0.255"}] * 2),
])
def test_configured_interfaces(frontend, options, records):
    drv = EthDriver()
    drv.refreshOptions(options)
    assert drv._addresses == records
    assert list(drv._addresses[0]) == list(records[0])  # key order


def test_configured_interfaces_log_when_they_change(frontend):
    drv = EthDriver()
    for _ in range(2):
        drv.refreshOptions({"interfaces": ["127.0.0.9", {"addr": "127.0.1.9", "netmask": "/24"}]})
    assert frontend._logger.texts("debug") == [
        "ETH-Fam: using host interface: 127.0.0.9, netmask /24",
        "ETH-Fam: using host interface: 127.0.1.9, netmask /24"]


@pytest.mark.parametrize("interfaces", [None, "", [], ()])
def test_empty_interfaces_option_enumerates_the_host(frontend, hosts, interfaces):
    hosts(inet("127.0.0.2", "255.255.255.0"))
    drv = EthDriver()
    drv.refreshOptions({"interfaces": interfaces, "debugEventTimer": 3})
    drv.refreshOptions(None if interfaces is None else {"interfaces": interfaces, "debugEventTimer": 3})
    assert drv._addresses == [{"addr": "127.0.0.2", "netmask": "255.255.255.0", "broadcast": "127.0.0.255"}]
    assert drv.debugEventTimer == 3  # an empty second set of options changes nothing
    assert frontend._logger.texts("debug") == ["ETH-Fam: host interface found: 127.0.0.2, netmask 255.255.255.0"]


def test_failures_keep_the_previous_list(frontend, hosts):
    drv = EthDriver()
    drv.refreshOptions({"interfaces": "127.0.0.9"})
    before = drv._addresses
    with pytest.raises(KeyError, match="netmask"):
        drv.refreshOptions({"interfaces": [{"addr": "127.0.0.8"}]})
    with pytest.raises(ValueError):
        drv.refreshOptions({"interfaces": "127.0.0.999"})
    hosts(inet("127.0.0.1", "255.0.0.0"))
    with pytest.raises(T.DriverException,
                       match=r"^ETH-Fam: failed to get interfaces \(not connected to network\)$"):
        drv.refreshOptions({"debugEventTimer": 5})
    assert drv.debugEventTimer == 5  # the base driver's options came first
    assert drv._addresses is before


def test_refresh_without_a_frontend_fails_before_applying_anything(monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    drv = EthDriver()
    with pytest.raises(AttributeError):
        drv.refreshOptions({"interfaces": "127.0.0.9", "debugEventTimer": 2})
    assert (drv._addresses, drv.debugEventTimer) == ([], 0)
