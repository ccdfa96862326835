"""One master of every family, opened the way a user opens it: the family's
base driver and `getMaster(address, options, connect=True)` against the
family's peer (the simulator needs none).  `opened(monkeypatch, family,
options)` gives (base, master) inside a fresh registry and statistics store
and closes everything afterwards; the network families see only their peer's
loopback address as the host's interface."""
import contextlib
import gc
import os
import socket
import sys

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

_store = B.IoddBaseDriver.globalStat
import velkor.base._Mimicor as M  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store

from net_support import LevelLogger, free_port  # noqa: E402
from peers.aerwin_udp import AerwinUdpMaster  # noqa: E402
from peers.ifm import IfmPeer, IfmUsbPeer  # noqa: E402
from peers.iq2 import Iq2PtyPeer, Iq2TcpPeer  # noqa: E402
from peers.rest import RestPeer  # noqa: E402
from peers.tmg import TmgPeer  # noqa: E402
from peers.tmg_udp import TmgUdpPeer  # noqa: E402
from peers import turck  # noqa: E402
from peers.turck import TurckPeer  # noqa: E402

D = B.IoddBaseDriver
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import description  # noqa: E402


class FrontEnd:
    """What the families ask of the front-end object: the logger, and the
    variable description of an identification index (None: not read)."""

    def __init__(self):
        self._logger = LevelLogger()
        self._desc = description.described()

    def _getIndexVar(self, index):
        return self._desc._getIndexVar(index)


def open_at(path):
    """The descriptors open on `path` (a master's serial line)."""
    gc.collect()
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == path:
                found.append(fd)
        except OSError:
            pass
    return found


def host_interface(ip):
    B._setHostInterfaces([(socket.AF_INET, ip, "255.255.255.255", ip)])


def quick_discovery(base):
    """One discovery round of half a second: the peers answer no discovery."""
    base._discoverRetries = 1
    base._udpTimeout = 0.5
    base.setUdpTimeout()


def ip_family(base_cls, peer_of, ip, base_options=None, tune=None):
    def open_(stack, monkeypatch):
        peer = peer_of(ip)
        stack.callback(peer.close)
        host_interface(ip)
        stack.callback(B._setHostInterfaces, None)

        def make_base():
            base = base_cls(None, base_options)
            if tune:
                tune(base)
            return base
        return make_base, getattr(peer, "address", ip)
    return open_


def usb_family(base_cls, peer_cls):
    def open_(stack, monkeypatch):
        peer = peer_cls()
        stack.callback(peer.close)
        B._setSerialPorts(lambda: [peer.port_entry()])
        stack.callback(B._setSerialPorts, None)
        return base_cls, peer.path
    return open_


def sim(stack, monkeypatch):
    return M.SimBaseDriver, "sim"


def aerwin_ble(stack, monkeypatch):
    from peers.aerwin_ble import Central, Peripheral   # asyncio: here only, not in every child
    central = Central()
    central.install(monkeypatch, B)
    central.add(Peripheral("AA:00:00:00:00:01"))
    return lambda: P.AerwinBleBaseDriver(None, {"timeout": 0.2}), "AA:00:00:00:00:01"


def tmg_ip(stack, monkeypatch):
    # The base driver's broadcasts go to a relay address no peer listens on.
    peer = TmgUdpPeer("127.0.0.2")
    stack.callback(peer.close)
    return lambda: P.TmgIpBaseDriver(options={"timeout": 0.2,
                                              "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]}), "127.0.0.2"


def turck_peer(ip):
    """The Turck master with the example description's device at port 0: its
    identity, direct parameter page and identification texts."""
    peer = TurckPeer(ip, udp=False)
    ids = description.described()._identity
    vid, did = ids["vendorId"], ids["deviceId"]
    peer.objects[(turck.IDENT, 0)] = turck.ident(vid, did, "DEV0")
    page = bytes([0, 0x1E, 0x0A, 0x2B, 0x11, 0x82, 0x81]) + vid.to_bytes(2, "big") + did.to_bytes(3, "big")
    peer.params[(0, 0, 0)] = page + bytes(16 - len(page))
    for index, text in ((16, b"Velkor"), (18, b"Example sensor")):
        peer.params[(0, index, 0)] = text
    return peer


FAMILIES = {
    "Sim": sim,
    "TMG-IP": tmg_ip,
    "TMG-USB": usb_family(P.TmgUsbSerialBaseDriver, TmgPeer),
    "ifm-IP": ip_family(P.IfmIpBaseDriver, IfmPeer, "127.0.18.2",
                        {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}], "eventListenerPort": free_port()}),
    "ifm-USB": usb_family(P.IfmUsbSerialBaseDriver, IfmUsbPeer),
    "IQ2-IP": ip_family(P.Iq2IpBaseDriver, Iq2TcpPeer, "127.0.0.95", tune=quick_discovery),
    "IQ2-USB": usb_family(P.Iq2UsbSerialBaseDriver, Iq2PtyPeer),
    "Turck-IP": ip_family(P.TurckIpBaseDriver, turck_peer, "127.0.0.194", tune=quick_discovery),
    "REST-IP": ip_family(P.RestIpBaseDriver, RestPeer, "127.0.0.61"),
    "aerwin-IP": ip_family(P.AerwinIpBaseDriver, AerwinUdpMaster, "127.0.0.71", {"timeout": 0.2}),
    "aerwin-BLE": aerwin_ble,
}


class Patches:
    """The setattr of pytest's monkeypatch for the child processes, which
    import no pytest: `with Patches() as mp:` undoes each on leaving, the
    last first."""
    _MISSING = object()

    def __init__(self):
        self._undo = []

    def setattr(self, target, name, value, raising=True):
        old = getattr(target, name, self._MISSING)
        if old is self._MISSING and raising:
            raise AttributeError(f"{target!r} has no attribute {name!r}")
        if isinstance(target, type):   # the class's own entry, not one it inherits
            old = target.__dict__.get(name, self._MISSING)
        self._undo.append((target, name, old))
        setattr(target, name, value)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        while self._undo:
            target, name, old = self._undo.pop()
            if old is self._MISSING:
                delattr(target, name)
            else:
                setattr(target, name, old)


@contextlib.contextmanager
def served(monkeypatch, family):
    """(make_base, address) of `family`: its peer serving at `address`, and
    a maker of new base drivers of the family (each call a new one), inside
    a fresh registry and statistics store."""
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    monkeypatch.setattr(D, "_masterIps", {})
    monkeypatch.setattr(T.CommonDriverManager, "iodd", FrontEnd())
    with contextlib.ExitStack() as stack:
        yield FAMILIES[family](stack, monkeypatch)


@contextlib.contextmanager
def opened(monkeypatch, family, options):
    """(base, master) of `family`, the master opened with `options`."""
    with served(monkeypatch, family) as (make_base, address), contextlib.ExitStack() as stack:
        base = make_base()
        stack.callback(base.close)
        master = base.getMaster(address, options, connect=True)
        stack.callback(lambda: master.connected() and master.disconnect(force=True))
        yield base, master
