"""Signals in the middle of a family's exchange, run in a child process
(tests/test_interrupts.py starts one per case).  Each family here has a peer
that can hold an answer back while its serving thread waits, so that the
answer of a cut request arrives while the next request waits for its own:
the answer the next read gets tells whether the cut left the link as a
time-out does.  `main(kind, family, ...)` prints "ok" when the case holds."""
import contextlib
import faulthandler
import signal
import socket
import sys
import threading
import time

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

_store = B.IoddBaseDriver.globalStat
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store
from family_masters import FrontEnd, turck_peer  # noqa: E402
from net_support import free_port  # noqa: E402
from machine_time import Span  # noqa: E402
from peers.ifm import IfmPeer, IfmUsbPeer  # noqa: E402
from peers.iq2 import Iq2PtyPeer, Iq2TcpPeer  # noqa: E402
from peers.aerwin_udp import AerwinUdpMaster  # noqa: E402
from peers.rest import RestPeer  # noqa: E402
from peers.tmg import TmgPeer  # noqa: E402
from peers.tmg_udp import TmgUdpPeer  # noqa: E402

D = B.IoddBaseDriver
TIMEOUT = 10.0  # the read time-out: far beyond every interrupt and hold of a case
HOLD = 1.5      # how long the peer holds the answer of the cut request back: the
                # signal comes long before, however loaded the machine
SIGNAL_AT = 0.3
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0}
HTTP = ("ifm-IP", "REST-IP")  # exchanges through the HTTP client, whose own waits run handlers


class Case:
    """A master of one family and two reads with different values."""
    master = None
    stat = None
    port = 0

    def own(self, stack, peer, make_base):
        """The peer and the base driver `make_base()`, both closed at the end."""
        self.peer = peer
        stack.callback(peer.close)
        self.base = make_base()
        stack.callback(self.base.close)

    def stream(self):
        """A timed stream of the port's process data; gives its stop."""
        self.master.streamProcessDataStart(self.port, sampleTimeMs=10, timedSampling=True)
        return self.master.streamProcessDataStop

    def hold_next(self, seconds):
        """The peer's serving thread waits `seconds` before the next answer."""
        raise NotImplementedError

    def hold_mid(self, seconds):
        """The next answer's first bytes at once, the rest `seconds` later."""
        raise NotImplementedError


class TmgUsb(Case):
    def __init__(self, stack):
        self.peer = TmgPeer()
        stack.callback(self.peer.close)
        B._setSerialPorts(lambda: [self.peer.port_entry()])
        opts = {"activatePorts": "off", "eventCheckPeriod": 0, "timeout": TIMEOUT, "receiveRetries": 1}
        self.base = P.TmgUsbSerialBaseDriver(options={"TMG-USB": opts})
        stack.callback(self.base.close)
        self.master = self.base.getMaster(self.peer.path, options=opts, connect=True)
        self.reads = (lambda: self.master.read(1, 16), lambda: self.master.read(1, 17))

    port = 1

    def hold_next(self, seconds):
        self.peer.delay = seconds
        return lambda: setattr(self.peer, "delay", 0.0)

    def hold_mid(self, seconds):
        def split(answer):
            threading.Timer(seconds, self.peer.write, (answer[3:],)).start()
            return answer[:3]
        self.peer.replace = split
        return lambda: None


def open_usb(case, stack, peer, base_cls):
    B._setSerialPorts(lambda: [peer.port_entry()])
    case.own(stack, peer, base_cls)
    opts = {"timeout": TIMEOUT, "receiveRetries": 1, "activatePorts": "off", "eventCheckPeriod": 0}
    case.master = case.base.getMaster(peer.path, opts, True)


class IfmUsb(Case):
    def __init__(self, stack):
        open_usb(self, stack, IfmUsbPeer(), P.IfmUsbSerialBaseDriver)
        self.reads = (lambda: self.master._getTlgValue("/deviceinfo/vendor/getdata", None),
                      lambda: self.master._getTlgValue("/deviceinfo/serialnumber/getdata", None))

    def hold_next(self, seconds):
        self.peer.hold = seconds
        return lambda: setattr(self.peer, "hold", 0.0)


class Iq2(Case):
    def hold_next(self, seconds):
        self.peer.faults.append(("delay", seconds))
        return lambda: None

    def hold_mid(self, seconds):
        self.peer.faults.append(("split", 2, seconds))
        return lambda: None


class Iq2Usb(Iq2):
    def __init__(self, stack):
        peer = Iq2PtyPeer()
        peer.parameters[0x11] = b"\x03\x04"
        open_usb(self, stack, peer, P.Iq2UsbSerialBaseDriver)
        self.reads = (lambda: self.master._readParam(0x10, None), lambda: self.master._readParam(0x11, None))


