"""A process forked from a running driver, the way a `multiprocessing`
worker started with "fork" is: the child inherits the drivers, their
sockets, lines and registry, but none of their threads.

    python fork_support.py FAMILY ACTION[,ACTION...] [STATE]

Opens FAMILY's driver against its peer (in this process), reads, then for
each ACTION forks a child that does it with what it inherited:

- close: closes the inherited master and base driver, then ends normally;
- use: reads through the inherited master once (its value or an ordinary
  error; never another value), then ends normally;
- leave: ends normally without touching them;
- delayed: (sim) triggers a delayed event of its own, which returns and
  arrives in its queue.

STATE: "streaming", a timed stream of the parent reads beside the forks
(its tick may hold the master's locks at a fork); "hardware", the master
streams to the parent beside the forks (a child's close leaves that stream
to the parent: it sends no stop and reads none of its samples; the stream
goes on and the parent's stop ends it); "held", another thread
of the parent holds every lock of the master and its base driver across the
forks, those kept per master in dictionaries too (sim-device: it runs the
value function of the device's process data); the parent reads once it has
let them go; (sim) "ticking", an event callback of the parent runs across
the forks (the child's close waits for no tick of the parent); (sim) "pending", a
delayed event pending at each fork (the parent's sleeper thread waits for
it); "ran", one delayed event ran in the parent before (its sleeper thread
has ended).

The parent waits for each child (a child that does not end within its
bound is sent SIGABRT: faulthandler prints its threads' stacks; with
FORK_GDB set, gdb prints their native stacks first), then reads
READS times: every value must be the one read before the fork.  A hang of
the parent itself prints its stacks and ends it (see watch).
Prints a line per action, "<action>: child=<outcome> parent=<n> ok".
"""
import faulthandler
import os
import signal
import socket
import sys
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Mimicor as M  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ
SLOW = 6 if SANITIZED else 1
CHILD_LIMIT = 30 * SLOW   # the child's whole run
PARENT_LIMIT = 90 * SLOW  # one step of the parent
READS = 20

D = B.IoddBaseDriver
LOOPBACK = [{"addr": "127.0.0.1", "netmask": "/32"}]


class Logger:
    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)
        return lambda fmt, *args: None


class Frontend:
    def __init__(self):
        self._logger = Logger()

    def _getIndexVar(self, index):
        return None

    def _getErrorText(self, code):
        return "device error 0x%04X" % code


def closing(*steps):
    """One close of the family: every step, each tried even when one before failed."""
    def close():
        errors = []
        for step in steps:
            try:
                step()
            except Exception as e:  # noqa: BLE001  (reported after the others ran)
                errors.append(e)
        if errors:
            raise errors[0]
    return close


# ---------------------------------------------------------------- families
# Each gives (read, the value it must give, close of the drivers, close of the
# peers), and notes in PARENT_KEEPS what else the parent must still have after
# the child (name, test).

PARENT_KEEPS = []


def sim():
    from sim_standin import attach
    base = M.SimBaseDriver()
    master = base.getMaster("sim")
    master.connect()
    master.eventCheckPeriod = 0
    attach(master, 0)
    return (lambda: master.read(0, 16)), b"Velkor", closing(master.disconnect, base.close), None


def sim_device():
    sys.path.insert(0, os.path.join(HERE, "..", "examples"))
    import description
    base = M.SimBaseDriver()
    master = base.getMaster("sim")
    master.connect()
    master.eventCheckPeriod = 0
    dev = master.createSimDevice(5, description.without_description())
    dev.connect()

    def value(count):
        # the holder's call stays inside, under the device's process-data lock
        if threading.current_thread().name == "holder":
            HOLDING.set()
            RELEASE.wait()
        return b"\x01\x01", False
    dev.setReadProcessData(value)
    return dev.readProcessData, b"\x01\x01", closing(dev.disconnect, master.disconnect, base.close), None


HOLDING, RELEASE = threading.Event(), threading.Event()


