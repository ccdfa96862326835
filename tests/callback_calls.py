"""The child script of tests/test_callback_calls.py: one family's masters
against their peer, a user callback of one kind that calls the driver from
inside, then calls from the main thread.

    python callback_calls.py FAMILY KIND CALLS...

KIND is the callback: `event` (the event callback), `timed` and `hardware`
(a stream callback at its ticks), `final` (the stream callback called with
the samples the stop reads last).  Each of CALLS is made by one call of the
callback, in turn (a stream callback's later calls make none).  What every
call gave is printed; then a read from the main thread, the stream's stop,
the masters' disconnect and the base drivers' close, each printed.  A hang
dumps every thread's stack and ends the child."""
import faulthandler
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "examples"))

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
import velkor.base._Mimicor as M  # noqa: E402

# Each call and each step below waits at most this long; the child's own end
# comes at HANG.
STEP = 30
HANG = 100


class FrontEnd:
    _logger = T.Logger(0, "callback calls")


T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.globalStat = T.Statistics(P.driverlist + [M.Sim])


class Family:
    """`base`, `master` and `master2` (another master of the same base
    driver, or None), the port and ISDU index a read reads, `pd` a process
    data value the port takes, `event()` makes the master report an event."""
    port, index, pd, master2 = 1, 16, b"\x01", None
    hardware = True

    def event(self):
        raise NotImplementedError


class Sim(Family):
    def __init__(self):
        import description
        self.base = M.SimBaseDriver(options={"initMaster": ""})
        self.master = self.base.createSimMasterDriver("sim", 4, options={"eventCheckPeriod": 0.05})
        self.master.connect({"eventCheckPeriod": 0.05})
        self.dev = self.master.createSimDevice(1, description.described())
        self.dev.connect()
        self.master2 = self.base.createSimMasterDriver("sim2", 2, options={"eventCheckPeriod": 0})
        self.master2.connect({"eventCheckPeriod": 0})
        self.dev2 = self.master2.createSimDevice(1, description.described())
        self.dev2.connect()

    def event(self):
        EV = B.Portdev
        self.master.triggerEvent(self.port, 0x1800, EV.EventType.NOTIFICATION, EV.EventMode.SINGLE_SHOT)


