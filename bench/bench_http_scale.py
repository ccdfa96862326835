"""CPU per read of many HTTP masters of one base driver, read round-robin:
REST-IP (`read` of a master) and ifm-IP (`IfmIp.read` of a device), with
4, 8, 16 and 32 masters of one base driver.

Run: scripts/netns .venv/bin/python -m pytest bench/bench_http_scale.py --benchmark-only -s
The peers serve from their own process (REST on 127.0.0.1xx, ifm on
127.0.19.x:80), so the process CPU measured here is the driver's alone.
Each configuration reads in blocks, the sizes alternating, and the figure
is the median of the blocks' process CPU per read; the ratio of the largest
to the smallest set of masters is printed with the machine's load.
"""
import json
import pathlib
import statistics
import subprocess
import sys
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402

SIZES = (4, 8, 16, 32)
MOST = max(SIZES)
READS, BLOCKS = 320, 8
INTERFACES = [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]
QUIET = {"general": {"activatePorts": "off", "eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}}


class Silent:
    _logger = T.Logger(0)


def rest_ip(i):
    return "127.0.0.%d" % (100 + i)


def ifm_ip(i):
    return "127.0.19.%d" % (10 + i)


@pytest.fixture(scope="module")
def peers():
    code = ("import sys; sys.path.insert(0, %r)\n"
            "from peers.rest import RestPeer\nfrom peers.ifm import IfmPeer\n"
            "rest = [RestPeer(%r %% (100 + i)) for i in range(%d)]\n"
            "ifm = [IfmPeer(%r %% (10 + i)) for i in range(%d)]\n"
            "print(json.dumps([p.address for p in rest]), flush=True)\n"
            "sys.stdin.read()\n") % (str(TESTS), "127.0.0.%d", MOST, "127.0.19.%d", MOST)
    proc = subprocess.Popen([sys.executable, "-c", "import json\n" + code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    rest = json.loads(proc.stdout.readline())
    D = P.IoddBaseDriver
    saved = (D.commonDrivers, D.globalStat, T.CommonDriverManager.iodd)
    D.commonDrivers = T.CommonDriverManager()
    D.globalStat = T.Statistics(P.driverlist)
    T.CommonDriverManager.iodd = Silent()
    yield rest
    D.commonDrivers, D.globalStat, T.CommonDriverManager.iodd = saved
    proc.stdin.close()
    proc.wait(10)


def cpu_per_read(readers, sizes):
    """Median process CPU per read (µs) of each size, blocks alternating."""
    blocks = {n: [] for n in sizes}
    for _ in range(BLOCKS):
        for n in sizes:
            chosen = readers[:n]
            t0 = time.process_time()
            for k in range(READS):
                chosen[k % n]()
            blocks[n].append((time.process_time() - t0) / READS)
    return {n: round(statistics.median(v) * 1e6, 1) for n, v in blocks.items()}


def measure(benchmark, family, readers):
    """Times the readers and reports the figures with the machine's load."""
    figures = {}
    benchmark.pedantic(lambda: figures.update(cpu_per_read(readers, SIZES)), rounds=1, iterations=1)
    ratio = round(figures[MOST] / figures[min(SIZES)], 2)
    info = {"cpu_per_read_us": {str(n): v for n, v in figures.items()}, "ratio_%d_to_%d" % (MOST, min(SIZES)): ratio,
            "loadavg": open("/proc/loadavg").read().split()[:3]}
    benchmark.extra_info.update(info)
    print("\n%s, CPU per read by masters:" % family, info)


def test_rest_masters_round_robin(benchmark, peers):
    drv = P.RestIpBaseDriver(None, {"interfaces": INTERFACES})
    masters = [drv.getMaster(a, QUIET, True) for a in peers]
    readers = [(lambda m=m: m.read(1, 16)) for m in masters]
    assert all(r() == b"Acme" for r in readers)
    try:
        measure(benchmark, "REST-IP", readers)
    finally:
        for m in masters:
            m.disconnect(force=True)
        drv.close()


def test_ifm_masters_round_robin(benchmark, peers):
    drv = P.IfmIpBaseDriver(None, {"interfaces": INTERFACES, "eventListenerPort": 0})
    masters = [drv.getMaster(ifm_ip(i), QUIET, True) for i in range(MOST)]
    devices = [P.IfmIp(m, 0, None) for m in masters]
    for d in devices:
        d.connect()
    readers = [(lambda d=d: d.read(16)) for d in devices]
    assert all(r() == b"ifm" for r in readers)
    try:
        measure(benchmark, "ifm-IP", readers)
    finally:
        for d in devices:
            d.disconnect()
        for m in masters:
            m.disconnect(force=True)
        drv.close()