def tmg_ip(vid=0x2843):
    from peers.tmg_udp import TmgUdpPeer
    peer = TmgUdpPeer("127.0.0.2", vid=vid, did=18) if vid != 0x2843 else TmgUdpPeer("127.0.0.2")
    base = P.TmgIpBaseDriver(options={"timeout": 0.5, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    master = base.getMaster("127.0.0.2", options={"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0}},
                            connect=True)
    # the master's session is the parent's: a child's close does not end it,
    # nor the parent's hardware stream ("hardware")
    PARENT_KEEPS.append(("the session (no disconnect telegram)", lambda: peer.sent(0x9A) == []))
    PARENT_KEEPS.append(("the stream (no stop telegram)", lambda: [t for t in peer.sent(0x1E) if len(t) == 5] == []))
    return (lambda: master.read(1, 16)), b"Acme", closing(lambda: master.disconnect(force=True), base.close), \
        peer.close


def balluff():
    from peers.balluff_web import BalluffWeb
    web = BalluffWeb("127.0.0.2")
    read, want, close, peer_close = tmg_ip(vid=888)
    return read, want, close, closing(peer_close, web.close)


def aerwin_udp():
    from peers.aerwin_udp import AerwinUdpMaster
    peer = AerwinUdpMaster("127.0.0.71", isdu={(16, 0): b"aer-win"})
    base = P.AerwinIpBaseDriver(None, {"timeout": 0.5})
    master = base.getMaster("127.0.0.71", connect=True)
    return (lambda: master.read(0, 16)), b"aer-win", closing(lambda: master.disconnect(force=True), base.close), \
        peer.close


def iq2_tcp():
    from peers.iq2 import Iq2TcpPeer
    peer = Iq2TcpPeer("127.0.0.95")
    peer.parameters[5] = b"\x01\x02"
    base = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    master = base.getMaster(peer.address, {"IQ2-IP": {"tcpTimeout": 2.0, "eventCheckPeriod": 0}}, True)
    return (lambda: master._readParam(5, None)), b"\x01\x02", closing(master.disconnect, base.close), peer.close


def turck():
    from peers.turck import TurckPeer
    peer = TurckPeer("127.0.0.194")
    peer.params[(0, 16, 0)] = b"Turck"
    B._setHostInterfaces([(socket.AF_INET, peer.ip, "255.255.255.255", peer.ip)])
    base = P.TurckIpBaseDriver()
    master = base.getMaster(peer.ip, {"Turck-IP": {"eventCheckPeriod": 0}}, True)
    return (lambda: master.read(0, 16)), b"Turck", closing(lambda: master.disconnect(force=True), base.close), \
        peer.close


def rest():
    from peers.rest import RestPeer
    peer = RestPeer("127.0.0.61")
    base = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
    master = base.getMaster(peer.address, {"general": {"eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}}, True)
    return (lambda: master.read(0, 16)), b"Acme", closing(master.disconnect, base.close), peer.close


def ifm_ip():
    from net_support import free_port
    from peers.ifm import IfmPeer
    peer = IfmPeer("127.0.18.2")
    base = P.IfmIpBaseDriver(None, {"interfaces": LOOPBACK, "eventListenerPort": free_port(), "timeout": 3.0})
    # its event timer runs: the device's events are pushed while it does
    master = base.getMaster("127.0.18.2", {"general": {"activatePorts": "off"}}, True)
    # An event listener on a TCP port of this host, which the child inherits.
    listen = ("127.0.0.1", base._eventListenPort)
    base._startEventListener("127.0.18.2", 1, listen)
    thread = base._eventListenerThreads[listen]
    PARENT_KEEPS.append(("the event listener", thread.is_alive))
    # A device whose events the master pushes to the parent: the child's
    # close unsubscribes nothing.
    dev = P.IfmIp(master, 2, None)
    dev.connect()
    subscriptions = list(peer.model.subscriptions)
    assert subscriptions
    PARENT_KEEPS.append(("the event subscription", lambda: list(peer.model.subscriptions) == subscriptions))
    return (lambda: master.read(0, 16)), b"ifm", closing(lambda: base._stopEventListener("127.0.18.2", 1, listen),
                                                         dev.disconnect, master.disconnect, base.close), peer.close


def iq2_usb():
    from peers.iq2 import Iq2PtyPeer
    peer = Iq2PtyPeer()
    B._setSerialPorts(lambda: [peer.port_entry()])
    base = P.Iq2UsbSerialBaseDriver()
    master = base.getMaster(peer.path, {"timeout": 0.5, "eventCheckPeriod": 0}, connect=True)
    return (lambda: master._readParam(16, None)), b"\x01\x02", closing(master.disconnect, base.close), peer.close


def aerwin_ble():
    from peers.aerwin_ble import Central, Peripheral

    class Patch:
        @staticmethod
        def setattr(target, name, value, raising=True):
            setattr(target, name, value)
    central = Central()
    central.install(Patch, B)
    central.add(Peripheral("AA:00:00:00:00:01", isdu={(16, 0): b"aer-ble"}))
    base = P.AerwinBleBaseDriver(None, {"timeout": 0.5})
    master = base.getMaster("AA:00:00:00:00:01", connect=True)
    # The base driver's close disconnects its masters; in a child, whose
    # inherited loop no thread runs, that drops them without touching their
    # link (a master's own disconnect there fails: the loop is not running).
    return (lambda: master.read(0, 16)), b"aer-ble", base.close, None


FAMILIES = {"sim": sim, "sim-device": sim_device, "tmg-ip": tmg_ip, "balluff": balluff, "aerwin-udp": aerwin_udp, "iq2-tcp": iq2_tcp,
            "turck": turck, "rest": rest, "ifm-ip": ifm_ip,
            "iq2-usb": iq2_usb, "aerwin-ble": aerwin_ble}


# The port a family's stream reads (its peer's device port).
STREAM_PORT = {"tmg-ip": 1, "balluff": 1}

# ---------------------------------------------------------------- the fork

def watch(seconds):
    """A hang of this process for `seconds` prints its threads' stacks and
    ends it: SIGALRM through faulthandler, so no watchdog thread runs (a
    thread ending beside a fork may hold the allocator's locks, which a
    sanitizer's allocator then keeps locked in the child).  A child inherits
    no alarm."""
    signal.alarm(seconds)


def fork():
    """os.fork without the warning of a fork beside threads (which a run
    with warnings as errors would raise): the fork beside threads is the case."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid:
        watch(PARENT_LIMIT)
    return pid


def wait_child(pid):
    """The child's exit status; a child still running after its bound is
    sent SIGABRT (its stacks are printed) and reported as hung."""
    deadline = time.monotonic() + CHILD_LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    if os.environ.get("FORK_GDB"):
        os.system("gdb -p %d -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' | head -60" % pid)
    os.kill(pid, signal.SIGABRT)
    os.waitpid(pid, 0)
    print("the child hung (its stacks are above)", flush=True)
    os._exit(1)  # without the peers' threads, which would keep the process


def notify(master, port, delay):
    EV = B.Portdev
    master.triggerEvent(port, 51, EV.EventType.NOTIFICATION, EV.EventMode.SINGLE_SHOT, delay=delay)


def child(action, read, want, close, master=None):
    """The child's part; ends the process (normally, through its exit hooks)."""
    outcome = "none"
    if action == "close":
        began = time.monotonic()
        close()
        # a close that waited for a thread of the parent (an event tick
        # waits up to 3.5 s) is not a close of the child's own
        took = time.monotonic() - began
        outcome = "closed" if took < 3 * SLOW else "closed after %.1f s" % took
    elif action == "use":
        try:
            got = read()
        except Exception as e:  # noqa: BLE001  (an ordinary error is an answer; a wrong value is not)
            outcome = type(e).__name__
        else:
            outcome = "right" if got == want else "WRONG %r" % (got,)
    elif action == "delayed":
        notify(master, 1, 0.05)
        deadline = time.monotonic() + 10 * SLOW
        while not master.getStatusEventAvailable(1) and time.monotonic() < deadline:
            time.sleep(0.01)
        outcome = "arrived" if master.getStatusEventAvailable(1) else "lost"
    sys.stdout.write("child=%s " % outcome)
    sys.stdout.flush()
    sys.exit(0)


STATE = ""


def main(family, actions, state=""):
    global STATE
    STATE = state
    faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
    watch(PARENT_LIMIT)
    D.commonDrivers = T.CommonDriverManager()
    D.globalStat = T.Statistics(P.driverlist)
    T.CommonDriverManager.iodd = Frontend()
    # Whatever a driver sends to the host's interfaces stays on loopback.
    B._setHostInterfaces([(socket.AF_INET, "127.0.0.254", "255.255.255.255", "127.0.0.254")])
    read, want, close, close_peer = FAMILIES[family]()
    for _ in range(3):
        assert read() == want
    master = D.commonDrivers.getMasterDriver("sim") if family.startswith("sim") else None
    if state == "pending":
        # an event an hour ahead: the parent's sleeper thread waits for it
        notify(master, 2, 3600)
    if state == "ran":
        # an event that has run: the parent's sleeper thread has ended
        threads = len(os.listdir("/proc/self/task"))
        notify(master, 1, 0.01)
        deadline = time.monotonic() + 10 * SLOW
        while not master.getStatusEventAvailable(1) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert master.readEvent(1)[1][0] == 51
        while len(os.listdir("/proc/self/task")) > threads and time.monotonic() < deadline:
            time.sleep(0.01)
    if state in ("streaming", "hardware"):
        # a timed stream's thread reads beside the forks, or the master streams
        streamer = D.commonDrivers.getActiveMasterDrivers()[0]
        streamer.streamProcessDataStart(STREAM_PORT.get(family, 0), None, 10 if state == "streaming" else 50,
                                        state == "streaming")
    if state == "held":
        # another thread of the parent holds the locks across the forks
        held, release = HOLDING, RELEASE
        streamer = D.commonDrivers.getActiveMasterDrivers()[0]
        base = streamer.baseDrv
        locks = [streamer._threadLock, streamer._commThreadLock, base._threadLock]
        for kept in ("_masterThreadLocks", "_eventLocks"):  # a base driver's locks per master
            locks += list(getattr(base, kept, {}).values())
        locks = [lock for i, lock in enumerate(locks) if lock is not None and lock not in locks[:i]]
        assert family not in ("rest", "ifm-ip") or base._masterThreadLocks

        def holder():
            if family == "sim-device":
                read()  # its value function waits inside
                return
            for lock in locks:
                lock.acquire()
            held.set()
            release.wait()
            for lock in locks:
                lock.release()
        holding = threading.Thread(target=holder, name="holder")
        holding.start()
        held.wait()
    if state == "ticking":
        # an event callback of the parent runs across the forks
        ticking, untick = threading.Event(), threading.Event()

        def callback(*args):
            ticking.set()
            untick.wait()
        master.setEventCallback(1, callback)
        master.eventCheckPeriod = 0.1
        notify(master, 1, 0)
        ticking.wait()
        assert master._eventTimerCbActive
    for action in actions:
        sys.stdout.write("%s: " % action)
        sys.stdout.flush()
        pid = fork()
        if pid == 0:
            child(action, read, want, close, master)
        code = wait_child(pid)
        assert code == 0, "child ended with %s" % code
        if state == "held":
            print("parent=held ok", flush=True)
            continue
        got = []
        for _ in range(READS):
            try:
                got.append(read())
            except Exception as e:  # noqa: BLE001  (shown in the failure)
                got.append("%s: %s" % (type(e).__name__, e))
        assert got == [want] * READS, got
        assert [name for name, test in PARENT_KEEPS if not test()] == [], [name for name, test in PARENT_KEEPS if not test()]
        print("parent=%d ok" % len(got), flush=True)
    if state == "held":
        release.set()
        holding.join()
        assert [read() for _ in range(3)] == [want] * 3
    if state == "ticking":
        untick.set()
    if state == "hardware":
        # the master still streams to the parent
        rows = len(streamer.getStreamTable())
        deadline = time.monotonic() + 10 * SLOW
        while len(streamer.getStreamTable()) <= rows and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(streamer.getStreamTable()) > rows, "the stream ended with the children"
    if state in ("streaming", "hardware"):
        streamer.streamProcessDataStop()
    close()
    if close_peer:
        close_peer()
    signal.alarm(0)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2].split(","), *sys.argv[3:4])