class TmgIp(Family):
    peer_ids = {}    # the peers' vendor and device IDs (none: the peer's own)

    def __init__(self):
        from peers.tmg_udp import TmgUdpPeer, event
        self._event = event
        self.peer, self.peer2 = (TmgUdpPeer(a, **self.peer_ids) for a in ("127.0.0.2", "127.0.0.3"))
        self.base = P.TmgIpBaseDriver(options={"timeout": 0.5,
                                               "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
        opts = {"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0.05}}
        self.master = self.base.getMaster("127.0.0.2", options=opts, connect=True)
        self.master2 = self.base.getMaster("127.0.0.3", options={"TMG-IP": {"activatePorts": "off",
                                                                            "eventCheckPeriod": 0}}, connect=True)

    def event(self):
        self.peer.write(self._event(1, 0x1800))


class Balluff(TmgIp):
    """TMG IP masters of Balluff's vendor ID, with their web pages."""
    peer_ids = {"vid": 888, "did": 18}

    def __init__(self):
        from peers.balluff_web import BalluffWeb
        self.web, self.web2 = BalluffWeb("127.0.0.2"), BalluffWeb("127.0.0.3")
        super().__init__()


class Rest(Family):
    hardware = False
    port = 0

    def __init__(self):
        from peers.rest import RestPeer
        self.peer, self.peer2 = RestPeer("127.0.0.61"), RestPeer("127.0.0.62", mac="AA:BB:CC:00:00:02")
        self.base = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
        opts = {"general": {"eventCheckPeriod": 0.05, "checkDevSetPortRepeats": 0}}
        self.master = self.base.getMaster(self.peer.address, options=opts, connect=True)
        self.master2 = self.base.getMaster(self.peer2.address, options={"general": {
            "eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}}, connect=True)


class Turck(Family):
    hardware = False

    def __init__(self):
        from net_support import inet
        from peers.turck import TurckPeer
        B._setHostInterfaces([inet("127.0.0.190", "255.255.255.255", "127.0.0.190"),
                              inet("127.0.0.191", "255.255.255.255", "127.0.0.191")])
        self.peer, self.peer2 = TurckPeer("127.0.0.190"), TurckPeer("127.0.0.191")
        self.base = P.TurckIpBaseDriver()
        self.master = self.base.getMaster("127.0.0.190", {"Turck-IP": {"eventCheckPeriod": 0.05}}, connect=True)
        self.master2 = self.base.getMaster("127.0.0.191", {"Turck-IP": {"eventCheckPeriod": 0}}, connect=True)


class IfmIp(Family):
    def __init__(self):
        from ifm_support import base_options
        from peers.ifm import IfmPeer
        self.peer, self.peer2 = IfmPeer("127.0.18.2"), IfmPeer("127.0.18.3")
        self.base = P.IfmIpBaseDriver(None, base_options())
        opts = {"general": {"activatePorts": "off", "eventCheckPeriod": 0.05}}
        self.master = self.base.getMaster("127.0.18.2", opts, True)
        self.master2 = self.base.getMaster("127.0.18.3", {"general": {"activatePorts": "off",
                                                                      "eventCheckPeriod": 0}}, True)


class AerwinUdp(Family):
    hardware = False

    def __init__(self):
        from net_support import inet
        from peers.aerwin_udp import AerwinUdpMaster
        B._setHostInterfaces([inet("127.0.0.254", "255.255.255.255", "127.0.0.254")])
        self.peer = AerwinUdpMaster("127.0.0.71")
        self.peer2 = AerwinUdpMaster("127.0.0.72", serial=b"\x01\xac")
        self.base = P.AerwinIpBaseDriver(None, {"timeout": 0.5})
        self.master = self.base.getMaster("127.0.0.71", connect=True)
        self.master2 = self.base.getMaster("127.0.0.72", connect=True)


class TmgUsb(Family):
    def __init__(self):
        from peers.tmg import TmgPeer, event
        self._event = event
        self.peer, self.peer2 = TmgPeer(), TmgPeer()
        B._setSerialPorts(lambda: [self.peer.port_entry(), self.peer2.port_entry()])
        opts = {"activatePorts": "off", "eventCheckPeriod": 0.05, "timeout": 2.0, "receiveRetries": 2}
        self.base = P.TmgUsbSerialBaseDriver(options={"TMG-USB": opts})
        self.master = self.base.getMaster(self.peer.path, options=opts, connect=True)
        self.master2 = self.base.getMaster(self.peer2.path, options=dict(opts, eventCheckPeriod=0), connect=True)

    def event(self):
        self.peer.write(self._event(1, 0x1800))


class Iq2Ip(Family):
    hardware = False

    def __init__(self):
        from peers.iq2 import Iq2TcpPeer
        self.peer, self.peer2 = Iq2TcpPeer("127.0.0.161"), Iq2TcpPeer("127.0.0.162")
        self.base = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.169", "netmask": "/32"}]})
        self.master = self.base.getMaster(self.peer.address, {"IQ2-IP": {"tcpTimeout": 2.0,
                                                                         "eventCheckPeriod": 0.1}}, connect=True)
        self.master2 = self.base.getMaster(self.peer2.address, {"IQ2-IP": {"tcpTimeout": 2.0,
                                                                           "eventCheckPeriod": 0}}, connect=True)


class UsbFamily(Family):
    """A USB family's masters on two pty peers of `peer_class`."""
    hardware = False
    base_class = options = None

    def __init__(self):
        self.peer, self.peer2 = self.peer_class(), self.peer_class()
        B._setSerialPorts(lambda: [self.peer.port_entry(), self.peer2.port_entry()])
        self.base = getattr(P, self.base_class)()
        self.master = self.base.getMaster(self.peer.path, self.options, True)
        self.master2 = self.base.getMaster(self.peer2.path, dict(self.options, eventCheckPeriod=0), True)


class IfmUsb(UsbFamily):
    from peers.ifm import IfmUsbPeer as peer_class
    base_class = "IfmUsbSerialBaseDriver"
    options = {"timeout": 2.0, "activatePorts": "off", "eventCheckPeriod": 0.1}


class Iq2Usb(UsbFamily):
    from peers.iq2 import Iq2PtyPeer as peer_class
    base_class = "Iq2UsbSerialBaseDriver"
    options = {"timeout": 2.0, "eventCheckPeriod": 0.1}


FAMILIES = {"iq2-ip": Iq2Ip, "ifm-usb": IfmUsb, "iq2-usb": Iq2Usb, "tmg-usb": TmgUsb, "balluff": Balluff, "sim": Sim, "tmg-ip": TmgIp, "rest": Rest, "turck": Turck, "ifm-ip": IfmIp, "aerwin-udp": AerwinUdp}


def close_family(fam):
    """Disconnects the family's masters that are connected and closes its
    base driver."""
    for master in (fam.master, fam.master2):
        if master is not None and master.connected():
            master.disconnect(force=True)
    fam.base.close()


def other_family(fam):
    """A simulated master: another family's master, of its own base driver
    (of the simulator's one base driver for the simulator)."""
    import description
    base = None if isinstance(fam, Sim) else M.SimBaseDriver(options={"initMaster": ""})
    master = (base or fam.base).createSimMasterDriver("other", 2, options={"eventCheckPeriod": 0})
    master.connect({"eventCheckPeriod": 0})
    master.createSimDevice(1, description.described()).connect()
    return base, master


def outcome(fn):
    try:
        r = fn()
    except Exception as e:  # noqa: BLE001  (the outcome is printed)
        return "%s(%s)" % (type(e).__name__, str(e)[:80])
    return "ok" if r is None or not isinstance(r, (bytes, bytearray, str)) else "ok " + repr(r)[:40]


def main(family_name, kind, calls):
    faulthandler.dump_traceback_later(HANG, exit=True)
    fam = FAMILIES[family_name]()
    other_base, other = other_family(fam)
    m = fam.master
    results = []
    done = threading.Event()
    restart = {}

    def start_stream(callback):
        timed = kind == "timed" or not fam.hardware
        m.streamProcessDataStart(fam.port, sampleTimeMs=50, timedSampling=timed, callback=callback)

    actions = {
        "read": lambda: m.read(fam.port, fam.index),
        "write": lambda: m.write(fam.port, 24, 0, b"tag", None),
        "readProcessData": lambda: m.readProcessData(fam.port, None),
        "writeProcessData": lambda: m.writeProcessData(fam.port, fam.pd, None),
        "eventPeriod": lambda: setattr(m, "eventCheckPeriod", 0.1),
        "reconnect": lambda: m.reconnect(),
        "master2": lambda: fam.master2.read(fam.port, fam.index) if fam.master2 else None,
        "otherFamily": lambda: other.read(1, 16),
        "stop": lambda: m.streamProcessDataStop(),
        "restart": lambda: (m.streamProcessDataStop(), start_stream(None))[1],
        "disconnect": lambda: m.disconnect(force=True),
        "close": lambda: fam.base.close(),
    }
    pending = list(calls)
    busy = threading.Lock()

    def callback(*args):
        if not busy.acquire(blocking=False):
            return                      # a call from inside the call (a stop's last samples)
        try:
            if kind == "final" and "stopping" not in restart:
                return
            if not pending:
                return
            name = pending.pop(0)
            results.append((name, outcome(actions[name])))
            if not pending:
                done.set()
        finally:
            busy.release()

    if kind == "event":
        m.setEventCallback(None, callback)
        while not done.is_set():
            fam.event()
            done.wait(0.2)
    elif kind == "final":
        # A stop whose last read finds no sample calls nobody: stop again.
        for _ in range(10 * len(calls)):
            if not pending:
                break
            start_stream(callback)
            time.sleep(0.1)
            restart["stopping"] = True
            outcome(m.streamProcessDataStop)
            restart.pop("stopping")
            if m.isStreamingActive():
                outcome(m.streamProcessDataStop)
            if not m.connected():
                break
    else:
        start_stream(callback)
        done.wait(STEP * len(calls))
    for name, got in results:
        print("call %s: %s" % (name, got), flush=True)
    print("done" if done.is_set() else "not done: %s" % pending, flush=True)
    # From the main thread: a read, the stop, the disconnect and the close.
    print("main read: %s" % outcome(actions["read"]), flush=True)
    if m.isStreamingActive():
        print("main stop: %s" % outcome(m.streamProcessDataStop), flush=True)
    for master in (m, fam.master2, other):
        if master is not None and master.connected():
            outcome(lambda: master.disconnect(force=True))
    print("main close: %s" % outcome(fam.base.close), flush=True)
    if other_base is not None:
        other_base.close()
    print("closed", flush=True)


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2], sys.argv[3:])
    except BaseException:
        import traceback
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(2)
