"""One parameter read through a Turck master (`TurckIp.read` of one index:
the ISDU request written, one poll answered at once, so no poll pause)
beside a raw C client (bench/raw_client.c) that sends the same two frames to
the same peer (its own process) on its own blocking connection, paced like
the exchange (0.01 s before each send and before each receive, slept with
clock_nanosleep) and reading each reply by its length.  Once with the
pauses and once without them (the host's time.sleep replaced for the
driver, pause 0 for the raw client), which leaves the exchange's own cost.
Samples strictly alternate (without the pauses each after one unmeasured
call of its own, see raw_c.alternate); median and p99 of each, and the
machine's load.
A third series sends the same two frames through the TCP master's exchange
alone (`_tcpWriteRead`), to show what the Turck layers above it add.

Run: .venv/bin/python -m pytest bench/bench_turck_tcp.py --benchmark-only -s
"""
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from raw_c import RawClient, alternate, one_processor

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from peers.turck import ISDU, TCP_PORT, request  # noqa: E402

IP = "127.0.0.196"
INDEX = 0x40
SAMPLES_WITHOUT_PAUSES = 3000  # cheap, and the differences sought are a few microseconds
SAMPLES = 600


class Logger:
    def __getattr__(self, level):
        return lambda *args: None


class Front:
    _logger = Logger()


class Device:
    def getBaseDriverType(self):
        return P.TurckIpBaseDriver

    def driverName(self):
        return "Turck-IP"


@pytest.fixture(scope="module")
def peer():
    with one_processor():  # the peer's process and the clients
        proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "turck_bench_peer.py"), IP],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "ready"
        yield
        proc.stdin.close()
        proc.wait(5)


FRAMES = (request(72, ISDU, 0, bytes([0x08, 1, 0xFE, 0x4A, 0x03, 0, INDEX, 0])), request(71, ISDU, 0))


def raw_read(client):
    client.exchange(FRAMES[0])
    return client.exchange(FRAMES[1])[13:-2]


@pytest.mark.parametrize("pauses", [True, False], ids=["with-pauses", "pauses-removed"])
def test_turck_read_beside_raw_client(benchmark, peer, monkeypatch, pauses):
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([Device()]))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Front())
    B._setHostInterfaces([(socket.AF_INET, IP, "255.255.255.255", IP)])
    base = P.TurckIpBaseDriver()
    master = base.getMaster(IP, {"Turck-IP": {"eventCheckPeriod": 0}}, connect=True)
    dev = P.TurckIp(master, 0, None)
    dev.connect()
    raw = socket.create_connection((IP, TCP_PORT))  # the driver's socket options: none set
    client = RawClient(raw, 5, 3, 2, 2, 0.01 if pauses else 0.0)
    if not pauses:
        monkeypatch.setattr(time, "sleep", lambda secs: None)  # the driver's pauses are the host's sleeps
    try:
        assert dev.read(INDEX) == raw_read(client) == b"\x01\x02\x03\x04"
        series = {"driver": lambda: dev.read(INDEX), "raw": lambda: raw_read(client),
                  "exchange": lambda: [master._tcpWriteRead(f) for f in FRAMES]}
        samples = SAMPLES if pauses else SAMPLES_WITHOUT_PAUSES
        figures = benchmark.pedantic(alternate, args=(series, samples, not pauses), rounds=1, iterations=1)
        benchmark.extra_info.update(figures)
        print("\nTurck-IP read (%s):" % ("with pauses" if pauses else "pauses removed"), figures)
    finally:
        raw.close()
        dev.disconnect()
        master.disconnect()
        base.close()
        B._setHostInterfaces(None)
