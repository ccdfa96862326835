"""TCP master driver against a scripted TCP master peer on a loopback
address: connect and disconnect sequences, options, exchanges with their
time-out, reset, broken-pipe and connection-error rules, and the IP master
mixin's view of the base driver."""
import errno
import socket
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_fixtures import frontend  # noqa: F401  (fixture)
from net_support import HttpFamily
from out_of_range import SPANS, ids
from peers.scaffold import made
from peers.tcp_master_peer import TcpMasterPeer
from waiters import ended_by_close

D = B.IoddBaseDriver
INFO = b"INFO:Acme"


class TcpBase(HttpFamily, B.IpCommDriver):
    """Base driver of the TCP family: HTTP transport and the IP comm driver
    that keeps the per-address state, as a network family combines them."""

    NAME = "TCP-Fam"

    @staticmethod
    def driverName():
        return "TCP-Fam"

    def __init__(self):
        HttpFamily.__init__(self)
        B.IpCommDriver.__init__(self)
        self._active = True
        D.commonDrivers.addBaseDriver(self)


class TcpMaster(B.TcpMasterDriver):
    """A family master: its information is one exchange ("INFO?" -> "INFO:<vendor>")."""

    @staticmethod
    def driverName():
        return "TCP-Fam"

    @staticmethod
    def getMinEventCheckPeriod():
        return 0.1

    @staticmethod
    def getDefaultEventCheckPeriod():
        return 0

    def getBaseDriverType(self):
        return TcpBase

    def __init__(self, base, address, port, options=None, **kw):
        self.calls = []
        B.TcpMasterDriver.__init__(self, base, address, port, options, **kw)

    def getMasterInfo(self):
        self.calls.append("getMasterInfo")
        reply = self._tcpWriteRead(b"INFO?")
        return {"Vendor Name": reply[5:].decode(), "Product Name": "P"} if reply.startswith(b"INFO:") else {}

    def _getNumPorts(self, options):
        self.calls.append(("_getNumPorts", options))
        self.numPorts = 4

    def _activatePorts(self, ports, options, noLock=False):
        self.calls.append(("_activatePorts", ports, options))

    def _setupEventTimer(self):
        self.calls.append(("_setupEventTimer", self._threadLock.locked()))

    def _connectStat(self, dt):
        self.calls.append("_connectStat")


class Framed(TcpMaster):
    """Replies are framed: one length byte, then that many bytes."""

    def _tcpReplyLength(self, data):
        return data[0] + 1 if data else None


class Device:
    def getBaseDriverType(self):
        return TcpBase

    def driverName(self):
        return "TCP-Fam"


@pytest.fixture
def base(frontend, monkeypatch):
    monkeypatch.setattr(D, "globalStat", T.Statistics([Device()]))
    b = TcpBase()
    yield b
    b.close()


@pytest.fixture
def peer():
    yield from made(lambda *scripts, ip="127.0.0.70", port=0: TcpMasterPeer(ip, scripts, port))


@pytest.fixture
def masters():
    made = []

    def make(cls, base, p, options=None, **kw):
        m = cls(base, p.address[0], p.port, options, **kw)
        made.append(m)
        return m
    yield make
    for m in made:
        if m.sock is not None:
            m.sock.close()


def test_new_master_and_options(base):
    m = TcpMaster(base, "127.0.0.70", 9)
    assert (m.connected(), m.sock, m.port, m.tcpTimeout, m._sendRetries, m._recvRetries) == \
        (False, None, 9, 2.0, 10, 30)
    assert m._commThreadLock is base._threadLock
    assert TcpMaster(base, "127.0.0.71", 9)._commThreadLock is m._commThreadLock
    m.refreshOptions({"sendRetries": 0, "receiveRetries": "5", "tcpTimeout": None})
    assert (m._sendRetries, m._recvRetries, m.tcpTimeout) == (1, 5, 2.0)
    m.refreshOptions({"sendRetries": -3, "tcpTimeout": 0.5})
    assert (m._sendRetries, m.tcpTimeout, m.sock) == (1, 0.5, None)
    with pytest.raises(ValueError):
        m.refreshOptions({"sendRetries": "many", "receiveRetries": 9})
    assert m._recvRetries == 5
    m = TcpMaster(base, "127.0.0.72", 9, {"receiveRetries": 0}, defTimeout=1.0, defRecvRetries=3)
    assert (m.tcpTimeout, m._recvRetries) == (1.0, 1)


