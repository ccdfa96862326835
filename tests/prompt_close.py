"""What test_prompt_close.py runs in a child, each printing what it saw as
JSON: the close of a base driver whose masters stopped answering, one
master's read waiting (when the read ended and with what, how long the
close took, what the masters were sent during the close, what is left
registered), and a teardown whose master disconnect fails (what it raised,
what is left registered, connected or running)."""
import contextlib
import json
import sys
import threading
import time

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
import family_masters
from net_support import free_port
from family_masters import FrontEnd
from peers.aerwin_udp import AerwinUdpMaster
from peers.ifm import IfmPeer
from peers.iq2 import Iq2PtyPeer, Iq2TcpPeer
from peers.rest import RestPeer
from peers.tmg import TmgPeer
from peers.tmg_udp import TmgUdpPeer

D = B.IoddBaseDriver
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0}
RELAY = [{"addr": "127.0.0.9", "netmask": "/32"}]


def tmg(n, timeout):
    peers = [TmgUdpPeer("127.0.0.%d" % (2 + i)) for i in range(n)]
    base = P.TmgIpBaseDriver(options={"timeout": timeout, "interfaces": RELAY})
    masters = [base.getMaster(p.address, options={"TMG-IP": QUICK}, connect=True) for p in peers]
    return base, peers, masters, lambda m: m.read(1, 16), silent


def silent(peer):
    peer.silent = True


def tcp_masters(base, addresses, timeout):
    """TCP masters connected with a time-out that a loaded machine's peers
    keep to, then given the short one of the reads."""
    masters = [base.getMaster(a, {"tcpTimeout": 10.0, "eventCheckPeriod": 0}, connect=True) for a in addresses]
    for m in masters:
        m.tcpTimeout = timeout
    return masters


def turck(n, timeout):
    peers = [family_masters.turck_peer("127.0.0.%d" % (194 + i)) for i in range(n)]
    family_masters.host_interface("127.0.0.194")
    base = P.TurckIpBaseDriver(None, None)
    family_masters.quick_discovery(base)
    masters = tcp_masters(base, [p.ip for p in peers], timeout)
    return base, peers, masters, lambda m: m.read(0, 16), lambda p: p.actions.extend([("silence", None)] * 1000)


def iq2(n, timeout):
    peers = [Iq2TcpPeer("127.0.0.%d" % (95 + i)) for i in range(n)]
    family_masters.host_interface("127.0.0.95")
    base = P.Iq2IpBaseDriver(None, None)
    family_masters.quick_discovery(base)
    masters = tcp_masters(base, [p.address for p in peers], timeout)
    return base, peers, masters, lambda m: m.read(0, 16), lambda p: p.faults.extend([("silence",)] * 1000)


def usb(base_cls, peer_cls, silence, read):
    def open_(n, timeout):
        peers = [peer_cls() for _ in range(n)]
        B._setSerialPorts(lambda: [p.port_entry(serial="USB-%d" % i) if peer_cls is TmgPeer else p.port_entry()
                                   for i, p in enumerate(peers)])
        base = base_cls()
        masters = [base.getMaster(p.path, {"timeout": timeout, "eventCheckPeriod": 0}, connect=True) for p in peers]
        return base, peers, masters, read, silence
    return open_


def aerwin(n, timeout):
    peers = [AerwinUdpMaster("127.0.0.%d" % (71 + i)) for i in range(n)]
    base = P.AerwinIpBaseDriver(None, {"timeout": timeout, "interfaces": RELAY})
    masters = [base.getMaster(p.host, {"eventCheckPeriod": 0}, connect=True) for p in peers]
    return base, peers, masters, lambda m: m.read(0, 0), silent


# An HTTP master that takes requests and never answers them.
SILENT_HTTP = 3600


def asks_on_disconnect(masters, read):
    """The masters' disconnect asks the master something first, as a session
    end does: the close's own request, on the closing thread."""
    cls = type(masters[0])
    plain = cls.disconnect

    def disconnect(self, *args, **kwargs):
        try:
            read(self)
        except Exception:  # noqa: BLE001  (the master is silent)
            pass
        return plain(self, *args, **kwargs)
    cls.disconnect = disconnect


def rest(n, timeout):
    peers = [RestPeer("127.0.0.%d" % (61 + i)) for i in range(n)]
    family_masters.host_interface("127.0.0.61")
    base = P.RestIpBaseDriver(None, {"timeout": timeout})
    masters = [base.getMaster(p.address, {"eventCheckPeriod": 0}, connect=True) for p in peers]

    def silence(p):
        p.delay = SILENT_HTTP
        p.misbehave("delay", 1000)
    asks_on_disconnect(masters, lambda m: m.read(0, 16))
    return base, peers, masters, lambda m: m.read(0, 16), silence


