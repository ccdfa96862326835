"""A link pulled while a write is on its way: the write fails by its
time-out, the next one succeeds once the link is back, and the failed one
never reaches the master afterwards (its connection was reset, not closed:
nothing of it stays queued to be sent again).  The link is pulled in the
test's private network namespace (tests/dark_link.py)."""
import pytest

import velkor.base._PortdevBase as B
from dark_link import dark_link, queued_to, settled_queue
from rest_support import P, make_base, no_events  # loads the vendor module, its statistics store put back
from ifm_support import MASTER_IP, base_options, frontend  # noqa: F401  (fixture)
from net_support import inet
from peers.ifm import IfmPeer
from peers.iq2 import Iq2TcpPeer
from peers.rest import RestPeer
from peers.turck import TurckPeer


def rest_master(request):
    peer = RestPeer("127.0.0.61")
    request.addfinalizer(peer.close)
    drv = make_base(timeout=1.0)
    request.addfinalizer(drv.close)
    return drv.getMaster(peer.address, no_events(), True), peer.address.split(":")[0]


def ifm_master(request):
    peer = IfmPeer(MASTER_IP)
    request.addfinalizer(peer.close)
    drv = P.IfmIpBaseDriver(None, base_options(timeout=1.0))
    request.addfinalizer(drv.close)
    return drv.getMaster(MASTER_IP, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True), MASTER_IP


def host_interfaces(request, *entries):
    B._setHostInterfaces(list(entries))
    request.addfinalizer(lambda: B._setHostInterfaces(None))


def turck_master(request):
    address = "127.0.0.190"
    host_interfaces(request, inet(address, "255.255.255.255", address))
    peer = TurckPeer(address)
    request.addfinalizer(peer.close)
    drv = P.TurckIpBaseDriver()
    request.addfinalizer(drv.close)
    return drv.getMaster(address, {"Turck-IP": {"eventCheckPeriod": 0, "tcpTimeout": 1.0}}, connect=True), address


def iq2_master(request):
    address = "127.0.0.161"
    host_interfaces(request)
    peer = Iq2TcpPeer(address)
    request.addfinalizer(peer.close)
    drv = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    request.addfinalizer(drv.close)
    return drv.getMaster(address, {"IQ2-IP": {"tcpTimeout": 1.0, "eventCheckPeriod": 0}}, connect=True), address


FAMILIES = {"rest": rest_master, "ifm": ifm_master, "turck": turck_master, "iq2": iq2_master}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_write_that_timed_out_never_lands_after_a_later_one(request, frontend, family):
    m, address = FAMILIES[family](request)
    assert m.write(0, 0x40, 1, b"A", None) == 0
    with dark_link(address):
        with pytest.raises(Exception, match="[Tt]ime(d )?out"):
            m.write(0, 0x40, 1, b"B", None)
        # The connection given up holds nothing to send once the link is back.
        assert queued_to(address) == 0
    assert m.write(0, 0x40, 1, b"C", None) == 0
    # Whatever a connection still had queued has arrived (or was dropped).
    assert settled_queue(address) == 0
    assert m.read(0, 0x40, 1) == b"C"
    m.disconnect()