def test_connect_brings_the_master_into_service_and_disconnect_ends_it(base, peer, masters, frontend):
    p = peer([INFO], [INFO])
    m = masters(TcpMaster, base, p)
    m.connect({"opt": 1})
    fd = m.sock.fileno()
    assert m.connected() and m._connected
    assert m.calls == ["getMasterInfo", ("_getNumPorts", {"opt": 1}), ("_activatePorts", None, {"opt": 1}),
                       "_connectStat", ("_setupEventTimer", True)]
    assert D.commonDrivers.getActiveMasterDriver("127.0.0.70") is m
    assert "TCP-Fam: Using TCP socket %d" % fd in frontend._logger.texts("debug")
    with pytest.raises(T.DriverException, match=r"^Master 127.0.0.70 already connected\.$"):
        m.connect()
    assert m.sock.fileno() == fd
    m.disconnect()
    assert (m.sock, m._connected, D.commonDrivers.checkActiveMasterDriver("127.0.0.70")) == (None, False, False)
    with pytest.raises(T.DriverException, match=r"^Master 127.0.0.70 already disconnected\.$"):
        m.disconnect()
    m.disconnect(removeDriverOrigin=True)
    m.connect(check=True, activatePorts=False)
    assert m.calls[-1] == "getMasterInfo" and m._connected
    m.disconnect(check=True)


def test_connect_with_ports_known_and_no_activation(base, peer, masters):
    m = masters(TcpMaster, base, peer([INFO]))
    m.numPorts = 2
    m.connect(activatePorts=False)
    assert m.calls == ["getMasterInfo", "_connectStat", ("_setupEventTimer", True)]


def test_connect_where_nothing_listens(base, masters):
    with socket.socket() as s:
        s.bind(("127.0.0.73", 0))
        port = s.getsockname()[1]
    m = TcpMaster(base, "127.0.0.73", port)
    with pytest.raises(ConnectionRefusedError):
        m.connect()
    assert m.sock is None and not D.commonDrivers.checkActiveMasterDriver("127.0.0.73")


@pytest.mark.parametrize("address", [2130706502, 1.5, 0, b"127.0.0.70"])
def test_an_address_that_is_not_text_is_refused_before_any_connection(base, peer, address):
    p = peer([INFO])
    m = TcpMaster(base, address, p.port)
    with pytest.raises(TypeError, match="^address must be str, not %s$" % type(address).__name__):
        m.connect()
    assert m.sock is None and p.connections == 0


@pytest.mark.parametrize("first,error", [
    (b"WHO?", T.DriverException),  # "TCP-Fam master not found at 127.0.0.70"
    ("silence", TimeoutError),      # the information request itself fails
])
def test_failed_identification_leaves_no_socket_so_connect_can_be_retried(base, peer, masters, first, error):
    p = peer([first], [INFO])
    m = masters(TcpMaster, base, p, {"tcpTimeout": 0.3})
    with pytest.raises(error) as e:
        m.connect()
    if error is T.DriverException:
        assert str(e.value) == "TCP-Fam master not found at 127.0.0.70"
    assert m.sock is None and not m.connected()
    assert not D.commonDrivers.checkActiveMasterDriver("127.0.0.70")
    m.connect()
    assert m._connected and p.connections == 2


@pytest.mark.parametrize("value, error", SPANS, ids=ids(SPANS))
def test_time_outs_no_clock_counts_are_refused(base, peer, masters, value, error):
    """The option is stored unchanged and refused at the open, as the
    host's socket refuses it, before any connection; the socket's own
    time-out the same."""
    p = peer([INFO])
    m = masters(TcpMaster, base, p, {"tcpTimeout": value})
    assert m.tcpTimeout is value
    with pytest.raises(error):
        m.connect()
    assert m.sock is None and p.connections == 0
    m.refreshOptions({"tcpTimeout": 1.5})
    m.connect()
    with pytest.raises(error):
        m.sock.settimeout(value)
    assert m.sock.gettimeout() == 1.5


@pytest.mark.parametrize("timeout", [None, 600.0])
def test_close_ends_a_receive_that_waits_on_a_silent_master(base, peer, masters, timeout):
    m = masters(TcpMaster, base, peer([INFO]))
    m.connect()
    sock = m.sock
    sock.settimeout(timeout)
    error = ended_by_close(lambda: sock.recv(16), sock.close)
    assert isinstance(error, OSError) and error.errno == errno.EBADF


