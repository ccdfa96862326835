"""`IoddBaseDriver.sleep(1.0)` beside a stream plotting into its own window
(`plot=True`, a 10 ms simulated stream), Tk and Qt, of two builds
alternating in one run; with the process's CPU time over the sleeps and
over a limited stop of 1 s of samples (whose wait is a GUI sleep of 20 ms
after another), and how late a Ctrl-C that another thread takes ends a
sleep.

Run: DISPLAY=... python bench/bench_gui_sleep.py BEFORE_PYTHON [AFTER_PYTHON] [ROUNDS] [WxH]

Each interpreter is one build's environment; WxH is the figure's size in
inches (the library's default without it).  A round runs, per toolkit and
build in alternating child processes, the stream's plot for 0.5 s, then
times two sleeps of 1 s and counts the plot's draws during them, then ends
five sleeps of 30 s by a SIGINT taken by another thread at a moment drawn
from 0.2-0.8 s into each and times how late each ends, then times a
limited stop of 100 samples.  Qt runs offscreen; Tk needs a display (Xvfb
will do).  Printed: the machine's load, each child's figures and, per
build and toolkit, the median and range of the sleeps and of the lateness.
"""
import json
import os
import statistics
import subprocess
import sys

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")

CHILD = r"""
import json, random, signal, sys, threading, time
sys.path.insert(0, %(examples)r)
kit = sys.argv[1]
figure = {"figsize": tuple(map(float, sys.argv[2].split("x")))} if len(sys.argv) > 2 else {}
import description, velkor.base.Toolkin as T, velkor.base._PortdevBase as B, velkor.base._Mimicor as M
D = B.IoddBaseDriver
class FrontEnd: _logger = T.Logger(0, "bench")
T.CommonDriverManager.iodd, D.globalStat = FrontEnd(), T.Statistics([M.Sim])
if kit == "qt":
    from PySide6 import QtWidgets
    app = QtWidgets.QApplication([])
D.setPlotBackend("Tk" if kit == "tk" else "PySide6")
base = M.SimBaseDriver(); master = base.getMaster("sim", connect=True)
desc = description.described(); dev = master.createSimDevice(1, desc); dev.connect()
dev.streamProcessDataStart(sampleTimeMs=10, iodd=desc, plot=True, **figure)
draws = [0]
master._pdPlot[0][0].figure.canvas.mpl_connect("draw_event", lambda e: draws.__setitem__(0, draws[0] + 1))
D.sleep(0.5)
slept, drawn, cpu = [], draws[0], time.process_time()
for _ in range(2):
    t = time.monotonic(); D.sleep(1.0); slept.append(time.monotonic() - t)
cpu, drew = time.process_time() - cpu, draws[0] - drawn
signal.signal(signal.SIGINT, signal.default_int_handler)
late = []
for _ in range(5):
    sent = []
    def taker():
        time.sleep(random.uniform(0.2, 0.8))
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
    threading.Thread(target=taker).start()
    try:
        D.sleep(30)
    except KeyboardInterrupt:
        late.append(time.monotonic() - sent[0])
stopCpu = time.process_time()
dev.streamProcessDataStop(maxNumber=len(dev.getStreamTable()) + 100)
stopCpu = time.process_time() - stopCpu
print(json.dumps({"slept": slept, "draws": drew, "cpu": cpu, "stopCpu": stopCpu, "late": late}))
master.disconnect(force=True); base.close()
"""


def run(python, kit, size):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([python, "-c", CHILD % {"examples": EXAMPLES}, kit, *size], capture_output=True,
                         text=True, env=env, check=True, timeout=900)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    before = sys.argv[1]
    after = sys.argv[2] if len(sys.argv) > 2 else sys.executable
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    size = sys.argv[4:5]
    print("load", open("/proc/loadavg").read().split()[:3])
    figures = {}
    for r in range(rounds):
        for kit in ("tk", "qt"):
            order = [("before", before), ("after", after)]
            for name, python in order if r % 2 == 0 else order[::-1]:
                got = run(python, kit, size)
                print(r, kit, name, " ".join("%.2f" % s for s in got["slept"]), "s,", got["draws"], "draws,",
                      "CPU %.3f s, stop CPU %.3f s," % (got["cpu"], got["stopCpu"]),
                      "Ctrl-C late", " ".join("%.3f" % s for s in got["late"]), "s", flush=True)
                figures.setdefault((kit, name), []).extend(got["slept"])
                figures.setdefault((kit, name, "late"), []).extend(got["late"])
                figures.setdefault((kit, name, "cpu"), []).append(got["cpu"] / max(got["draws"], 1))
                figures.setdefault((kit, name, "stop"), []).append(got["stopCpu"])
    for kit in ("tk", "qt"):
        b, a = (figures[(kit, n)] for n in ("before", "after"))
        print("%s: before median %.2f s (%.2f-%.2f), after median %.2f s (%.2f-%.2f), after/before %.2fx"
              % (kit, statistics.median(b), min(b), max(b), statistics.median(a), min(a), max(a),
                 statistics.median(a) / statistics.median(b)))
        b, a = (figures[(kit, n, "late")] for n in ("before", "after"))
        print("%s: Ctrl-C taken by another thread, late by: before median %.3f s (%.3f-%.3f), "
              "after median %.3f s (%.3f-%.3f)" % (kit, statistics.median(b), min(b), max(b),
                                                   statistics.median(a), min(a), max(a)))
        for what, label in (("cpu", "CPU per draw in the sleeps"), ("stop", "CPU of the limited stop")):
            b, a = (statistics.median(figures[(kit, n, what)]) for n in ("before", "after"))
            print("%s: %s, before median %.1f ms, after %.1f ms, after/before %.2fx"
                  % (kit, label, 1000 * b, 1000 * a, a / b))


if __name__ == "__main__":
    main()
