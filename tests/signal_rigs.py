"""Two masters of one family against their peers, as the signal tables use
them (tests/signal_cases.py, run in a child process): `Rig(family, timeout)`
opens the family's base driver and two masters, reads two known values of
each, and can make the first master's peer hold its answers back.

Each family gives, in FAMILIES:
  new_base(timeout)        a new base driver of the family;
  peers()                  the peers of the two masters (made once);
  connect(base, peer, t)   the master of `peer`, connected;
  reads                    two calls (master -> value) whose values differ;
  port                     the port a stream, a write and an upload use;
  streams                  the streams the family's master records:
                           (timed, sample time in ms) each;
  stop_asks                whether the stop of the master's own stream
                           waits for the master's answer;
  hold(peer, seconds)      the peer waits `seconds` before its answers
                           from now on; gives the call that ends the hold
                           (answers held meanwhile still come late);
  stock(master, peer)      data storage content to upload, or None where the
                           family keeps none."""
import os
import sys

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

_store = B.IoddBaseDriver.globalStat
import velkor.base._Mimicor as M  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store

from family_masters import FrontEnd, host_interface, quick_discovery, turck_peer  # noqa: E402
from net_support import free_port  # noqa: E402
from peers.aerwin_udp import AerwinUdpMaster  # noqa: E402
from peers.ifm import IfmPeer, IfmUsbPeer  # noqa: E402
from peers.iq2 import Iq2PtyPeer, Iq2TcpPeer  # noqa: E402
from peers.rest import RestPeer  # noqa: E402
from peers.tmg import TmgPeer  # noqa: E402
from peers.tmg_udp import TmgUdpPeer  # noqa: E402

D = B.IoddBaseDriver
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import description  # noqa: E402

QUICK = {"activatePorts": "off", "eventCheckPeriod": 0}
RELAY = [{"addr": "127.0.0.9", "netmask": "/32"}]
LOOPBACK = [{"addr": "127.0.0.1", "netmask": "/32"}]
# Data storage content of the masters that keep some.
CONTENT = (0x123, 0x456789, 0x11223344, [(0x40, 0), (0x41, 1)], {0x40: {0: b"\xaa\xbb"}, 0x41: {1: bytes(range(20))}},
           None)


def attr_hold(name):
    """A hold through a peer attribute read before each answer."""
    def hold(peer, seconds):
        setattr(peer, name, seconds)
        return lambda: setattr(peer, name, 0)
    return hold


def queued_hold(queue, item):
    """A hold through a peer's list of faults taken one per request: each
    request from now on waits, until the list is cleared."""
    def hold(peer, seconds):
        q = queue(peer)
        q.extend([item(seconds)] * 50)
        return q.clear
    return hold


def rest_hold(peer, seconds):
    peer.delay = seconds
    peer.misbehave("delay", 50)
    return peer._bad.clear


TIMED, HARDWARE = (True, 20), (False, 50)


class Family:
    port = 1
    streams = (TIMED,)
    stop_asks = False
    reads = (lambda m: m.read(1, 16), lambda m: m.read(1, 17))
    hold = None

    def stock(self, master, peer):
        return None


class Sim(Family):
    streams = (TIMED, HARDWARE)
    stop_asks = True
    reads = (lambda m: m.read(1, 18), lambda m: m.read(1, 19))

    def peers(self):
        return ("sim", "sim2")

    def new_base(self, timeout):
        return M.SimBaseDriver(options={"initMaster": ""})

    def connect(self, base, name, timeout):
        m = base.createSimMasterDriver(name, 4, options={"eventCheckPeriod": 0})
        m.connect({"eventCheckPeriod": 0})
        for port in (1, 2):
            m.createSimDevice(port, description.described()).connect()
        return m

    def stock(self, master, peer):
        # a device whose data storage asks to be uploaded
        master.setPortConfig(2, dsCfg=B.PortmastDriver.DataStorageCfg.UPLOAD_DOWNLOAD, inBytes=None, outBytes=None)
        return lambda m: m.getDataStorage(2)


