"""One master-parameter read (`_readParam`, the 4-byte telegram 03 43 12 05)
through the IQ2 drivers, beside a raw client of the same telegram, against
the IQ2 peer in its own process, in one run with strictly alternating
samples (without the pauses each after one unmeasured call of its own, see
raw_c.alternate; median and p99 printed and kept in extra_info):

  tcp    Iq2IpMasterDriver on 127.0.0.96:10001 / a raw C client
         (bench/raw_client.c, blocking socket, plain system calls) that keeps
         the exchange's two 10 ms pauses (before the send, before the receive,
         slept with clock_nanosleep); once more with the pauses removed on
         both sides (the host's time.sleep replaced for the driver, pause 0
         for the raw client), which leaves the cost of the exchange itself
  pty    Iq2UsbSerialMasterDriver on a pseudo-terminal / a raw termios client
         with the same 0.1 ms pause between write and read

Run: .venv/bin/python -m pytest bench/bench_iq2_tcp.py --benchmark-only -s
"""
import os
import pathlib
import select
import socket
import subprocess
import sys
import termios
import time
import tty

import pytest

from raw_c import RawClient, alternate, one_processor

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

PEER = pathlib.Path(__file__).resolve().parent.parent / "tests" / "peers" / "iq2.py"
IP = "127.0.0.96"
REQUEST = bytes.fromhex("03431205")
SAMPLES_WITHOUT_PAUSES = 3000  # cheap, and the differences sought are a few microseconds
SAMPLES = 300


class Logger:
    def __getattr__(self, level):
        return lambda *args: None


class Front:
    _logger = Logger()


@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics(P.driverlist))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Front())
    B._setHostInterfaces([])
    yield
    B._setHostInterfaces(None)


@pytest.fixture
def pinned():
    with one_processor():  # the peer's process and the clients
        yield


def peer(*args):
    proc = subprocess.Popen([sys.executable, str(PEER), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    return proc, proc.stdout.readline().strip()


def stop(proc):
    proc.stdin.close()
    proc.wait(5)


def read_exactly(recv, n):
    data = b""
    while len(data) < n:
        data += recv(n - len(data))
    return data


@pytest.mark.parametrize("pauses", [True, False], ids=["with-pauses", "pauses-removed"])
def test_tcp_read_param_beside_raw_client(benchmark, registry, pinned, monkeypatch, pauses):
    proc, _ = peer("tcp", IP)
    try:
        base = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.96", "netmask": "/32"}]})
        master = base.getMaster(IP, {"IQ2-IP": {"eventCheckPeriod": 0}}, connect=True)
        if not pauses:
            monkeypatch.setattr(time, "sleep", lambda secs: None)  # the driver's pauses are the host's sleeps
        raw = socket.create_connection((IP, 10001))  # the driver's socket options: none set
        client = RawClient(raw, 1, 0, 1, 0, 0.01 if pauses else 0.0)

        def raw_exchange():
            return client.exchange(REQUEST)

        assert master._readParam(5, None) == raw_exchange()[3:]
        series = {"driver": lambda: master._readParam(5, None), "raw": raw_exchange}
        samples = SAMPLES if pauses else SAMPLES_WITHOUT_PAUSES
        figures = benchmark.pedantic(alternate, args=(series, samples, not pauses), rounds=1, iterations=1)
        benchmark.extra_info.update(figures)
        print("\nIQ2 TCP parameter read (%s):" % ("with pauses" if pauses else "pauses removed"), figures)
        raw.close()
        master.disconnect()
        base.close()
    finally:
        monkeypatch.undo()
        stop(proc)


def test_pty_read_param_beside_raw_termios_client(benchmark, registry):
    proc, path = peer("pty")
    try:
        B._setSerialPorts([{"device": path, "name": os.path.basename(path), "description": "IQ2", "vid": 0x1FC9,
                            "pid": 1, "serial_number": "1", "manufacturer": "IQ2", "product": "iq"}])
        base = P.Iq2UsbSerialBaseDriver()
        master = base.getMaster(path, {"eventCheckPeriod": 0}, connect=True)

        def driver_exchange():
            return master._readParam(5, None)

        def raw_exchange():
            # The driver's line is shared: the raw client uses the same descriptor.
            os.write(fd, REQUEST)
            time.sleep(0.0001)

            def recv(n):
                select.select([fd], [], [], 2.3)
                return os.read(fd, n)
            head = recv(1)
            return head + read_exactly(recv, head[0])

        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        assert driver_exchange() == raw_exchange()[3:]
        series = {"driver": driver_exchange, "raw": raw_exchange}
        figures = benchmark.pedantic(alternate, args=(series, SAMPLES, False), rounds=1, iterations=1)
        benchmark.extra_info.update(figures)
        print("\nIQ2 pty parameter read:", figures)
        os.close(fd)
        master.disconnect()
        base.close()
    finally:
        B._setSerialPorts(None)
        stop(proc)