def test_first_read_is_the_reply_without_framing(base, peer, masters):
    p = peer([INFO, ("split", [b"AB", b"CD"], 0.3), b"x" * 3000])
    m = masters(TcpMaster, base, p)
    m.connect()
    assert m._tcpWriteRead(b"Q1") == b"AB"
    assert m._tcpReadNoLock(16) == b"CD"  # the rest of the split reply, when it comes
    assert len(m._tcpWriteRead(b"Q2")) == 1024


def test_framed_reply_is_read_whole_and_exactly(base, peer, masters):
    p = peer([("split", [b"\x05ab", b"c", b"de\x02zz"], 0.05)])
    m = masters(Framed, base, p)
    m.getMasterInfo = lambda: {"Vendor Name": "x"}
    m.connect()
    assert m._tcpWriteRead(b"Q") == b"\x05abcde"


def test_time_out_flags_the_connection_error_once(base, peer, masters, frontend):
    p = peer([INFO, "silence", "silence", b"OK", b"OK"])
    m = masters(TcpMaster, base, p, {"tcpTimeout": 0.2})
    m.connect()
    for _ in range(2):
        with pytest.raises(TimeoutError):
            m._tcpWriteRead(b"Q")
        assert m.hasConnectionError()
    assert m._tcpWriteRead(b"Q") == b"OK"
    m._tcpWriteRead(b"Q")
    assert not m.hasConnectionError()
    debug = frontend._logger.texts("debug")
    assert debug.count("TCP-Fam 127.0.0.70: connection error") == 1
    assert debug.count("TCP-Fam 127.0.0.70: connection back again") == 1


def test_framed_reply_cut_short_by_silence_is_a_time_out(base, peer, masters):
    p = peer([("split", [b"\x05ab"], 0)])
    m = masters(Framed, base, p, {"tcpTimeout": 0.2})
    m.getMasterInfo = lambda: {"Vendor Name": "x"}
    m.connect(check=True)
    with pytest.raises(TimeoutError):
        m._tcpWriteRead(b"Q")
    assert base._hasConnErr["127.0.0.70"] is True


def test_master_closing_the_connection_is_an_abort_not_an_empty_reply(base, peer, masters, frontend):
    p = peer([INFO, "fin"])
    m = masters(TcpMaster, base, p, {"tcpTimeout": 10})
    m.connect()
    start = time.monotonic()
    with pytest.raises(ConnectionAbortedError):
        m._tcpWriteRead(b"Q")
    assert time.monotonic() - start < 5  # at once, not after the time-out
    assert m.hasConnectionError()
    assert frontend._logger.texts("debug").count("TCP-Fam 127.0.0.70: connection error") == 1


def test_reset_then_broken_pipe_reconnects_and_resends(base, peer, masters, frontend):
    p = peer([INFO, "rst"], [b"AGAIN"])
    m = masters(TcpMaster, base, p)
    m.connect()
    assert m._tcpWriteRead(b"Q") == b"AGAIN"
    assert p.requests[-1] == (1, b"Q")
    assert frontend._logger.texts("warning") == ["TCP-Fam 127.0.0.70 connection reset - retry",
                                                 "TCP-Fam 127.0.0.70 broken pipe - reconnect"]


@pytest.mark.parametrize("cls", [TcpMaster, Framed], ids=["direct", "step by step"])
def test_the_first_exchange_after_the_master_is_back_succeeds(base, peer, masters, frontend, cls):
    p = peer([])
    m = masters(cls, base, p)
    m.getMasterInfo = lambda: {"Vendor Name": "x"}
    m.connect(check=True)
    p.close()                                   # the master goes away ...
    with pytest.raises(ConnectionRefusedError):
        m.tcpReconnect()                        # (as reconnect and a new tcpTimeout do)
    with pytest.raises(ConnectionRefusedError):
        m._tcpWriteRead(b"Q")
    back = peer([b"\x02OK"], port=p.port)      # ... and comes back
    assert m._tcpWriteRead(b"Q") == b"\x02OK"
    assert back.requests == [(0, b"Q")]
    assert frontend._logger.texts("warning")[-1] == "TCP-Fam 127.0.0.70 broken pipe - reconnect"