class TmgUsb(Family):
    streams = (TIMED, HARDWARE)
    stop_asks = True
    hold = staticmethod(attr_hold("delay"))

    def peers(self):
        ps = [TmgPeer(), TmgPeer()]
        B._setSerialPorts(lambda: [p.port_entry(serial="TMG-%d" % i) for i, p in enumerate(ps)])
        return ps

    def options(self, timeout):
        return {"activatePorts": "off", "eventCheckPeriod": 0, "timeout": timeout, "receiveRetries": 1}

    def new_base(self, timeout):
        return P.TmgUsbSerialBaseDriver(options={"TMG-USB": self.options(timeout)})

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.path, options=self.options(timeout), connect=True)

    def stock(self, master, peer):
        master.setDataStorage(2, *CONTENT)
        return lambda m: m.getDataStorage(2)


class UsbFamily(Family):
    base_class = None

    def new_base(self, timeout):
        return getattr(P, self.base_class)()

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.path, {"timeout": timeout, "receiveRetries": 1, "activatePorts": "off",
                                          "eventCheckPeriod": 0}, True)


class IfmUsb(UsbFamily):
    base_class = "IfmUsbSerialBaseDriver"
    hold = staticmethod(attr_hold("hold"))
    reads = (lambda m: m._getTlgValue("/deviceinfo/vendor/getdata", None),
             lambda m: m._getTlgValue("/deviceinfo/serialnumber/getdata", None))

    def peers(self):
        ps = [IfmUsbPeer(), IfmUsbPeer()]
        B._setSerialPorts(lambda: [p.port_entry(pid=0x1060 + i) for i, p in enumerate(ps)])
        return ps


class Iq2Usb(UsbFamily):
    base_class = "Iq2UsbSerialBaseDriver"
    port = 0
    hold = staticmethod(queued_hold(lambda p: p.faults, lambda s: ("delay", s)))
    reads = (lambda m: m._readParam(0x10, None), lambda m: m._readParam(0x11, None))

    def peers(self):
        ps = [Iq2PtyPeer(), Iq2PtyPeer(serial="IQ2-SER-2")]
        for p in ps:
            p.parameters[0x11] = b"\x03\x04"
        B._setSerialPorts(lambda: [p.port_entry() for p in ps])
        return ps


class TmgIp(Family):
    streams = (TIMED, HARDWARE)
    stop_asks = True
    hold = staticmethod(attr_hold("delay"))
    ids = {}

    def peers(self):
        return [TmgUdpPeer("127.0.0.2", **self.ids), TmgUdpPeer("127.0.0.3", **self.ids)]

    def new_base(self, timeout):
        return P.TmgIpBaseDriver(options={"timeout": timeout, "interfaces": RELAY})

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.address, options={"TMG-IP": QUICK}, connect=True)

    def stock(self, master, peer):
        peer.ports[2].dsImage = master._genDataStorageData(*CONTENT)
        return lambda m: m.getDataStorage(2)


class Balluff(TmgIp):
    """TMG IP masters of Balluff's vendor ID, with their web pages."""
    ids = {"vid": 888, "did": 18}

    def peers(self):
        from peers.balluff_web import BalluffWeb
        webs = [BalluffWeb("127.0.0.2"), BalluffWeb("127.0.0.3")]
        ps = super().peers()
        for p, w in zip(ps, webs):
            p.web = w
            close = p.close
            p.close = lambda close=close, w=w: (close(), w.close())
        return ps


class AerwinIp(Family):
    port = 0
    streams = ((False, 250),)   # the master sends its process data only by itself
    hold = staticmethod(queued_hold(lambda p: p.plan, lambda s: ("delay", s)))
    reads = (lambda m: m.read(0, 16), lambda m: m.read(0, 18))

    def peers(self):
        host_interface("127.0.0.71")
        isdu = {(16, 0): b"aer-win", (18, 0): b"probe"}
        return [AerwinUdpMaster("127.0.0.71", isdu=dict(isdu)),
                AerwinUdpMaster("127.0.0.72", serial=b"\x01\xac", isdu=dict(isdu))]

    def new_base(self, timeout):
        return P.AerwinIpBaseDriver(None, {"timeout": timeout})

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.host, {"general": QUICK}, True)


class TurckIp(Family):
    port = 0
    hold = staticmethod(queued_hold(lambda p: p.actions, lambda s: ("delay", s)))
    reads = (lambda m: m.read(0, 16, 0, None), lambda m: m.read(0, 18, 0, None))

    def peers(self):
        host_interface("127.0.0.194")
        return [turck_peer("127.0.0.194"), turck_peer("127.0.0.195")]

    def new_base(self, timeout):
        base = P.TurckIpBaseDriver()
        quick_discovery(base)
        return base

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.ip, {"Turck-IP": {"eventCheckPeriod": 0, "tcpTimeout": timeout}}, True)


