"""USB masters whose answer comes after the exchange gave up: the answers of
the TMG, ifm and IQ2 serial protocols carry no tag of their request, so the
late one must never be taken as the answer to the next request.  Each master
sits behind a serial relay that holds its answer until the test lets it go."""
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from iq2_support import P
from net_support import LevelLogger
from peers.ifm import IfmUsbPeer
from peers.iq2 import Iq2PtyPeer
from peers.tmg import TmgPeer
from serial_relay import SerialRelay

D = B.IoddBaseDriver
FAST = {"timeout": 0.3, "receiveRetries": 1, "activatePorts": "off", "eventCheckPeriod": 0}
# The read time-out of the tests whose late answer must reach the line within
# one read time-out after the failure, and whose next answer within its own:
# a loaded machine's peer and relay threads can take most of a second to wake.
LATE_WINDOW = 2.0


class Frontend:
    def __init__(self):
        self._logger = LevelLogger()

    def _getIndexVar(self, index):
        return {"name": "index%d" % index}


def iq2_peer():
    peer = Iq2PtyPeer()
    peer.parameters[0x11] = b"\x03\x04"
    return peer


# family: (peer, base driver, the failure of an exchange without an
# answer, two reads with different values)
FAMILIES = {
    "TMG": (TmgPeer, "TmgUsbSerialBaseDriver", TimeoutError,
            lambda m: m.read(1, 16), lambda m: m.read(1, 17)),
    "ifm": (IfmUsbPeer, "IfmUsbSerialBaseDriver", TimeoutError,
            lambda m: m._getTlgValue("/deviceinfo/vendor/getdata", None),
            lambda m: m._getTlgValue("/deviceinfo/serialnumber/getdata", None)),
    "IQ2": (iq2_peer, "Iq2UsbSerialBaseDriver", T.DriverException,
            lambda m: m._readParam(0x10, None), lambda m: m._readParam(0x11, None)),
}


@pytest.fixture(params=sorted(FAMILIES))
def family(request, monkeypatch, tmp_path):
    """(open_master(options), relay, failure, read_a, read_b) of one family."""
    makePeer, baseName, failure, readA, readB = FAMILIES[request.param]
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend())
    peer = makePeer()
    relay = SerialRelay(peer, tmp_path)
    B._setSerialPorts(lambda: [relay.port_entry()])
    base = getattr(P, baseName)()
    masters = []

    def open_master(options):
        masters.append(base.getMaster(relay.path, dict(options), True))
        return masters[-1]
    yield open_master, relay, failure, readA, readB
    for m in masters:
        if m.connected():
            m.disconnect(force=True)
    base.close()
    B._setSerialPorts(None)
    relay.close()
    peer.close()


def answer_late(relay):
    """The master's next answer reaches the driver 20 ms after the returned
    event is set (the relay passes nothing meanwhile)."""
    failed = threading.Event()

    def hold(data):
        relay.toDriver = None
        failed.wait(5)
        time.sleep(0.02)
        return data
    relay.toDriver = hold
    return failed


def test_an_answer_just_after_the_time_out_never_answers_the_next_request(family):
    open_master, relay, failure, readA, readB = family
    m = open_master(dict(FAST, timeout=LATE_WINDOW))
    a, b = readA(m), readB(m)
    assert a != b
    failed = answer_late(relay)
    with pytest.raises(failure):
        readA(m)
    failed.set()
    assert readB(m) == b                 # the next request, sent at once
    assert readA(m) == a


def test_an_answer_owed_when_the_port_closes_never_answers_after_it_opens_again(family):
    """The answer of a read that timed out comes while the master is
    disconnected: the port opened again by the next connect takes it for no
    request (the connect's own exchanges included)."""
    open_master, relay, failure, readA, readB = family
    m = open_master(dict(FAST, timeout=LATE_WINDOW))
    a, b = readA(m), readB(m)
    failed = answer_late(relay)
    with pytest.raises(failure):
        readA(m)
    m.disconnect()
    failed.set()
    m.connect(dict(FAST, timeout=LATE_WINDOW))
    assert readB(m) == b
    assert readA(m) == a


def test_exchanges_after_no_failure_never_wait_for_quiet(family):
    """The quiet step after a failure waits up to one read time-out on a
    silent line; exchanges that never failed go straight on."""
    open_master, relay, failure, readA, readB = family
    # A quiet step run by mistake would cost one read time-out: one far
    # longer than a loaded machine takes for the six exchanges.
    m = open_master(dict(FAST, timeout=10.0))
    start = time.monotonic()
    for _ in range(3):
        readA(m)
        readB(m)
    assert time.monotonic() - start < 10.0


# the stream timer reports each error it counts as a RuntimeWarning
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("period", [10, 50])
@pytest.mark.parametrize("nextRead", ["at once", "after the late answer"])
@pytest.mark.parametrize("family", ["TMG"], indirect=True)
def test_a_running_stream_is_no_quiet_line_for_a_late_answer(family, period, nextRead):
    """Stream frames of another port keep the line busy: the wait after a
    failure looks for the late answer itself, not for a pause in the bytes.
    A late answer that comes while only the stream reads the line is the
    failed read's, no stream error."""
    open_master, relay, failure, readA, readB = family
    m = open_master(dict(FAST, timeout=LATE_WINDOW))
    a, b = readA(m), readB(m)
    m.streamProcessDataStart(2, sampleTimeMs=period, timedSampling=False)
    beyond = 0   # late answers a loaded machine's peer wrote past the wait for them
    try:
        assert not m._pdTimedReading
        for _ in range(5):
            gaveUp = threading.Event()
            relay.peer.late = (gaveUp, 0.1)  # 0.1 s after the read gave up
            with pytest.raises(failure):
                readA(m)
            failed = time.monotonic()
            gaveUp.set()
            if nextRead != "at once":
                assert relay.peer.lateSent.wait(3)
                time.sleep(0.5)              # the stream's reads meet it
            assert readB(m) == b
            assert relay.peer.lateSent.wait(3)
            beyond += relay.peer.lateWrittenAt - failed > LATE_WINDOW / 2
        assert readA(m) == a
    finally:
        m.streamProcessDataStop()
    assert m.streamProcessDataGetNumErrors() <= beyond, T.CommonDriverManager.iodd._logger.texts("error")


@pytest.mark.parametrize("family", ["TMG"], indirect=True)
@pytest.mark.parametrize("error", [RuntimeError, MemoryError, KeyboardInterrupt])
def test_an_error_from_python_code_inside_the_exchange_leaves_the_line_as_a_time_out(family, error):
    """A step of the exchange replaced from Python sends the request and
    raises: its answer, when it comes during the next exchange, is taken for
    no request."""
    open_master, relay, failure, readA, readB = family
    m = open_master(dict(FAST, timeout=LATE_WINDOW))
    a, b = readA(m), readB(m)
    send = m._sendTMGdata

    def sends_then_fails(*args):
        send(*args)
        raise error()
    m._sendTMGdata = sends_then_fails
    failed = answer_late(relay)
    with pytest.raises(error):
        readA(m)
    del m._sendTMGdata
    failed.set()
    assert readB(m) == b                 # the next request, sent at once
    assert readA(m) == a
