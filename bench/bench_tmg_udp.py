"""TMG network master: `TmgIp.read` of one index against the UDP peer (in a
process of its own), side by side in one run with a plain Python socket
client that sends the same 8-byte telegram to the same peer, pauses the
hook's 1 ms wait after sending and takes the answer; the two alternate one
call by one call.

Run: python -m pytest bench/bench_tmg_udp.py --benchmark-only -s
The row carries medians and p99 of both in extra_info (microseconds).
"""
import os
import socket
import statistics
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(__file__)
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, TESTS)

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402

PEER = "127.0.0.2"
REQUEST = bytes.fromhex("08 00 02 02 01 10 00 00")   # index 0x10 of port 1
ROUNDS = 3000
PEER_SCRIPT = """
import sys, time
sys.path.insert(0, %r)
from peers.tmg_udp import TmgUdpPeer
p = TmgUdpPeer(%r)
print("ready", flush=True)
sys.stdin.read()
p.close()
""" % (TESTS, PEER)


class Quiet:
    def __getattr__(self, level):
        return lambda *args: None


class FrontEnd:
    _logger = Quiet()


@pytest.fixture(scope="module")
def device():
    peer = subprocess.Popen([sys.executable, "-c", PEER_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    assert peer.stdout.readline().strip() == "ready"
    T.CommonDriverManager.iodd = FrontEnd()
    saved = (B.IoddBaseDriver.commonDrivers, B.IoddBaseDriver.globalStat)
    B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
    B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
    base = P.TmgIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    options = {"activatePorts": "off", "eventCheckPeriod": 0}
    master = base.getMaster(PEER, options={"TMG-IP": options}, connect=True)
    dev = P.TmgIp(master, 1, None)
    dev.connect()
    yield dev
    dev.disconnect()
    master.disconnect()
    base.close()
    B.IoddBaseDriver.commonDrivers, B.IoddBaseDriver.globalStat = saved
    T.CommonDriverManager.iodd = None
    peer.stdin.close()
    peer.wait(5)


def p99(samples):
    s = sorted(samples)
    return s[int(len(s) * 0.99) - 1]


def alternate(driver, client, rounds=ROUNDS):
    clock = time.perf_counter_ns
    drv, cli = [], []
    for _ in range(rounds):
        t = clock()
        driver()
        drv.append(clock() - t)
        t = clock()
        client()
        cli.append(clock() - t)
    us = 1e-3
    figures = {"driver_median_us": statistics.median(drv) * us, "driver_p99_us": p99(drv) * us,
               "raw_median_us": statistics.median(cli) * us, "raw_p99_us": p99(cli) * us}
    figures["median_difference_us"] = figures["driver_median_us"] - figures["raw_median_us"]
    return figures


@pytest.fixture
def raw():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2.0)
    yield s
    s.close()


def report(benchmark, figures):
    benchmark.extra_info.update({k: round(v, 1) for k, v in figures.items()})
    print("\n" + ", ".join("%s %.1f" % kv for kv in figures.items()))


def test_read_driver_beside_raw_client(benchmark, device, raw):
    """TmgIp.read (with the hook's 1 ms wait) beside sendto, sleep(1 ms), recvfrom."""
    expected = device.read(16)

    def driver():
        assert device.read(16) == expected

    def client():
        raw.sendto(REQUEST, (PEER, 1999))
        time.sleep(0.001)
        assert raw.recvfrom(1024)[0][6:] == expected

    report(benchmark, benchmark.pedantic(alternate, args=(driver, client), rounds=1, iterations=1))


def test_exchange_without_pause_beside_raw_client(benchmark, device, raw):
    """The base driver's full request (no pause) beside sendto, recvfrom: the cost of the driver's path."""
    base = device.baseDrv

    def driver():
        base._processTMG(PEER, REQUEST, None, 9)

    def client():
        raw.sendto(REQUEST, (PEER, 1999))
        raw.recvfrom(1024)

    report(benchmark, benchmark.pedantic(alternate, args=(driver, client), rounds=1, iterations=1))
