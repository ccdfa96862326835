"""One parameter read through a Turck master (`TurckIp.read` of one index:
the ISDU request written, one poll answered at once, so no poll pause)
beside a raw C client (bench/raw_client.c) that sends the same two frames to
the same peer (its own process) on its own blocking connection, paced like
the exchange (0.01 s before each send and before each receive, slept with
clock_nanosleep) and reading each reply by its length.  Once with the
pauses and once without them (the host's time.sleep replaced for the
driver, pause 0 for the raw client), which leaves the exchange's own cost.
Samples strictly alternate; median and p99 of each, and the machine's load.
A third series sends the same two frames through the TCP master's exchange
alone (`_tcpWriteRead`), to show what the Turck layers above it add.

Run: .venv/bin/python -m pytest bench/bench_turck_tcp.py --benchmark-only -s
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

import pytest

from raw_c import RawClient

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from peers.turck import ISDU, TCP_PORT, request  # noqa: E402

IP = "127.0.0.196"
INDEX = 0x40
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
    raw = socket.create_connection((IP, TCP_PORT))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = RawClient(raw, 5, 3, 2, 2, 0.01 if pauses else 0.0)
    if not pauses:
        monkeypatch.setattr(time, "sleep", lambda secs: None)  # the driver's pauses are the host's sleeps
    try:
        assert dev.read(INDEX) == raw_read(client) == b"\x01\x02\x03\x04"
        times = {"driver": [], "raw": [], "exchange": []}
        frames = FRAMES

        def run():
            for _ in range(SAMPLES):
                t0 = time.perf_counter()
                dev.read(INDEX)
                t1 = time.perf_counter()
                raw_read(client)
                t2 = time.perf_counter()
                for f in frames:
                    master._tcpWriteRead(f)
                t3 = time.perf_counter()
                times["driver"].append(t1 - t0)
                times["raw"].append(t2 - t1)
                times["exchange"].append(t3 - t2)
        benchmark.pedantic(run, rounds=1, iterations=1)
        for name, values in times.items():
            values.sort()
            med, p99 = statistics.median(values), values[int(len(values) * 0.99) - 1]
            benchmark.extra_info[name] = {"median_us": med * 1e6, "p99_us": p99 * 1e6}
            print("\n%-8s median %.1f us, p99 %.1f us" % (name, med * 1e6, p99 * 1e6), end="")
        diff = (statistics.median(times["driver"]) - statistics.median(times["raw"])) * 1e6
        benchmark.extra_info["median_difference_us"] = diff
        benchmark.extra_info["loadavg"] = open("/proc/loadavg").read().split()[:3]
        print("\ndriver median - raw median: %.1f us (%s), load %s" % (
            diff, "with pauses" if pauses else "pauses removed", benchmark.extra_info["loadavg"]))
    finally:
        raw.close()
        dev.disconnect()
        master.disconnect()
        base.close()
        B._setHostInterfaces(None)
