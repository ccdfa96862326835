"""`IoddBaseDriver.sleep` beside several live plots: 16 simulated streams
plotting into frames (Tk: of one window; Qt: each frame shown), or 4 into
windows of their own (`plot=True`), set up as tests/gui_loops.py sets them
up, Tk and Qt, of two builds alternating in one run.

Run: DISPLAY=... python bench/bench_gui_plots.py BEFORE_PYTHON [AFTER_PYTHON] [ROUNDS] [MS]

Each interpreter is one build's environment; MS is the streams' sample
time (10 without it).  A child per build, toolkit and form lets the plots
come up for 0.5 s, then times three sleeps of 1 s (how late each ends, and
how many times each plot drew in them), then ends three sleeps of 30 s by a
SIGINT that another thread takes at a moment drawn from 0.2-0.8 s into
each (how late each ends).  Qt runs offscreen; Tk needs a display (Xvfb
will do).  Printed: the machine's load, each child's figures and, per
case, the medians and the worst of both builds.
"""
import json
import os
import statistics
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")

CHILD = r"""
import json, random, signal, sys, threading, time
sys.path.insert(0, %(tests)r)
kit, form, count, ms = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
from gui_loops import several   # the tests' plots: frames of one window, or windows
from gui_calls import D
base, streams, gui, canvases = several(kit, form, count, ms)
draws = [0] * count
for i, canvas in enumerate(canvases):
    canvas.mpl_connect("draw_event", lambda e, i=i: draws.__setitem__(i, draws[i] + 1))
D.sleep(0.5)
late, before = [], list(draws)
for _ in range(3):
    t = time.monotonic(); D.sleep(1.0); late.append(time.monotonic() - t - 1.0)
perPlot = [(d - b) / 3 for d, b in zip(draws, before)]
signal.signal(signal.SIGINT, signal.default_int_handler)
ctrlC = []
for _ in range(3):
    sent = []
    def taker(main=threading.get_ident()):
        time.sleep(random.uniform(0.2, 0.8))
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)
    threading.Thread(target=taker).start()
    try:
        D.sleep(30)
    except KeyboardInterrupt:
        ctrlC.append(time.monotonic() - sent[0])
print(json.dumps({"late": late, "draws": perPlot, "ctrlC": ctrlC}), flush=True)
for master, dev in streams:
    dev.streamProcessDataStop(); master.disconnect(force=True)
if gui:
    gui.end()
base.close()
"""

CASES = [("tk", "frame", "16"), ("qt", "frame", "16"), ("tk", "window", "4"), ("qt", "window", "4")]


def child_json(argv, env=None):
    """The JSON object that a child's last JSON line gives."""
    out = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError("child failed: %s" % out.stderr[-2000:])
    return json.loads(lines[-1])


def run(python, case, ms):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    return child_json([python, "-c", CHILD % {"tests": TESTS}, *case, ms], env)


def main():
    before = sys.argv[1]
    after = sys.argv[2] if len(sys.argv) > 2 else sys.executable
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    ms = sys.argv[4] if len(sys.argv) > 4 else "10"
    print("load", open("/proc/loadavg").read().split()[:3])
    figures = {}
    for r in range(rounds):
        for case in CASES:
            order = [("before", before), ("after", after)]
            for name, python in order if r % 2 == 0 else order[::-1]:
                got = run(python, case, ms)
                print(r, " ".join(case), name, "late", " ".join("%.3f" % s for s in got["late"]), "s;",
                      "draws per plot and sleep min %.1f mean %.1f;" % (min(got["draws"]),
                                                                       statistics.mean(got["draws"])),
                      "Ctrl-C late", " ".join("%.3f" % s for s in got["ctrlC"]), "s", flush=True)
                f = figures.setdefault((case, name), {"late": [], "min": [], "mean": [], "ctrlC": []})
                f["late"] += got["late"]
                f["min"].append(min(got["draws"]))
                f["mean"].append(statistics.mean(got["draws"]))
                f["ctrlC"] += got["ctrlC"]
    for case in CASES:
        parts = []
        for name in ("before", "after"):
            f = figures[(case, name)]
            parts.append("%s: sleep late median %.3f s (worst %.3f), draws per plot and sleep median %.1f "
                         "(fewest %.1f), Ctrl-C late median %.3f s (worst %.3f)"
                         % (name, statistics.median(f["late"]), max(f["late"]), statistics.median(f["mean"]),
                            min(f["min"]), statistics.median(f["ctrlC"]), max(f["ctrlC"])))
        print(" ".join(case), "|", " | ".join(parts))


if __name__ == "__main__":
    main()