class Iq2Ip(Iq2):
    def __init__(self, stack):
        peer = Iq2TcpPeer("127.0.0.95")
        peer.parameters[0x11] = b"\x03\x04"
        self.own(stack, peer, lambda: P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1",
                                                                                "netmask": "/32"}]}))
        opts = self.base.getOptions({"IQ2-IP": {"tcpTimeout": TIMEOUT, "eventCheckPeriod": 0}})
        self.master = P.Iq2IpMasterDriver(self.base, self.peer.address, opts, True)
        self.reads = (lambda: self.master._readParam(0x10, None), lambda: self.master._readParam(0x11, None))


class TurckIp(Case):
    def __init__(self, stack):
        B._setHostInterfaces([(socket.AF_INET, "127.0.0.194", "255.255.255.255", "127.0.0.194")])
        stack.callback(B._setHostInterfaces, None)
        self.own(stack, turck_peer("127.0.0.194"), P.TurckIpBaseDriver)
        opts = self.base.getOptions({"Turck-IP": {"eventCheckPeriod": 0, "tcpTimeout": TIMEOUT}})
        self.master = P.TurckIpMasterDriver(self.base, self.peer.ip, opts, True)
        self.stat = self.master._getStat(0)
        self.reads = (lambda: self.master.read(0, 16, 0, self.stat), lambda: self.master.read(0, 18, 0, self.stat))

    def hold_next(self, seconds):
        self.peer.misbehave("delay", seconds)
        return lambda: None


class IfmIp(Case):
    def __init__(self, stack):
        self.own(stack, IfmPeer("127.0.18.2"), lambda: P.IfmIpBaseDriver(None, {
            "interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}], "eventListenerPort": free_port(),
            "timeout": TIMEOUT}))
        opts = self.base.getOptions({"general": {"activatePorts": "off", "eventCheckPeriod": 0}})
        self.master = P.IfmIpMasterDriver(self.base, "127.0.18.2", opts, True)
        self.reads = (lambda: self.master._getTlgValue("/deviceinfo/vendor/getdata", None),
                      lambda: self.master._getTlgValue("/deviceinfo/serialnumber/getdata", None))

    def hold_next(self, seconds):
        self.peer.delay = seconds
        return lambda: setattr(self.peer, "delay", 0)


class TmgIp(Case):
    def __init__(self, stack):
        self.own(stack, TmgUdpPeer("127.0.0.2"), lambda: P.TmgIpBaseDriver(options={
            "timeout": TIMEOUT, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]}))
        self.master = self.base.getMaster("127.0.0.2", options={"TMG-IP": QUICK}, connect=True)
        self.reads = (lambda: self.master.read(1, 16), lambda: self.master.read(1, 17))
        self.port = 1

    def hold_next(self, seconds):
        self.peer.delay = seconds
        return lambda: setattr(self.peer, "delay", 0)


class AerwinIp(Case):
    def __init__(self, stack):
        B._setHostInterfaces([(socket.AF_INET, "127.0.0.71", "255.255.255.255", "127.0.0.71")])
        stack.callback(B._setHostInterfaces, None)
        self.own(stack, AerwinUdpMaster("127.0.0.71", isdu={(16, 0): b"aer-win", (18, 0): b"probe"}),
                 lambda: P.AerwinIpBaseDriver(None, {"timeout": TIMEOUT}))
        self.master = self.base.getMaster("127.0.0.71", {"general": QUICK}, True)
        self.reads = (lambda: self.master.read(0, 16), lambda: self.master.read(0, 18))

    def hold_next(self, seconds):
        self.peer.plan = [("delay", seconds)]
        return lambda: None


