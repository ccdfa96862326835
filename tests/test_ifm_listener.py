"""The callback listener of the ifm-IP base driver: the registry and its stop
rule, pushes read in pieces or back to back, pushes that are dropped
(foreign request id, unregistered sender, wrong headers), the stop command,
and pushed timer and smob streaming into the master's stream buffer."""
import socket
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from ifm_support import MASTER_IP, base, base_options, frontend, free_port, peer  # noqa: F401
from peers.ifm import IfmPeer

EVENT = bytes([0, 0xC0, 0x30, 0, 0, 0x00, 0x18])   # appeared error 0x1800 of the device


def listen_addr(base):
    return ("127.0.0.1", base._eventListenPort)


def wait_for(cond, secs=20.0):
    """Waits for what the listener thread does, however loaded the machine."""
    end = time.monotonic() + secs
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def stored(base, address=MASTER_IP):
    return {p: list(q) for p, q in base.events.get(address, {}).items()}


@pytest.fixture
def registered(base):
    """The master's port 1 registered for events at the listen address."""
    na = listen_addr(base)
    base._startEventListener(MASTER_IP, 1, na)
    yield na
    if base._eventSubscribedPorts.get(MASTER_IP):
        base._stopEventListener(MASTER_IP, 1, na)


def test_registry_and_stop_rule(base):
    na = listen_addr(base)
    base._startEventListener("A", 0, na)
    base._startEventListener("A", 0, na)
    assert len(base._eventListenerThreads) == 1
    assert base._eventListenerPorts[na] == [("A", 0), ("A", 0)] and base._eventSubscribedPorts["A"] == [0, 0]
    base._startTimerListener("B", 1, ["/x"], 100, na)
    base._stopEventListener("A", 0, na)
    base._stopEventListener("A", 0, na)
    assert na in base._eventListenerThreads            # the timer registration holds it
    assert base._getEventListenerAddrPorts(na) == [] and base._getSmobListenerAddrPorts(na) is None
    base._stopTimerListener("B", 1, ["/x"], na)
    assert base._eventListenerThreads == {} and base._getTimerListenerDtMs(1, "B") == 0
    with pytest.raises(T.DriverException, match="^event listener not started: 127.0.0.1:"):
        base._stopEventListener("A", 0, na)
    assert base._getSubscribedPorts("C") == [] and "C" not in base._eventSubscribedPorts


def test_timer_periods_and_subscription_tests(base):
    base._timerListenerDtMs.update({("A", 1): 100, ("A", 2): 0, ("B", 1): 100})
    base._timerListenerDtMs[("A", 1)] = 50
    assert base._getTimerActiveIndexes("A") == [1]
    assert base._hasSubscribedPort("x", None, {}) is False
    assert base._hasSubscribedPort("x", None, {"y": []}) is True
    assert base._hasSubscribedPort("y", 3, {"y": [3]}) and not base._hasSubscribedPort("z", 3, {"y": [3]})


def push(peer, **kw):
    return peer.push_bytes(peer.event_push(1, EVENT, **kw))


@pytest.mark.parametrize("pieces", [None, [3], [80], [85], [87], [100], [160], [161], [200], [40, 120, 170]])
def test_pushes_in_pieces(base, peer, registered, pieces):
    data = push(peer)
    peer.send_push(registered, data, pieces=pieces, pause=0.05)
    assert wait_for(lambda: stored(base).get(1))
    (event,), = stored(base).values()
    assert event[0] == 0x1800


def test_back_to_back_pushes_on_one_connection(base, peer, registered, frontend):
    peer.send_push(registered, push(peer, eventno=1) + push(peer, eventno=2))
    assert wait_for(lambda: len(stored(base).get(1, [])) == 2)
    # the count of the connection is logged when the listener accepts the next one
    peer.send_push(registered, push(peer))
    assert wait_for(lambda: "ifm event listener %s: 2 events processed" % MASTER_IP
                    in frontend._logger.texts("debugPeriodic"))


@pytest.mark.parametrize("how", ["foreign cid", "foreign adr", "unregistered sender", "wrong header",
                                 "chunk extension", "early close"])
def test_pushes_that_are_dropped(base, peer, registered, frontend, how):
    source = None
    data = push(peer)
    if how == "foreign cid":
        data = push(peer, cid=1)
    elif how == "foreign adr":
        data = push(peer, adr="/other")
    elif how == "unregistered sender":
        source = "127.0.18.3"
    elif how == "wrong header":
        data = data.replace(b"application/json", b"application/json; charset=utf-8")
    elif how == "chunk extension":
        data = data.replace(b"\r\n\r\n", b"\r\n\r\n", 1).replace(b"\r\n{", b";x=1\r\n{", 1)
    peer.send_push(registered, data[:120] if how == "early close" else data, source=source,
                   closeEarly=how == "early close")
    time.sleep(0.8)
    assert stored(base) == {} and "127.0.18.3" not in base.events
    # the listener goes on serving
    peer.send_push(registered, push(peer))
    assert wait_for(lambda: stored(base).get(1))


