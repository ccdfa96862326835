"""USB masters whose cable is pulled and plugged back: every exchange on a
dead line reports the lost connection, a reconnection clears it; an IQ2
master's reconnection returns whatever mode its port had, and its stream
reads without the master's lock keep their replies.  A timed stream and the
callers of every USB family share one line: each exchange gets its own
reply."""
import threading
import time

import pytest

import velkor.base._PortdevBase as B
from iq2_support import P, Mode, frontend  # noqa: F401  (fixture)
from net_support import LevelLogger
from peers.ifm import IfmUsbPeer
from peers.iq2 import Iq2PtyPeer
from peers.tmg import TmgPeer
from serial_relay import SerialRelay
from usb_timeouts import GENEROUS

# No exchange here is to time out: a pulled cable fails at once with a port
# error, every other exchange is answered.  A time-out in its place would
# end after 2 x GENEROUS, within BOUND, and fail the test by its type.
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0, "timeout": GENEROUS, "receiveRetries": 2}
BOUND = 20  # seconds: a reconnection that has not returned by then hangs


FAMILIES = {
    "TMG": (TmgPeer, lambda: P.TmgUsbSerialBaseDriver(options={"TMG-USB": QUICK})),
    "ifm": (IfmUsbPeer, lambda: P.IfmUsbSerialBaseDriver()),
    "IQ2": (Iq2PtyPeer, lambda: P.Iq2UsbSerialBaseDriver()),
}


@pytest.fixture
def cable(request, frontend, tmp_path):
    """A master of the family named by the test's parameter, connected
    through a relay; the port list shows the relay's node while plugged."""
    make_peer, make_base = FAMILIES[request.param]
    peer = make_peer()
    relay = SerialRelay(peer, tmp_path)
    B._setSerialPorts(lambda: [relay.port_entry()] if relay.plugged else [])
    base = make_base()
    master = base.getMaster(relay.path, QUICK, connect=True)
    yield master, relay
    for m in list(P.IoddBaseDriver.commonDrivers._masters.values()):
        if m.connected():
            m.disconnect(force=True)
    base.close()
    B._setSerialPorts(None)
    relay.close()
    peer.close()