class RestIp(Case):
    def __init__(self, stack):
        self.own(stack, RestPeer("127.0.0.61"), lambda: P.RestIpBaseDriver(None, {
            "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}], "timeout": TIMEOUT}))
        self.master = self.base.getMaster(self.peer.address, {"general": dict(QUICK, checkDevSetPortRepeats=0)},
                                          True)
        self.stat = self.master._getStat(0)
        self.peer.params[0][(17, 0)] = b"other"
        self.reads = (lambda: self.master.read(0, 16, 0, self.stat), lambda: self.master.read(0, 17, 0, self.stat))

    def hold_next(self, seconds):
        self.peer.delay = seconds
        self.peer.misbehave("delay")
        return lambda: None


FAMILIES = {"TMG-USB": TmgUsb, "ifm-USB": IfmUsb, "IQ2-USB": Iq2Usb, "IQ2-IP": Iq2Ip, "Turck-IP": TurckIp, "ifm-IP": IfmIp,
            "TMG-IP": TmgIp, "aerwin-IP": AerwinIp, "REST-IP": RestIp}


class Raised(Exception):
    """What a test's own signal handler raises."""


def signal_later(signum, after=SIGNAL_AT):
    """Sends `signum` to the main thread `after` seconds from now."""
    main = threading.main_thread().ident
    timer = threading.Timer(after, signal.pthread_kill, (main, signum))
    timer.daemon = True
    timer.start()
    return timer


@contextlib.contextmanager
def opened(family):
    D.globalStat = T.Statistics(P.driverlist)
    T.CommonDriverManager.iodd = FrontEnd()
    with contextlib.ExitStack() as stack:
        case = FAMILIES[family](stack)
        stack.callback(lambda: case.master.connected() and case.master.disconnect(force=True))
        yield case


def cut_read(family, how, at="before"):
    """A read cut by a signal while the peer holds its answer back (all of it,
    or the rest after its first bytes): the cut read raises the handler's
    error, and the reads after it get their own values."""
    if how == "ctrl-c":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        expected = KeyboardInterrupt
    else:
        def handler(signum, frame):
            raise Raised()
        signal.signal(signal.SIGUSR1, handler)
        expected = Raised
    with opened(family) as case:
        read_a, read_b = case.reads
        a, b = read_a(), read_b()
        assert a != b, (a, b)
        release = (case.hold_next if at == "before" else case.hold_mid)(HOLD)
        signal_later(signal.SIGINT if how == "ctrl-c" else signal.SIGUSR1)
        start = time.monotonic()
        try:
            read_a()
        except expected:
            pass
        else:
            raise AssertionError("the read was not cut")
        assert time.monotonic() - start < TIMEOUT / 2   # by the signal, not by the time-out
        release()
        # Sent while the peer still holds the cut request's answer back.
        assert read_b() == b
        assert read_a() == a
        assert read_b() == b


OWN_CALL = ("the driver is called from inside its own call on this thread (a signal handler or a callback), "
            "which holds the lock it needs")
BUSY_CALL = ("the driver is called from a signal handler inside a driver call on this thread, which holds driver "
             "locks, and what it needs is busy: waiting for it could deadlock")

CALLS = {
    "close": lambda case: case.base.close(),
    "read": lambda case: case.reads[1](),
    "disconnect": lambda case: case.master.disconnect(),
    "reconnect": lambda case: case.master.reconnect(),
    "stop": lambda case: case.master.streamProcessDataStop(),
}


def handler_calls(family, call):
    """A SIGTERM handler that calls the driver while the main thread reads
    on the same master: the handler's call works (or fails with an error of
    its own), the read ends, and nothing waits for a lock its own thread
    holds."""
    seen = []

    def handler(signum, frame):
        try:
            seen.append(("=", CALLS[call](case)))
        except Exception as e:
            seen.append((type(e).__name__, str(e)))
    signal.signal(signal.SIGTERM, handler)
    with opened(family) as case:
        read_a, read_b = case.reads
        b = read_b()
        if call == "stop":
            case.stream()
        release = case.hold_next(HOLD)
        signal_later(signal.SIGTERM)
        try:
            read_a()
            outcome = "returned"
        except Exception as e:
            outcome = type(e).__name__
        release()
        assert len(seen) == 1, seen
        # The handler runs inside the read's wait: what needs a lock the read
        # holds, or one busy meanwhile, refuses it clearly, and the read goes
        # on to its own answer.
        assert seen[0][0] == "=" or seen[0] in (("RuntimeError", OWN_CALL), ("RuntimeError", BUSY_CALL)), seen
        if call == "read" and seen[0][0] == "=":
            assert seen[0][1] == b, seen
        assert outcome == "returned" or call != "read", outcome
        if call in ("read", "reconnect"):
            assert read_b() == b
        print("read:", outcome, "handler:", seen[0][0])


def lock_wait(family):
    """Ctrl-C while the main thread waits for the line's exchange lock that
    a timed stream's read holds (the peer holds its answer back)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with opened(family) as case:
        read_a = case.reads[0]
        a = read_a()
        stop = case.stream()
        try:
            time.sleep(0.1)
            release = case.hold_next(6.0)   # the stream's next read holds the line
            time.sleep(0.1)
            signal_later(signal.SIGINT)
            span = Span()
            try:
                read_a()
            except KeyboardInterrupt:
                took = span.own()
            else:
                raise AssertionError("the wait was not cut")
            release()
            # within far less than the stream read's hold of the line (the
            # time a loaded machine kept this thread from a core taken out)
            assert took < 3.0, took
        finally:
            stop()
        assert read_a() == a


def main(kind, *args):
    faulthandler.dump_traceback_later(60, exit=True)
    {"cut": cut_read, "handler": handler_calls, "lock": lock_wait}[kind](*args)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:])