def connect(target, source="127.0.0.1"):
    """A connection to the listener (its thread may not listen yet)."""
    for _ in range(50):
        s = socket.socket()
        s.bind((source, 0))
        try:
            s.connect(target)
            return s
        except ConnectionRefusedError:
            s.close()
            time.sleep(0.02)
    raise ConnectionRefusedError(target)


def test_stop_only_from_the_listen_ip_and_not_held_by_a_silent_peer(base, registered):
    silent = connect(registered)     # connects and says nothing
    other = connect(registered, "127.0.18.4")
    other.sendall(b";")
    other.close()
    time.sleep(0.8)
    thread = base._eventListenerThreads[registered]
    assert thread.is_alive()
    start = time.monotonic()
    base._stopEventListener(MASTER_IP, 1, registered)
    assert not thread.is_alive() and time.monotonic() - start < 3
    silent.close()


def test_close_stops_the_listeners_left(frontend):
    opts = base_options()
    b = P.IfmIpBaseDriver(None, opts)
    na = ("127.0.0.1", b._eventListenPort)
    b._startEventListener(MASTER_IP, 0, na)
    thread = b._eventListenerThreads[na]
    b.close()
    assert not thread.is_alive()
    b2 = P.IfmIpBaseDriver(None, opts)
    try:
        b2._startEventListener(MASTER_IP, 0, na)
        assert b2._eventListenerThreads[na].is_alive()
        b2._stopEventListener(MASTER_IP, 0, na)
    finally:
        b2.close()


def port_free(na):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(na)
            return True
        except OSError:
            return False


def test_a_trickling_push_neither_holds_the_listener_nor_its_close(frontend, peer):
    other = "127.0.18.3"
    b = P.IfmIpBaseDriver(None, base_options())
    na = listen_addr(b)
    tricklers, closed = [], False
    try:
        b._startEventListener(MASTER_IP, 1, na)
        b._startEventListener(other, 1, na)
        thread = b._eventListenerThreads[na]
        # Each trickle (one byte per 0.2 s, never done) follows a whole push on
        # its connection: that push stored, the listener is in the trickle.
        tricklers.append(peer.trickle(na, lead=push(peer, eventno=1)))
        assert wait_for(lambda: len(stored(b).get(1, [])) == 1)
        sender = threading.Thread(target=peer.send_push, args=(na, push(peer)), kwargs={"source": other})
        sender.start()
        assert wait_for(lambda: stored(b, other).get(1))
        sender.join(5)
        assert "ifm event listener %s: push not complete in time, connection dropped" % MASTER_IP \
            in frontend._logger.texts("debug")
        tricklers.append(peer.trickle(na, lead=push(peer, eventno=2)))  # holds the listener again while it closes
        assert wait_for(lambda: len(stored(b).get(1, [])) == 2)
        begun = len(frontend._logger.texts("debug"))
        b.close()
        closed = True
        assert not thread.is_alive() and port_free(na)
        # close ends the listener inside the second trickle, not after its time limit
        assert not [t for t in frontend._logger.texts("debug")[begun:] if "push not complete in time" in t]
    finally:
        for t in tricklers:
            t.stop.set()
        if not closed:
            b.close()


def test_the_last_registration_going_stops_a_listener_held_by_a_trickle(frontend, peer):
    b = P.IfmIpBaseDriver(None, base_options())
    na = listen_addr(b)
    trickler = None
    try:
        b._startEventListener(MASTER_IP, 1, na)
        thread = b._eventListenerThreads[na]
        trickler = peer.trickle(na, lead=push(peer))  # that push stored, the listener reads the trickle
        assert wait_for(lambda: stored(b).get(1))
        b._stopEventListener(MASTER_IP, 1, na)
        assert not thread.is_alive() and port_free(na) and b._eventListenerThreads == {}
        assert frontend._logger.texts("error") == []  # the stop bytes are never read as a push
        # The stop ends the listener inside the trickle: once the stop has begun,
        # the trickle is not read on until its time limit drops it (however long
        # a loaded machine makes the stop take).
        debug = frontend._logger.texts("debug")
        begun = debug.index("ifm-IP stopping event listener at 127.0.0.1:%s" % na[1])
        assert not [t for t in debug[begun:] if "push not complete in time" in t]
    finally:
        if trickler:
            trickler.stop.set()
        b.close()


