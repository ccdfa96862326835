"""Driver locks taken in turn: what a take costs where nobody waits, and
what threads polling several masters of one base driver get.

Per build, in alternating child processes (each build's own interpreter):
- "take": `getStatusEventAvailable` of a TMG IP master, a call that takes
  its base driver's `_threadLock` once where nobody waits, ns per call;
- "clean read": one thread reading ISDU values of a TMG IP master on a clean
  link, µs per read;
- "polling": three threads each polling a TMG IP master of one base driver
  for 3 s, one of them silent (exchanges of one attempt of two 0.1 s
  time-outs): reads of the two answering masters per time-out of the
  silent one (a fair share is one each), and the fewest reads of an
  answering master.

Run (in the private network namespace, for the fixed ports):
    bash scripts/netns .venv/bin/python bench/bench_lock_turns.py BEFORE_PYTHON [ROUNDS]
"""
import json
import os
import statistics
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")

CHILD = r"""
import json, sys, threading, time
sys.path.insert(0, %(tests)r)
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from family_masters import FrontEnd
from peers.tmg_udp import TmgUdpPeer

T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
case = %(case)r
addresses = ["127.0.0.%%d" %% (2 + i) for i in range(3)]
peers = [TmgUdpPeer(a) for a in addresses]
base = P.TmgIpBaseDriver(options={"timeout": 0.1, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
base._sendRetries = 1
quick = {"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0}}
masters = [base.getMaster(a, options=quick, connect=True) for a in addresses]
out = {}
if case == "take":
    m = masters[0]
    n = 200000
    t = time.perf_counter()
    for _ in range(n):
        m.getStatusEventAvailable(1)
    out["ns per take"] = (time.perf_counter() - t) / n * 1e9
elif case == "clean read":
    m = masters[0]
    for _ in range(200):
        m.read(1, 16)
    n = 3000
    t = time.perf_counter()
    for _ in range(n):
        m.read(1, 16)
    out["us per read"] = (time.perf_counter() - t) / n * 1e6
else:
    peers[2].silent = True
    calls, stop = [0, 0, 0], threading.Event()
    def poll(i):
        while not stop.is_set():
            try:
                masters[i].read(1, 16)
            except Exception:
                pass
            calls[i] += 1
    threads = [threading.Thread(target=poll, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    time.sleep(3)
    stop.set()
    for t in threads:
        t.join()
    out["answering reads per silent time-out"] = (calls[0] + calls[1]) / max(1, calls[2])
    out["fewest answering reads"] = min(calls[:2])
for m in masters:
    m.disconnect()
base.close()
for p in peers:
    p.close()
print(json.dumps(out))
"""

CASES = ["take", "clean read", "polling"]


def block(python, case):
    code = CHILD % {"tests": TESTS, "case": case}
    r = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=600, cwd=TESTS)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    before = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    builds = [("build before", before), ("this build", sys.executable)]
    results = {}
    print("load average:", os.getloadavg())
    for r in range(rounds):
        for case in CASES:
            for build, python in builds if r % 2 == 0 else builds[::-1]:
                for k, v in block(python, case).items():
                    results.setdefault((case, k, build), []).append(v)
    medians = {}
    for (case, k, build), values in sorted(results.items()):
        medians[(case, k, build)] = statistics.median(values)
        shown = " / ".join("%.3g" % v for v in values)
        print("%-10s %-38s %-12s: %s (median %.3g)" % (case, k, build, shown, medians[(case, k, build)]))
    for (case, k, build), m in sorted(medians.items()):
        if build == "this build" and medians.get((case, k, "build before")):
            print("%-10s %-38s ratio this/before: %.2f" % (case, k, m / medians[(case, k, "build before")]))


if __name__ == "__main__":
    main()
