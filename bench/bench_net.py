"""Round trips of a 16-byte request and its answer through the network
engines, beside a raw-socket C client of the same bytes, against one
loopback echo peer (its own process), in one run:

  udp raw / udp engine        send + receive on a connected UDP socket in C,
                              and `_udp.sendto` + `_udp.recvfrom` of a UDP base driver
  tcp raw / tcp engine        the same over TCP: the engine's `sock.sendall` + `sock.recv`
  tcp master exchange         TcpMasterDriver._tcpWriteReadNoLock with its fixed
                              0.01 s pauses taken out (time.sleep replaced)

Run: .venv/bin/python -m pytest bench/bench_net.py --benchmark-only
"""
import os
import socket
import subprocess
import sys
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

IP = "127.0.0.95"
REQUEST = bytes(range(16))


@pytest.fixture(scope="module")
def echo():
    peer = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "net_echo_peer.py"), IP],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    udp_port, tcp_port = map(int, peer.stdout.readline().split())
    yield udp_port, tcp_port
    peer.stdin.close()
    peer.terminate()
    peer.wait()


class Logger:
    def __getattr__(self, level):
        return lambda *args: None


class Front:
    _logger = Logger()


class UdpBench(B.UdpBaseDriver, B.IoddBaseDriver):
    @staticmethod
    def driverName():
        return "BENCH"

    def __init__(self):
        B.IoddBaseDriver.__init__(self)
        B.UdpBaseDriver.__init__(self, 0)
        self.initUdp(0)


def test_udp_raw(benchmark, echo):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((IP, echo[0]))
        fd = s.fileno()
        assert benchmark(B._benchRawExchange, fd, REQUEST, 1024) == REQUEST


def test_udp_engine(benchmark, echo, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    drv = UdpBench()
    udp, target = drv._udp, (IP, echo[0])

    def round_trip():
        udp.sendto(REQUEST, target)
        return udp.recvfrom(1024)[0]
    assert benchmark(round_trip) == REQUEST
    drv.close()


def test_tcp_raw(benchmark, echo):
    with socket.create_connection((IP, echo[1])) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        assert benchmark(B._benchRawExchange, s.fileno(), REQUEST, 1024) == REQUEST


class Base:
    _threadLock = None
    _hasConnErr = {}

    def driverName(self):
        return "BENCH"


class Master(B.TcpMasterDriver):
    @staticmethod
    def driverName():
        return "BENCH"


@pytest.fixture
def master(echo, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Front())
    m = Master.__new__(Master)
    m.baseDrv, m.address, m.port, m.tcpTimeout, m._recvRetries, m.sock = Base(), IP, echo[1], 2.0, 30, None
    m._connect()
    with socket.socket(fileno=os.dup(m.sock.fileno())) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    yield m
    m.sock.close()


def test_tcp_engine(benchmark, master):
    sock = master.sock

    def round_trip():
        sock.sendall(REQUEST)
        return sock.recv(1024)
    assert benchmark(round_trip) == REQUEST


def test_tcp_master_exchange(benchmark, master, monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda s: None)
    assert benchmark(master._tcpWriteReadNoLock, REQUEST) == REQUEST
