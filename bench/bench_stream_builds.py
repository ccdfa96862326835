"""The stream thread's CPU per sample of two builds, alternating in one run.

Run: python bench/bench_stream_builds.py BEFORE_PYTHON [AFTER_PYTHON] [ROUNDS]

Each interpreter is one build's environment (e.g. the build before a change
in a checkout of its own, and this tree's .venv).  A round runs, per build
and in alternating child processes, a timed stream at 0.5 ms on the scripted
master of bench_stream.py for 1 s without a callback and 1 s with a callback
that does nothing, and takes the stream thread's CPU time
(/proc/self/task/<tid>/schedstat) over the samples read; then the median
wall time of 20 stops of a stream with that callback and a recording
(`stop`, each after a short run).  Printed: the machine's load, each
round's figures and, per build and case, the median and range over the
rounds.
"""
import json
import os
import statistics
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, os, sys, tempfile, time, threading
sys.path.insert(0, %(bench)r)
import velkor.base.Toolkin as T, velkor.base._PortdevBase as B
import bench_stream as S
T.CommonDriverManager.iodd = S.Frontend()
B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
master = S.BenchMaster()

def block(callback, filename=None, period=S.PERIOD_MS):
    master.streamProcessDataStart(1, filename, period, True, callback=callback, format="%%H:%%M:%%S.%%f")
    time.sleep(0.1)
    tid, n0 = master._pdTimer.native_id, len(master.stamps)
    c0 = S.thread_cpu(tid)
    time.sleep(1.0)
    cpu, n1 = S.thread_cpu(tid) - c0, len(master.stamps)
    master.streamProcessDataStop()
    return cpu / (n1 - n0) * 1e6

def nothing(series):
    pass

def stops(filename, n=20):
    took = []
    for _ in range(n):
        master.streamProcessDataStart(1, filename, S.PERIOD_MS, True, callback=nothing, format="%%H:%%M:%%S.%%f")
        time.sleep(0.02)
        t0 = time.perf_counter()
        master.streamProcessDataStop()
        took.append(time.perf_counter() - t0)
    return sorted(took)[n // 2] * 1e6

recording = os.path.join(tempfile.mkdtemp(), "rec.tsv")
print(json.dumps({"plain": block(None), "callback": block(nothing), "recording": block(None, recording, 1.0),
                  "stop": stops(recording)}))
"""


def run(python):
    out = subprocess.run([python, "-c", CHILD % {"bench": BENCH}], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    before = sys.argv[1]
    after = sys.argv[2] if len(sys.argv) > 2 else sys.executable
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    figures = {"before": [], "after": []}
    print("load", open("/proc/loadavg").read().split()[:3])
    for r in range(rounds):
        order = [("before", before), ("after", after)] if r % 2 == 0 else [("after", after), ("before", before)]
        for name, python in order:
            got = run(python)
            figures[name].append(got)
            print(r, name, {k: round(v, 2) for k, v in got.items()}, flush=True)
    print("load", open("/proc/loadavg").read().split()[:3])
    for case in ("plain", "callback", "recording", "stop"):
        for name in ("before", "after"):
            v = [f[case] for f in figures[name]]
            print("%-8s %-6s median %.2f us, %.2f-%.2f us" % (case, name, statistics.median(v), min(v), max(v)))


if __name__ == "__main__":
    main()