def ifm(n, timeout):
    peers = [IfmPeer("127.0.18.%d" % (2 + i)) for i in range(n)]
    family_masters.host_interface("127.0.18.2")
    base = P.IfmIpBaseDriver(None, {"timeout": timeout, "interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}],
                                    "eventListenerPort": free_port()})
    masters = [base.getMaster(p.ip, {"general": {"activatePorts": "off"}, "eventCheckPeriod": 0}, connect=True)
               for p in peers]
    def silence(p):
        p.delay = SILENT_HTTP
    asks_on_disconnect(masters, lambda m: m.read(0, 16))
    return base, peers, masters, lambda m: m.read(0, 16), silence


def sent(peer):
    """What a peer was sent."""
    return peer.model.requests if isinstance(peer, IfmPeer) else peer.requests


FAMILIES = {
    "TMG-IP": tmg, "REST-IP": rest, "ifm-IP": ifm, "aerwin-IP": aerwin, "Turck-IP": turck, "IQ2-IP": iq2,
    "TMG-USB": usb(P.TmgUsbSerialBaseDriver, TmgPeer, silent, lambda m: m.read(1, 16)),
    "IQ2-USB": usb(P.Iq2UsbSerialBaseDriver, Iq2PtyPeer, lambda p: p.faults.extend([("silence",)] * 1000),
                   lambda m: m.read(0, 16)),
}


def main(family, n, timeout):
    fe = T.CommonDriverManager.iodd = FrontEnd()
    base, peers, masters, read, silence = FAMILIES[family](n, timeout)
    for p in peers:
        silence(p)
        sent(p).clear()
    ended = {}

    def waiting():
        try:
            read(masters[0])
            ended["error"] = None
        except Exception as e:  # noqa: BLE001  (reported)
            ended["error"] = type(e).__name__
        ended["at"] = time.monotonic()

    th = threading.Thread(target=waiting, daemon=True)
    th.start()
    time.sleep(0.3)
    t0 = time.monotonic()
    try:
        base.close()
        error = None
    except Exception as e:  # noqa: BLE001  (reported)
        error = "%s: %s" % (type(e).__name__, e)
    took = time.monotonic() - t0
    th.join(30)
    time.sleep(0.2)  # what the close sent last reaches the peers
    reg = D.commonDrivers
    print(json.dumps({
        "close": took, "closeError": error,
        "readEnded": ended.get("at", float("inf")) - t0, "readError": ended.get("error", "still waiting"),
        "sent": [len(sent(p)) for p in peers],
        "registered": reg.checkBaseDriverActive(type(base)),
        "connected": [m.connected() for m in masters],
        "socket": getattr(base, "_udp", None) is not None or any(getattr(m, "sock", None) for m in masters),
    }))
    if "-v" in sys.argv:
        print("\n".join(t for t in fe._logger.texts() if "TMG-IP" in t or "aerwin" in t))
    for p in peers:
        p.close()


# ---- a teardown whose master disconnect fails

def raised_by_python(*args, **kwargs):
    raise RuntimeError("replaced step failed")


# A method that raises the driver's own error from C++ whatever it is called
# with (the error never passes a Python frame), and one replaced in Python.
ORIGINS = {"C++": P.Iq2MasterDriver.prepareMultiData, "Python": raised_by_python}

TEARDOWNS = {
    "close": lambda base, master: base.close(),
    "forced family removal": lambda base, master: D.commonDrivers.removeBaseDriver(type(base), force=True),
    "forced master removal": lambda base, master: D.commonDrivers.removeMasterDriver(master.address, True),
}


def own_threads():
    return [t.name for t in threading.enumerate() if not t.daemon and t is not threading.main_thread()]


def teardown(family, name, origin):
    T.CommonDriverManager.iodd = FrontEnd()
    seen = {}
    with contextlib.ExitStack() as stack:
        make_base, target = family_masters.FAMILIES[family](stack, None)
        base = make_base()
        master = base.getMaster(target, {}, connect=True)
        reg = D.commonDrivers
        address = master.address
        cls = type(master)
        kept = cls.__dict__.get("disconnect")
        cls.disconnect = ORIGINS[origin]
        try:
            TEARDOWNS[name](base, master)
            seen["raised"] = None
        except Exception as e:  # noqa: BLE001  (reported)
            seen["raised"] = "%s: %s" % (type(e).__name__, e)
        finally:
            if kept is None:
                del cls.disconnect
            else:
                cls.disconnect = kept
        seen["masterRegistered"] = reg.checkMasterDriver(address) or reg.checkActiveMasterDriver(address)
        seen["masterConnected"] = bool(master.connected())
        seen["masterSocket"] = getattr(master, "sock", None) is not None
        seen["familyRegistered"] = reg.checkBaseDriverActive(type(base))
        seen["baseValid"] = bool(base.isValid())
        seen["baseSocket"] = getattr(base, "_udp", None) is not None
        deadline = time.monotonic() + 5
        while own_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        seen["threads"] = own_threads()
        if name != "forced master removal":
            try:
                again = type(base)() if family == "Sim" else type(base)(None, {"interfaces": RELAY, "timeout": 0.2})
                again.close()
                seen["reopened"] = True
            except Exception as e:  # noqa: BLE001  (reported)
                seen["reopened"] = "%s: %s" % (type(e).__name__, e)
        else:
            base.close()
    print(json.dumps(seen))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]))
