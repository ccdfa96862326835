"""One parameter read of a REST-IP master: the driver's `read` against a raw
urllib3 GET of the same path, to the same REST peer, whose reply is parsed
the same way (JSON, the value as bytes).

Run: python -m pytest bench/bench_rest.py --benchmark-only -s
The peer runs in its own process on 127.0.0.71.  Both clients are measured
side by side in one run, in alternating blocks, with the front-end logger
silent; the medians, p99s and their difference are printed and kept in the
benchmark's extra info.
"""
import json
import statistics
import subprocess
import sys
import pathlib
import time

import pytest
import urllib3

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

ROOT = pathlib.Path(__file__).resolve().parent.parent
PATH = "/iolink/v1/devices/master1port1/parameters/16/value?format=byteArray"
BLOCKS, PER_BLOCK = 20, 100


class Silent:
    _logger = T.Logger(0)


@pytest.fixture(scope="module")
def peer():
    code = ("import sys; sys.path.insert(0, %r); from peers.rest import RestPeer; "
            "p = RestPeer('127.0.0.71'); print(p.address, flush=True); sys.stdin.read()") % str(ROOT / "tests")
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    address = proc.stdout.readline().strip()
    yield address
    proc.stdin.close()
    proc.wait(10)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def test_driver_read_against_raw_get(benchmark, peer):
    saved = T.CommonDriverManager.iodd
    T.CommonDriverManager.iodd = Silent()
    B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
    drv = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
    try:
        m = drv.getMaster(peer, {"general": {"eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}}, True)
        pool = urllib3.PoolManager(maxsize=10, block=True, timeout=10.0)
        url = "http://" + peer + PATH
        headers = {"Content-Type": "application/json"}

        def raw():
            return bytes(json.loads(pool.request("GET", url, headers=headers).data)["value"])

        def driver():
            return m.read(0, 16)

        assert driver() == raw() == b"Acme"
        times = {"driver": [], "raw": []}
        clock = time.perf_counter
        for _ in range(BLOCKS):
            for name, fn in (("raw", raw), ("driver", driver)):
                acc = times[name]
                for _ in range(PER_BLOCK):
                    t0 = clock()
                    fn()
                    acc.append(clock() - t0)
        figures = {}
        for name, acc in times.items():
            figures[name + "_median_us"] = round(statistics.median(acc) * 1e6, 1)
            figures[name + "_p99_us"] = round(percentile(acc, 0.99) * 1e6, 1)
        figures["median_difference_us"] = round(figures["driver_median_us"] - figures["raw_median_us"], 1)
        figures["loadavg"] = open("/proc/loadavg").read().split()[:3]
        benchmark.extra_info.update(figures)
        print("\nREST parameter read:", figures)
        benchmark.pedantic(driver, rounds=200, iterations=1)
        m.disconnect()
    finally:
        drv.close()
        T.CommonDriverManager.iodd = saved