class Iq2Ip(Family):
    port = 0
    hold = staticmethod(queued_hold(lambda p: p.faults, lambda s: ("delay", s)))
    reads = Iq2Usb.reads

    def peers(self):
        host_interface("127.0.0.95")
        ps = [Iq2TcpPeer("127.0.0.95"), Iq2TcpPeer("127.0.0.96")]
        for p in ps:
            p.parameters[0x11] = b"\x03\x04"
        return ps

    def new_base(self, timeout):
        base = P.Iq2IpBaseDriver(None, {"interfaces": LOOPBACK})
        quick_discovery(base)
        return base

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.address, {"IQ2-IP": {"tcpTimeout": timeout, "eventCheckPeriod": 0}}, True)


class RestIp(Family):
    port = 0
    hold = staticmethod(rest_hold)
    reads = (lambda m: m.read(0, 16, 0, None), lambda m: m.read(0, 17, 0, None))

    def peers(self):
        ps = [RestPeer("127.0.0.61"), RestPeer("127.0.0.62", mac="AA:BB:CC:00:00:02")]
        for p in ps:
            p.params[0][(17, 0)] = b"other"
        return ps

    def new_base(self, timeout):
        return P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
                                         "timeout": timeout})

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.address, {"general": dict(QUICK, checkDevSetPortRepeats=0)}, True)

    def stock(self, master, peer):
        return lambda m: m.getDataStorage(0)


class IfmIp(Family):
    hold = staticmethod(attr_hold("delay"))
    reads = IfmUsb.reads
    listener = None

    def peers(self):
        self.listener = free_port()
        return [IfmPeer("127.0.18.2"), IfmPeer("127.0.18.3")]

    def new_base(self, timeout):
        return P.IfmIpBaseDriver(None, {"interfaces": LOOPBACK, "eventListenerPort": self.listener,
                                        "timeout": timeout})

    def connect(self, base, peer, timeout):
        return base.getMaster(peer.ip, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True)

    def stock(self, master, peer):
        master.setDataStorage(1, *CONTENT)
        return lambda m: m.getDataStorage(1)


FAMILIES = {"Sim": Sim, "TMG-USB": TmgUsb, "IQ2-USB": Iq2Usb, "ifm-USB": IfmUsb, "TMG-IP": TmgIp,
            "Balluff": Balluff, "aerwin-IP": AerwinIp, "Turck-IP": TurckIp, "IQ2-IP": Iq2Ip, "REST-IP": RestIp,
            "ifm-IP": IfmIp}
# Families whose peer can hold its answers back (the simulator answers at once).
HELD = [f for f in FAMILIES if FAMILIES[f].hold is not None]


class Rig:
    """The family's base driver and masters `master` and `master2`, with the
    values `a`, `b` of the first master's two reads."""

    def __init__(self, family, timeout):
        D.globalStat = T.Statistics(P.driverlist + [M.Sim])
        T.CommonDriverManager.iodd = FrontEnd()
        self.name, self.fam, self.timeout = family, FAMILIES[family](), timeout
        self.peer, self.peer2 = self.fam.peers()
        self.port, self.streams = self.fam.port, self.fam.streams
        self.open()
        self.read_a, self.read_b = (lambda r=r: r(self.master) for r in self.fam.reads)
        self.a, self.b = self.read_a(), self.read_b()
        assert self.a != self.b, (self.a, self.b)
        self.b2 = self.fam.reads[1](self.master2)
        self.upload = self.fam.stock(self.master, self.peer)
        self.image = self.upload(self.master) if self.upload else None

    def open(self):
        self.base = self.fam.new_base(self.timeout)
        self.master = self.fam.connect(self.base, self.peer, self.timeout)
        self.master2 = self.fam.connect(self.base, self.peer2, self.timeout)

    def hold(self, seconds):
        return self.fam.hold(self.peer, seconds)

    def check_reads(self):
        """The first master's reads give their own values, in either order."""
        for read, want in ((self.read_b, self.b), (self.read_a, self.a), (self.read_b, self.b)):
            got = read()
            assert got == want, (got, want)

    def close(self):
        for p in (self.peer, self.peer2):
            if hasattr(p, "close"):
                p.close()
