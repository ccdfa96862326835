"""Instructions of one timed stream tick on the simulator, counted by
callgrind (independent of the machine's load), beside the hand-written
Python's loop body.

Run: python bench/bench_tick_instructions.py [BEFORE_PYTHON] [TICKS]

A child process sets up a simulated master with a device at port 1 and
starts and stops a timed stream on it (the stream's engine stays on its
timer); then it runs TICKS tick bodies back to back on its own thread
(`_StreamTimer._benchTicks`: read, stamp, row, the stream's attributes).  The
Python reference runs TICKS passes of what a user writes instead:
`rows.append((datetime.now(), master.readProcessData(1, None)))`.  Each is
counted under callgrind with TICKS and with 0 ticks; the difference over
TICKS is the instructions of one tick.  Printed per build: the engine's tick
and the Python's, and their ratio.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import datetime, sys
sys.path.insert(0, %(here)r)
import bench_scale as S
kind, n = sys.argv[1], int(sys.argv[2])
base, ms = S.sim_setup(1, 0.1, 1)
m = ms[0]
if kind == "engine":
    m.streamProcessDataStart(1, sampleTimeMs=100000, timedSampling=True)
    timer = m._pdTimer
    m.streamProcessDataStop(1)
    type(timer)._benchTicks(timer, 100)
    type(timer)._benchTicks(timer, n)
else:
    now, read, rows = datetime.datetime.now, m.readProcessData, []
    for _ in range(100 + n):
        rows.append((now(), read(1, None)))
"""


def instructions(python, kind, n):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, "-c",
                        CHILD % {"here": HERE}, kind, str(n)], capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(r.stderr[-3000:])
    return int(m.group(1))


def per_tick(python, kind, n):
    return (instructions(python, kind, n) - instructions(python, kind, 0)) / n


def main():
    builds = [("after", sys.executable)]
    if len(sys.argv) > 1:
        builds.append(("before", sys.argv[1]))
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    for name, python in builds:
        engine, hand = per_tick(python, "engine", n), per_tick(python, "python", n)
        print("%-7s engine tick %.0f instructions, hand-written Python %.0f: %.2f x" % (name, engine, hand,
                                                                                     engine / hand), flush=True)


if __name__ == "__main__":
    main()
