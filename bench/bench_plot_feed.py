"""The plot feed of a running stream: one reader call of one sample onto a
line that already holds N points (the refresh not running, so each feed
builds on the one before, as between two refreshes of a 1 ms stream), of
two builds alternating in one run.

Run: python bench/bench_plot_feed.py BEFORE_PYTHON [AFTER_PYTHON] [ROUNDS]

Each interpreter is one build's environment.  A child per build and round
times, per case, 2 000 reader calls of one sample each (the scripted master
of bench_stream.py) and prints the median; the case "none" is the same call
without a plot.  Printed: the machine's load, each child's figures and, per
case, the medians of both builds and their ratio.
"""
import os
import statistics
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
from bench_gui_plots import child_json  # noqa: E402

CHILD = r"""
import collections, datetime, json, sys, time
sys.path.insert(0, %(bench)r)
from bench_stream import B, PD, T, BenchMaster, Frontend
import numpy as np
from matplotlib.figure import Figure
T.CommonDriverManager.iodd = Frontend()
B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()

def case(points, window, plot=True):
    m = BenchMaster()
    m._preparePdStream(None, None, "", False, None)
    m._pdTimedReading = False
    m._pdStartTime = datetime.datetime.now()
    m._pdDelta = datetime.timedelta(milliseconds=1)
    if plot:
        (line,) = Figure().add_subplot().plot([np.nan], [np.nan])
        m._pdPlot = [[line, "index", "value", window]]
        m._plotQueues = {line: collections.deque()}
        m._plotDataAvail = False
    m.buffer.extend([PD] * points)
    m.readStreamProcessData()
    took = []
    for _ in range(2000):
        m.buffer.append(PD)
        t = time.perf_counter_ns()
        m.readStreamProcessData()
        took.append(time.perf_counter_ns() - t)
    return sorted(took)[len(took) // 2] / 1000

got = {"none": case(100000, 0, False)}
for points in (1000, 10000, 100000):
    got["%%d points" %% points] = case(points, 0)
got["100000 points, window 1000"] = case(100000, 1000)
print(json.dumps(got), flush=True)
"""


def main():
    builds = [("before", sys.argv[1]), ("after", sys.argv[2] if len(sys.argv) > 2 else sys.executable)]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    print("load", open("/proc/loadavg").read().split()[:3])
    figures = {}
    for r in range(rounds):
        for name, python in builds if r % 2 == 0 else builds[::-1]:
            got = child_json([python, "-c", CHILD % {"bench": BENCH}])
            print(r, name, " ".join("%s: %.2f us;" % kv for kv in got.items()), flush=True)
            for case, us in got.items():
                figures.setdefault((case, name), []).append(us)
    for case in sorted({c for c, _ in figures}, key=list(got).index):
        b, a = statistics.median(figures[(case, "before")]), statistics.median(figures[(case, "after")])
        print("%s | before %.2f us | after %.2f us | %.3fx" % (case, b, a, a / b))


if __name__ == "__main__":
    main()
