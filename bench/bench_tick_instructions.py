"""Instructions of one timed stream tick on the simulator, counted by
callgrind (independent of the machine's load), beside the hand-written
Python's loop body.

Run: python bench/bench_tick_instructions.py [BEFORE_PYTHON] [TICKS]

A child process sets up a simulated master with a described device at port
1 and starts and stops a timed stream on it (the stream's engine stays on
its timer); then it runs TICKS tick bodies back to back on its own thread
(`_StreamTimer._benchTicks`: read, stamp, row, the stream's attributes).  The
Python reference runs TICKS passes of what a user writes instead:
`rows.append((datetime.now(), master.readProcessData(1, None)))`, in a
comprehension under `eval`; a comprehension of `None` is counted the same
way and taken off.  Callgrind counts only inside the calls measured
(--toggle-collect), each run once with WARM passes and once with WARM +
TICKS, and the difference over TICKS is one pass (what the first passes do
once, such as imports, falls out).  Printed per build: instructions of the
engine's tick and of the Python's pass, and their ratio.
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
base, ms = S.sim_setup(1, 0, 1)
m = ms[0]
if kind == "engine":
    m.streamProcessDataStart(1, sampleTimeMs=60000, timedSampling=True)
    timer = m._pdTimer
    m.streamProcessDataStop(1)
    type(timer)._benchTicks(timer, n)
elif kind == "python":
    now, read, rows = datetime.datetime.now, m.readProcessData, []
    eval("[rows.append((now(), read(1, None))) for _ in range(n)]")
else:
    eval("[None for _ in range(n)]")
"""
TOGGLE = {"engine": "*fill_stream_timer*", "python": "builtin_eval*", "empty": "builtin_eval*"}


WARM = 200


def instructions(python, kind, n):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
                        "--toggle-collect=" + TOGGLE[kind], python, "-c", CHILD % {"here": HERE}, kind, str(n)],
                       capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(r.stderr[-3000:])
    return int(m.group(1))


def main():
    builds = [("after", sys.executable)]
    if len(sys.argv) > 1:
        builds.append(("before", sys.argv[1]))
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    for name, python in builds:
        def per_pass(kind):
            return (instructions(python, kind, WARM + n) - instructions(python, kind, WARM)) / n

        engine = per_pass("engine")
        hand = per_pass("python") - per_pass("empty")
        print("%-7s engine tick %.0f instructions, hand-written Python %.0f: %.2f x" % (name, engine, hand,
                                                                                     engine / hand), flush=True)


if __name__ == "__main__":
    main()