def test_a_listener_slow_to_end_after_its_socket_closed_is_stopped(frontend, peer):
    """The listener closes its listening socket, which resets the stop
    connection waiting in its backlog, and then takes longer than one wait to
    end (a slow logger): the next stop attempt's send fails, yet the stop sees
    the listener end and reports no failure."""
    b = P.IfmIpBaseDriver(None, base_options())
    na = listen_addr(b)
    logger = frontend._logger
    trickler = None

    def debug(fmt, *args):
        text = fmt % args if args else fmt
        if text.startswith("ifm stopped event listener"):
            time.sleep(1.5)
        logger.lines.append(("debug", text))
    logger.debug = debug
    try:
        b._startEventListener(MASTER_IP, 1, na)
        thread = b._eventListenerThreads[na]
        trickler = peer.trickle(na, lead=push(peer))  # keeps the stop connection in the backlog
        assert wait_for(lambda: stored(b).get(1))
        b._stopEventListener(MASTER_IP, 1, na)
        assert not thread.is_alive() and b._eventListenerThreads == {} and logger.texts("error") == []
    finally:
        if trickler:
            trickler.stop.set()
        b.close()


def test_an_oversized_push_is_dropped(base, peer, registered, frontend):
    doc = peer.event_push(1, EVENT)
    doc["pad"] = "x" * (2 << 20)

    def send():
        try:
            peer.send_push(registered, peer.push_bytes(doc))
        except OSError:
            pass                                  # the listener closed its side
    sender = threading.Thread(target=send)
    sender.start()
    assert wait_for(lambda: "ifm event listener %s: push too long, connection dropped" % MASTER_IP
                    in frontend._logger.texts("debug"), 5)
    sender.join(5)
    assert stored(base) == {}
    peer.send_push(registered, push(peer))
    assert wait_for(lambda: stored(base).get(1))


@pytest.fixture
def master(base, peer):
    m = base.getMaster(MASTER_IP, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True)
    yield m
    m.disconnect()


def test_timer_streaming(base, peer, master):
    assert master.streamProcessDataStartCmd(0, 100) == (0, 100)
    counter = "/timer[1]/counter"
    url = master._getSubscriptionCallback(None)
    assert peer.model.subscriptions[(counter, url)] == (base._cid, ["/iolinkmaster/port[1]/iolinkdevice/pdin"])
    assert peer.model.values["/timer[1]/interval"] == 100
    peer.send_push(master._getEventCallbackAddr(), peer.push_bytes(peer.timer_push(1, 17, {0: b"\x01\x02"})))
    master._pdPort = 0
    got = []
    assert wait_for(lambda: got.append(master._hasData()) or got[-1][0] == 3)
    assert got[-1] == (3, (1, 17, {0: b"\x01\x02"}))
    assert master.parseStreamProcessDataCmd(got[-1][1]) == b"\x01\x02"
    assert master._hasData() == (0, b"") and master.parseStreamProcessDataCmd(b"") is None
    master.streamProcessDataStopCmd()
    assert (counter, url) not in peer.model.subscriptions and base._eventListenerThreads == {}


def test_failed_timer_subscription_falls_back_to_timed_sampling(base, peer, master, frontend):
    peer.model.codes["/timer[1]/counter/datachanged/subscribe"] = 500
    peer.model.codes["/timer[2]/counter/datachanged/subscribe"] = 500
    code, dt = master.streamProcessDataStartCmd(0, 100)
    assert code == -1 and dt == pytest.approx(100)
    assert "127.0.18.2: PD streaming not possible, switch to timed sampling" in frontend._logger.texts("info")


def test_smob_streaming(base, peer, master):
    peer.model.values["/iolinkmaster/port[2]/senddatatosmob"] = 1
    assert master.streamProcessDataStartCmd(0, 1000) == (0, 1000)
    v = peer.model.values
    assert (v["/iotsetup/smobip"], v["/iotsetup/smobport"], v["/iotsetup/smobinterval"]) == (
        master._netip, master._netport, 1000)
    assert v["/iolinkmaster/port[2]/senddatatosmob"] == 0
    assert ("/timer[0]/counter", master._getSubscriptionCallback(None)) in peer.model.subscriptions
    master._pdPort = 0
    master.streamProcessDataStopCmd()
    assert ("/timer[0]/counter", master._getSubscriptionCallback(None)) not in peer.model.subscriptions


def test_timer_samples_without_a_queue_are_dropped(base, frontend):
    base._processTimer(1, {"/timer[2]/counter": {"code": 200, "data": 17},
                           "/iolinkmaster/port[1]/iolinkdevice/pdin": {"code": 200, "data": "0A0B"},
                           "/other": {"code": 200, "data": "01"},
                           "/iolinkmaster/port[2]/iolinkdevice/pdin": {"code": 503}}, "10.0.0.1")
    warnings = frontend._logger.texts("warning")
    assert "ifm ignore received stream process data for 10.0.0.1 (timer 2): not registered" in warnings
    assert "ifm ignore received stream data for 10.0.0.1 (timer 2): not registered" in warnings
    assert any(w.startswith("ifm received stream data with error code 503") for w in warnings)