def in_thread(call, bound=BOUND):
    """Runs `call` on a thread of its own; its result, or a failure when it
    has not returned within `bound` seconds."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as e:  # noqa: B902  (handed to the test)
            out["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(bound)
    assert not t.is_alive(), "did not return within %ss" % bound
    if "error" in out:
        raise out["error"]
    return out.get("value")


OPERATIONS = {
    "read": lambda m: m.read(0, 0x10),
    "process data": lambda m: m.readProcessData(0, None),
    "event poll": lambda m: m.readEvent(0),
}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("cable", FAMILIES, indirect=True)
def test_pulled_cable_is_a_connection_error_until_reconnected(cable, operation):
    master, relay = cable
    master._lastEventCheckTime = 0  # the event poll asks the master now
    relay.cut()
    with pytest.raises(B.SerialException) as e:
        in_thread(lambda: OPERATIONS[operation](master))
    assert not isinstance(e.value, B.SerialTimeoutException)
    assert master.hasConnectionError()
    relay.plug()
    in_thread(master.reconnect)
    assert not master.hasConnectionError()
    master.readProcessData(0, None)
    assert not master.hasConnectionError()


IQ2 = pytest.mark.parametrize("cable", ["IQ2"], indirect=True)


@IQ2
def test_iq2_process_data_read_without_lock_takes_no_lock(cable):
    master, _ = cable
    with master._threadLock:
        data = in_thread(lambda: master.readProcessData(0, None, True))
    assert data == master.readProcessData(0, None)


@IQ2
@pytest.mark.parametrize("pulled", [False, True], ids=["in place", "pulled and plugged back"])
@pytest.mark.parametrize("mode", [None, Mode.INACTIVE, Mode.SIO_INPUT, Mode.OPERATE], ids=str)
def test_iq2_reconnect_returns_for_every_saved_mode(cable, mode, pulled):
    master, relay = cable
    if mode is not None:
        master.setPortConfig(0, mode, None)
    assert master._portModes[0] == mode
    if pulled:
        relay.cut()
        relay.plug()
    in_thread(master.reconnect)
    assert master._portModes[0] == mode
    assert master._threadLock.acquire(timeout=2)
    master._threadLock.release()
    assert master.readProcessData(0, None) == master.readProcessData(0, None, True)
    assert not master.hasConnectionError()


@IQ2
def test_iq2_stream_reads_and_locked_exchanges_keep_their_replies(cable):
    """The timed stream tick reads without _threadLock while the event timer
    and callers exchange under it: their telegrams share one line."""
    master, _ = cable
    expected = master.readProcessData(0, None)
    failures = []

    def stream_ticks():
        with master._commThreadLock:
            for _ in range(40):
                if master.readProcessData(0, None, True) != expected:
                    failures.append("process data")

    def callers():
        for _ in range(40):
            if master._readParam(16, None) != b"\x01\x02":
                failures.append("parameter")
    def run(steps):
        try:
            steps()
        except Exception as e:  # noqa: B902  (a crossed reply fails its check)
            failures.append(repr(e))
    threads = [threading.Thread(target=run, args=(f,)) for f in (stream_ticks, callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND)
    assert not any(t.is_alive() for t in threads) and failures == []


# family: (stream port, reads of two caller threads with their expected values)
SHARED_LINE = {
    "TMG": (1, [(lambda m: m.read(1, 16), b"Acme"), (lambda m: m.read(1, 17), b"acme.example")]),
    "ifm": (0, [(lambda m: m._getTlgValue("/deviceinfo/serialnumber/getdata", None), "000174210147"),
                (lambda m: m.read(0, 16), b"ifm")]),
    "IQ2": (0, [(lambda m: m._readParam(16, None), b"\x01\x02"), (lambda m: m._readParam(5, None), b"IQ2-0042")]),
}


@pytest.mark.parametrize("cable", FAMILIES, indirect=True)
def test_timed_stream_beside_readers_keeps_every_reply(cable, request):
    """The timed stream reads without the master's lock while callers
    exchange under it: neither takes the other's reply."""
    master, _ = cable
    port, reads = SHARED_LINE[request.node.callspec.params["cable"]]
    expected = master.readProcessData(port, None)
    wrong, done = [], threading.Event()

    def reader(read, value):
        # A pause between reads leaves the others their turns: the locks hand
        # none over, and a reader that takes them again at once can keep the
        # stream and the other reader from the line on a loaded machine.
        while not done.wait(0.001):
            try:
                got = read(master)
            except Exception as e:  # noqa: B902  (a crossed reply fails as often as it passes)
                got = e
            if got != value:
                wrong.append(repr(got))
    threads = [threading.Thread(target=reader, args=r) for r in reads]
    master.streamProcessDataStart(port, sampleTimeMs=10, timedSampling=True)
    try:
        assert master._pdTimedReading
        for t in threads:
            t.start()
        threading.Event().wait(2.0)
        # A loaded machine makes each exchange slow: the readers go on until
        # the stream has taken its 20 samples.
        until = time.monotonic() + BOUND
        while len(master.getStreamTable().rows) < 20 and time.monotonic() < until:
            time.sleep(0.02)
    finally:
        done.set()
        for t in threads:
            t.join(BOUND)
        table = in_thread(master.streamProcessDataStop)
    samples = [row[1] for row in table.rows]
    assert not any(t.is_alive() for t in threads)
    assert wrong == []
    assert len(samples) >= 20 and all(s == expected for s in samples), samples
    assert master.streamProcessDataGetNumErrors() == 0


class Crossing:
    """Readers beside a road that closes or reopens the link: every value a
    read returns is checked, and a read may fail only where the link was
    down during it (`down` is odd from the moment a close starts until the
    link is back)."""

    def __init__(self, master, reads):
        self.master, self.reads = master, reads
        self.down, self.wrong, self.failed = 0, [], []
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._reader, args=r) for r in reads]

    def _reader(self, read, value):
        while not self.done.wait(0.001):
            before = self.down
            try:
                got = read(self.master)
            except Exception as e:  # noqa: B902  (judged below by when it came)
                if before % 2 == 0 and self.down == before:
                    self.failed.append(repr(e))
                continue
            if got != value:
                self.wrong.append(repr(got))

    def link_down(self):
        self.down += 1

    def link_up(self):
        self.down += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(BOUND)
        assert not any(t.is_alive() for t in self.threads)