def test_whole_request_reaches_a_slow_reader(base, peer, masters):
    big = bytes(range(256)) * 4096  # 1 MiB
    p = peer([INFO, ("collect", len(big), b"GOT")])
    m = masters(TcpMaster, base, p, {"tcpTimeout": 5})
    m.connect()
    assert m._tcpWriteRead(big) == b"GOT"
    assert p.requests[-1] == (0, big)


def test_time_out_option_while_connected_reopens_the_connection(base, peer, masters):
    p = peer([INFO], [])
    m = masters(TcpMaster, base, p)
    m.connect()
    old = m.sock
    m.refreshOptions({"tcpTimeout": 0.7})
    assert m.sock is not old and m.sock.gettimeout() == 0.7 and old.fileno() == -1
    assert not m._threadLock.locked()
    deadline = time.monotonic() + 20
    while p.connections < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert p.connections == 2


class Scripted(TcpMaster):
    """Exchanges answered from a list: bytes, or an error to raise."""

    def __init__(self, base, answers):
        TcpMaster.__init__(self, base, "127.0.0.74", 9)
        self.answers = list(answers)

    def _tcpWriteReadNoLock(self, data, num=None):
        self.calls.append(("exchange", self._threadLock.locked()))
        a = self.answers.pop(0)
        if isinstance(a, BaseException):
            raise a
        return a


@pytest.fixture
def pauses(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.mark.parametrize("noLock", [False, True])
def test_resets_are_retried_with_one_warning(base, frontend, pauses, noLock):
    m = Scripted(base, [ConnectionResetError(104, "a"), ConnectionResetError(104, "b"), b"OK"])
    assert m._tcpWriteRead(b"Q", noLock=noLock) == b"OK"
    assert pauses == [0.2, 0.2]
    assert m.calls == [("exchange", not noLock)] * 3
    assert frontend._logger.texts("warning") == ["TCP-Fam 127.0.0.74 connection reset - retry"]


def test_all_attempts_reset_raise_the_last_reset(base, pauses):
    m = Scripted(base, [ConnectionResetError(104, "first"), ConnectionResetError(104, "last")])
    m._sendRetries = 2
    with pytest.raises(ConnectionResetError, match="last"):
        m._tcpWriteRead(b"Q")
    assert pauses == [0.2, 0.2]
    m._sendRetries = 0
    with pytest.raises(T.DriverException):
        m._tcpWriteRead(b"Q")


def test_other_failures_are_not_retried(base, pauses, monkeypatch):
    m = Scripted(base, [TimeoutError("t"), b"unused"])
    with pytest.raises(TimeoutError):
        m._tcpWriteRead(b"Q")
    assert pauses == [] and len(m.answers) == 1
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    m = Scripted(base, [ConnectionResetError(104, "r"), b"OK"])
    assert m._tcpWriteRead(b"Q") == b"OK"  # no front-end: no warning, no failure


def test_no_receive_attempts_is_an_error(base, peer, masters):
    m = masters(TcpMaster, base, peer([INFO, b"late"]))
    m.connect()
    m._recvRetries = 0
    with pytest.raises(T.DriverException, match="no receive attempt"):
        m._tcpWriteReadNoLock(b"Q")


def test_ip_master_view_of_the_base_driver(base):
    m = TcpMaster(base, "127.0.0.75", 9)
    with pytest.raises(KeyError):
        m.getStreamBuffer()
    m.clearStreamBuffer()
    q = m.getStreamBuffer()
    assert q.empty()
    q.put(b"frame")
    m.clearStreamBuffer()
    assert m.getStreamBuffer() is q and q.qsize() == 0
    assert (m.hasConnectionError(), m.getLostDeviceInfo(1), m._getWrongDeviceInfo(1)) == (False, False, None)
    base._lostDevice = {"127.0.0.75": {1: True}, "127.0.0.76": {1: True}}
    base._wrongDevice = {"127.0.0.75": {1: True}}
    assert (m.getLostDeviceInfo(1), m._getWrongDeviceInfo(1)) == (True, True)
    assert m.clearStatus(1) is None
    assert (m.getLostDeviceInfo(1), m._getWrongDeviceInfo(1)) == (False, False)
    assert base._lostDevice["127.0.0.76"] == {1: True}
