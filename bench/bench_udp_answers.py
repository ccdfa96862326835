"""UDP masters (TMG IP, Aerwin) whose answers do not name their request:
reads on a clean link with equal values among them, the read after one lost
answer, reads at 5 % lost answers, and reads on a link that delivers every
answer twice (the copy at once); requests per read, time per read and wrong
values.

Each block runs in a fresh interpreter (peer threads and driver in it) and
prints its figures; with VELKOR_UDP_BASELINE naming the interpreter of
another build's environment (e.g. the build before a change, installed in a
venv of its own), the blocks of both builds alternate in one run.

Run (in the private network namespace, for the fixed ports):
    VELKOR_UDP_BASELINE=/path/to/before/bin/python \
        bash scripts/netns .venv/bin/python -m pytest bench/bench_udp_answers.py --benchmark-only -s
(VELKOR_UDP_SCENARIOS="clean,every answer twice" runs only those blocks.)
"""
import json
import os
import statistics
import subprocess
import sys

import pytest

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
ROUNDS = int(os.environ.get("VELKOR_UDP_ROUNDS", "3"))
TIMEOUT = 0.3

CHILD = r"""
import json, sys, time
sys.path.insert(0, %(tests)r)
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

class Quiet:
    def __getattr__(self, level):
        return lambda *args: None

class FrontEnd:
    _logger = Quiet()
    def _getIndexVar(self, index):
        return None

T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
family, scenario, timeout = %(family)r, %(scenario)r, %(timeout)r

if family == "tmg-ip":
    from peers.tmg_udp import TmgUdpPeer
    B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
    peer = TmgUdpPeer("127.0.0.2")
    base = P.TmgIpBaseDriver(options={"timeout": timeout, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    master = base.getMaster("127.0.0.2", options={"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0}},
                            connect=True)
    values = {}
    for i, v in enumerate([b"\0", b"\0", b"\7\7", b"\0", b"\7\7", b"\1\2\3"]):
        peer.ports[1].params[(0x40 + i, 0)] = values[0x40 + i] = v
    keys = [0x40, 0x40, 0x40, 0x41, 0x40, 0x41, 0x42, 0x44, 0x43, 0x45]
    read = lambda k: master.read(1, k)
    def lose():
        peer.drop = 1
    def twice():
        peer.duplicate = True
    requests = lambda: len(peer.requests)
    def close():
        master.disconnect(); base.close(); peer.close()
else:
    from peers.aerwin_udp import AerwinUdpMaster
    B.IoddBaseDriver.globalStat = T.Statistics(P.driverlist)
    page = bytes([0, 0x1E, 0x0A, 0x2B, 0x2B, 0x2B, 0, 1, 0x23, 4, 0x56, 0x78, 0, 0, 0xC2, 0xC3])
    peer = AerwinUdpMaster("127.0.0.71", page=page, wholePage=False)
    base = P.AerwinIpBaseDriver(None, {"timeout": timeout, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    master = base.getMaster("127.0.0.71", connect=True)
    master._stopConnRefresh()
    keys = [4, 4, 4, 5, 4, 6, 13, 14, 1, 16]
    values = {k: page[k - 1:k] for k in keys}
    read = lambda k: master.read(0, 0, k)
    def lose():
        peer.plan = ["drop"]
    def twice():
        peer.plan = ["dup"] * 100000
    requests = lambda: len(peer.requests)
    def close():
        master.disconnect(); base.close(); peer.close()

out = {}
clock = time.perf_counter
if scenario == "clean":
    for k in keys:
        read(k)   # warm-up, one round
    n0, times = requests(), []
    for _ in range(5):
        for k in keys:
            t = clock(); read(k); times.append(clock() - t)
    out = {"requests per read": (requests() - n0) / len(times), "median ms": statistics.median(times) * 1e3,
           "mean ms": sum(times) / len(times) * 1e3}
elif scenario == "every answer twice":
    twice()
    n0, times, wrong, errors = requests(), [], 0, 0
    for _ in range(10):
        for k in keys:
            t = clock()
            try:
                wrong += read(k) != values[k]
            except (TimeoutError, T.DriverException):
                errors += 1
            times.append(clock() - t)
    out = {"requests per read": (requests() - n0) / len(times), "median ms": statistics.median(times) * 1e3,
           "mean ms": sum(times) / len(times) * 1e3, "wrong values": wrong, "errors": errors}
elif scenario == "after one lost answer":
    nexts = []
    for _ in range(3):
        read(keys[0])
        lose()
        read(keys[3])           # its first answer lost: repeated after the time-out
        t = clock(); read(keys[6]); nexts.append(clock() - t)
    out = {"next read ms": statistics.median(nexts) * 1e3}
else:
    n, lost, t = 100, 0, clock()
    for i in range(n):
        if i %% 20 == 7:
            lose()
            lost += 1
        try:
            read(keys[i %% len(keys)])
        except (TimeoutError, T.DriverException):
            pass
    out = {"reads per s": n / (clock() - t)}
close()
print(json.dumps(out))
"""

BUILDS = [("this build", sys.executable)]
if os.environ.get("VELKOR_UDP_BASELINE"):
    BUILDS.insert(0, ("build before", os.environ["VELKOR_UDP_BASELINE"]))
FAMILIES = ["tmg-ip", "aerwin-ip"]
SCENARIOS = ["clean", "after one lost answer", "5 % lost", "every answer twice"]
if os.environ.get("VELKOR_UDP_SCENARIOS"):
    SCENARIOS = [x for x in SCENARIOS if x in os.environ["VELKOR_UDP_SCENARIOS"].split(",")]


def block(python, family, scenario):
    code = "import statistics\n" + CHILD % {"tests": TESTS, "family": family, "scenario": scenario,
                                            "timeout": TIMEOUT}
    r = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=600, cwd=TESTS)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.benchmark(group="UDP answers, builds alternating")
def test_udp_answers_alternating(benchmark, capsys):
    results = {}

    def one_round():
        for family in FAMILIES:
            for scenario in SCENARIOS:
                for build, python in BUILDS:
                    got = block(python, family, scenario)
                    for k, v in got.items():
                        results.setdefault((family, scenario, k, build), []).append(v)

    benchmark.pedantic(one_round, rounds=ROUNDS, iterations=1)
    with capsys.disabled():
        print()
        for (family, scenario, k, build), values in sorted(results.items()):
            shown = " / ".join(f"{v:.3g}" for v in values)
            print(f"{family:9} {scenario:22} {k:18} {build:12}: {shown} (median {statistics.median(values):.3g})")
            benchmark.extra_info[f"{family} {scenario} {k} {build}"] = values
