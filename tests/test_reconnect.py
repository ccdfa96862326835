"""Reconnect of network masters: ICMP echo, then the master's information,
with retries for TCP masters and UDP families.  A fake pinger answers the
echo and time.sleep is counted, so nothing here waits for real."""
import json
import socket
import time

import pytest
import urllib3

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from scripted_master import ScriptedBase, ScriptedMaster, family  # noqa: F401  (fixture)


class UdpFamilyBase(ScriptedBase, B.UdpBaseDriver):
    pass


class TcpMaster(ScriptedMaster, B.TcpMasterDriver):
    def tcpReconnect(self):
        self.calls.append(("tcpReconnect",))


class Pinger:
    """Answers each echo from a script: True (reply), False (none) or an error."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.sent = []

    def __call__(self, address, timeout):
        self.sent.append((address, timeout))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def sleeps(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.fixture
def ping():
    installed = []

    def install(*answers):
        p = Pinger(answers)
        installed.append(B._setPinger(p))
        return p
    yield install
    B._setPinger(None)


def make(kind, family, info=None):
    if kind == "udp":
        base = UdpFamilyBase.__new__(UdpFamilyBase)
        B.IoddBaseDriver.__init__(base, None, None, 0)
        m = ScriptedMaster(base, None)
    elif kind == "tcp":
        m = TcpMaster(family, None)
    else:
        m = ScriptedMaster(family, None)
    m.address = "127.0.0.8"
    if info is not None:
        m.info = info
    return m


def infos(m):
    return [c for c in m.calls if c[0] == "getMasterInfo"]


def test_tcp_master_reopens_its_socket_then_reads_the_information(family, ping, sleeps):
    pinger = ping(True)
    m = make("tcp", family)
    assert m.reconnect() is None
    assert m.calls == [("tcpReconnect",), ("getMasterInfo",)]
    assert pinger.sent == [("127.0.0.8", 0.5)] and sleeps == []


@pytest.mark.parametrize("kind, echoes", [("udp", 5), ("tcp", 5), ("http", 1)])
def test_unanswered_echo(family, ping, sleeps, kind, echoes):
    pinger = ping(False)
    m = make(kind, family)
    with pytest.raises(T.DriverException) as e:
        m.reconnect()
    assert e.value.message == "Master not found: 127.0.0.8"
    assert len(pinger.sent) == echoes and sleeps == [0.3] * echoes and infos(m) == []


NETWORK_FAILURES = [
    ConnectionRefusedError(111, "refused"), OSError(113, "unreachable"), TimeoutError(),
    socket.timeout("timed out"), socket.gaierror(-2, "Name or service not known"),
    urllib3.exceptions.ConnectTimeoutError(None, "connect"),
    urllib3.exceptions.ReadTimeoutError(None, "/", "read"), urllib3.exceptions.LocationValueError("no"),
    urllib3.exceptions.RequestError(None, "/", "request"), json.JSONDecodeError("bad", "x", 0),
]


@pytest.mark.parametrize("error", NETWORK_FAILURES, ids=lambda e: type(e).__name__)
def test_network_failures_make_three_attempts_without_sleeping(family, ping, sleeps, error):
    ping(True)
    m = make("udp", family, info=error)
    with pytest.raises(T.DriverException, match="^Master not found: 127.0.0.8$"):
        m.reconnect()
    assert len(infos(m)) == 3 and sleeps == []


def test_failing_echo_counts_as_a_network_failure(family, ping, sleeps):
    pinger = ping(OSError(101, "Network is unreachable"))
    with pytest.raises(T.DriverException):
        make("tcp", family).reconnect()
    assert len(pinger.sent) == 3 and sleeps == []


def test_comm_failures_sleep_and_retry_five_times(family, ping, sleeps):
    ping(True)
    m = make("tcp", family, info=T.CommException("garbled answer"))
    with pytest.raises(T.DriverException, match="^Master not found"):
        m.reconnect()
    assert len(infos(m)) == 5 and sleeps == [0.3] * 5
    assert m.calls.count(("tcpReconnect",)) == 5


def test_master_without_retries_stops_after_one_failure(family, ping, sleeps):
    pinger = ping(True)
    m = make("http", family, info=ConnectionResetError(104, "reset"))
    with pytest.raises(T.DriverException):
        m.reconnect()
    assert len(pinger.sent) == 1 and sleeps == []


def test_late_answer_ends_the_retries(family, ping, sleeps):
    pinger = ping(False, False, True)
    m = make("udp", family)
    assert m.reconnect() is None
    assert len(pinger.sent) == 3 and sleeps == [0.3, 0.3] and len(infos(m)) == 1


def test_other_errors_reach_the_caller_at_once(family, ping, sleeps):
    pinger = ping(True)
    m = make("udp", family, info=T.DriverException("bad master"))
    with pytest.raises(T.DriverException, match="^bad master$"):
        m.reconnect()
    assert len(pinger.sent) == 1


@pytest.mark.parametrize("cached, text", [
    (None, ""), ({}, ""),
    ({"Vendor Name": "Acme", "Product Name": "Hub", "Product Code": "H-4"}, " - Acme Hub (H-4)"),
    ({"Vendor Name": "Acme", "Product Name": "Hub"}, " - Acme Hub"),
    ({"Product Name": "Hub", "Product Code": ""}, " - None Hub"),
])
def test_not_found_message(family, ping, sleeps, cached, text):
    ping(True)
    m = make("http", family)
    m.getMasterInfo = lambda: {}    # an empty answer, leaving the cache as given
    m._masterInfo = cached
    with pytest.raises(T.DriverException) as e:
        m.reconnect(options={"ignored": True})
    assert e.value.message == "Master not found: 127.0.0.8" + text
    assert m._reconnectCheck({"Vendor Name": "x"}) is None


@pytest.mark.parametrize("address, echoed", [
    ("127.0.0.8", "127.0.0.8"),
    ("127.0.0.8:8080", "127.0.0.8"),       # an HTTP master on a port of its own
    ("master.example:80", "master.example"),
    ("127.0.0.8:", "127.0.0.8:"),           # no port: the address as it is
    ("127.0.0.8:http", "127.0.0.8:http"),
    ("127.0.0.8:123456", "127.0.0.8:123456"),
    ("::1", "::1"),
])
def test_the_echo_goes_to_the_host_of_an_address_with_a_port(family, ping, sleeps, address, echoed):
    pinger = ping(True)
    m = make("plain", family)
    m.address = address
    assert m.reconnect() is None
    assert pinger.sent == [(echoed, 0.5)]


def test_icmp_echo_of_the_loopback_address(family, sleeps):
    """The real pinger: 127.0.0.1 answers (or, where the process may open no
    ICMP socket, the master's own answer decides)."""
    B._setPinger(None)
    m = make("tcp", family)
    m.address = "127.0.0.1"
    assert m.reconnect() is None
    assert m.calls == [("tcpReconnect",), ("getMasterInfo",)] and sleeps == []


def test_pinger_hook_returns_the_previous_one():
    first = Pinger([True])
    assert B._setPinger(first) is None
    assert B._setPinger(None) is first