def cycles(least=3, most=12, seconds=2.0):
    """The roads taken, 0.1 s apart: up to `most` within `seconds` (an ifm
    reconnection waits a second for its active last port), at least `least`."""
    end = time.monotonic() + seconds
    for n in range(most):
        if n >= least and time.monotonic() >= end:
            return
        yield n
        time.sleep(0.1)


# Each answer held this long on its way: the exchanges are in flight most of
# the time, so a close that did not wait for them would cut one.
IN_FLIGHT = 0.01


# the stream timer reports each error it counts as a RuntimeWarning
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("cable", FAMILIES, indirect=True)
def test_reconnects_beside_a_timed_stream_and_readers_cut_no_exchange(cable, request):
    """A reconnection waits for the exchange in flight (the stream's, under
    another lock than the readers'): no read fails or takes another's answer,
    no stream sample errs, every reconnection succeeds."""
    master, relay = cable
    port, reads = SHARED_LINE[request.node.callspec.params["cable"]]
    expected = master.readProcessData(port, None)
    relay.delay = IN_FLIGHT
    master.streamProcessDataStart(port, sampleTimeMs=10, timedSampling=True)
    try:
        with Crossing(master, reads) as c:
            for _ in cycles():
                in_thread(master.reconnect)
    finally:
        table = in_thread(master.streamProcessDataStop)
    assert c.wrong == [] and c.failed == []
    assert all(row[1] == expected for row in table.rows)
    assert master.streamProcessDataGetNumErrors() == 0
    assert master.readProcessData(port, None) == expected


@pytest.mark.parametrize("cable", FAMILIES, indirect=True)
def test_disconnects_and_connects_beside_readers_cut_no_exchange(cable, request):
    """A disconnection waits for the exchange in flight before it closes the
    port: reads fail only while the master is away, none takes another's
    answer, and no connect meets an answer left from before."""
    master, relay = cable
    _, reads = SHARED_LINE[request.node.callspec.params["cable"]]
    relay.delay = IN_FLIGHT
    with Crossing(master, reads) as c:
        for _ in cycles():
            c.link_down()
            in_thread(master.disconnect)
            in_thread(lambda: master.connect(QUICK))
            c.link_up()
    assert c.wrong == [] and c.failed == []
    assert master.connected()
    for read, value in reads:
        assert read(master) == value


@pytest.mark.parametrize("cable", FAMILIES, indirect=True)
def test_a_close_beside_readers_cuts_no_exchange(cable, request):
    """The base driver's close ends the exchange in flight before the port
    goes: the reads after it fail, none before it, none with a wrong value."""
    master, relay = cable
    _, reads = SHARED_LINE[request.node.callspec.params["cable"]]
    relay.delay = IN_FLIGHT
    with Crossing(master, reads) as c:
        time.sleep(0.2)
        c.link_down()
        in_thread(master.baseDrv.close)
        time.sleep(0.2)
    assert c.wrong == [] and c.failed == []
    assert not master.connected()


# the stream timer reports each error it counts as a RuntimeWarning
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("cable", FAMILIES, indirect=True)
def test_a_reconnect_asked_inside_an_exchange_does_not_wait_for_it(cable, frontend, request):
    """The front-end's logger, called for the trace of a stream request while
    the stream thread holds its exchange (TMG, IQ2; ifm traces before it
    takes the line), reconnects the master: the reconnection goes on under
    that exchange instead of waiting for it, and the stream after it too."""
    master, _ = cable
    port, _ = SHARED_LINE[request.node.callspec.params["cable"]]
    expected = master.readProcessData(port, None)
    main, asked, errors = threading.current_thread(), threading.Event(), []

    class ReconnectingLogger(LevelLogger):
        def debugSendRecv(self, fmt, *args):
            if threading.current_thread() is main or asked.is_set():
                return
            asked.set()
            try:
                master.reconnect()
            except Exception as e:  # noqa: B902  (handed to the test)
                errors.append(repr(e))
    frontend._logger = ReconnectingLogger()
    master.streamProcessDataStart(port, sampleTimeMs=10, timedSampling=True)
    try:
        assert asked.wait(BOUND)
        until = time.monotonic() + BOUND
        while len(master.getStreamTable().rows) < 5 and time.monotonic() < until:
            time.sleep(0.02)
    finally:
        table = in_thread(master.streamProcessDataStop)
    assert errors == []
    assert len(table.rows) >= 5 and all(row[1] == expected for row in table.rows)
    assert master.streamProcessDataGetNumErrors() == 0
