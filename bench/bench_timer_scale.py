"""CPU per tick of many periodic timers in one process.

Run: python -m pytest bench/bench_timer_scale.py --benchmark-only -s
 (or python bench/bench_timer_scale.py)

Each configuration runs in a child process of its own: N timers of one
period tick for a few seconds, and the process's CPU time (user + system)
over that window, once all timers run, is divided by the ticks made in it.  The
configurations alternate in blocks, so each one meets the machine's load
alike; the medians are reported with the load average.

- event-timer: N simulated masters, connected, each with its event timer at
  the period and nothing to report (an idle tick);
- repeat-timer: N of the framework's repeating timers calling a no-op;
- python: what a user would write instead: N threads, each sleeping with
  time.sleep to the next period, reading datetime.now() and appending it to
  a list;
- c: N threads of a C program waking on absolute deadlines
  (clock_nanosleep with TIMER_ABSTIME), reading the clock and storing it.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
C_SOURCE = ROOT / "bench" / "timer_ticks.c"
C_LIBRARY = ROOT / "build" / "bench_timer_ticks.so"

COUNT = 64
PERIOD = 0.1
WINDOW = 3.0
ROUNDS = 3

CHILD = r"""
import json, os, sys, threading, time
kind, count, period, window, library = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]

def cpu():
    return time.process_time()  # user + system of the whole process

if kind == "c":
    import ctypes
    f = ctypes.CDLL(library).timer_ticks
    f.restype = ctypes.c_long
    f.argtypes = [ctypes.c_long, ctypes.c_double, ctypes.c_double]
    start = cpu()
    ticks = f(count, period, window)
    print(json.dumps({"cpu": cpu() - start, "ticks": ticks}))
    sys.exit(0)

if kind == "python":
    import datetime
    stop = threading.Event()
    seen = [[] for _ in range(count)]

    def run(mine):
        due = time.monotonic()
        while not stop.is_set():
            due += period
            time.sleep(max(0.0, due - time.monotonic()))
            mine.append(datetime.datetime.now())

    threads = [threading.Thread(target=run, args=(seen[i],)) for i in range(count)]
    for t in threads:
        t.start()
    time.sleep(period)
    made, start = sum(map(len, seen)), cpu()
    time.sleep(window)
    used, made = cpu() - start, sum(map(len, seen)) - made
    stop.set()
    for t in threads:
        t.join()
    print(json.dumps({"cpu": used, "ticks": made}))
    sys.exit(0)

import velkor.base.Toolkin as T
import velkor.base._Mimicor as M
import velkor.base._Portdev  # noqa: F401  (the statistics store)

if kind == "repeat-timer":
    ticks = [0] * count

    def tick(i):
        ticks[i] += 1

    timers = [T.RepeatTimer("t%d" % i, period, tick, None, i) for i in range(count)]
    for t in timers:
        t.start()
    time.sleep(period)
    made, start = sum(ticks), cpu()
    time.sleep(window)
    used, made = cpu() - start, sum(ticks) - made
    for t in timers:
        t.cancel()
    for t in timers:
        t.join()
    print(json.dumps({"cpu": used, "ticks": made}))
    sys.exit(0)


class FrontEnd:
    _logger = T.Logger(0)


T.CommonDriverManager.iodd = FrontEnd()
base = M.SimBaseDriver()
masters = [base.createSimMasterDriver("bench%d" % i, 8, None) for i in range(count)]
ticks = [0] * count
for i, m in enumerate(masters):
    m.connect()
    m.eventCheckPeriod = period
    assert m._eventTimer.interval == period
    # Count the ticks: the timer's function, wrapped.
    inner = m._eventTimer.function

    def counted(inner=inner, i=i):
        ticks[i] += 1
        inner()

    m._eventTimer.function = counted
# The timers started while connecting: measure from a whole number of periods on.
time.sleep(period)
ticks[:] = [0] * count
start = cpu()
time.sleep(window)
used = cpu() - start
made = sum(ticks)
base.close()
print(json.dumps({"cpu": used, "ticks": made}))
"""

KINDS = ["event-timer", "repeat-timer", "python", "c"]


def c_library():
    if not C_LIBRARY.exists() or C_LIBRARY.stat().st_mtime < C_SOURCE.stat().st_mtime:
        C_LIBRARY.parent.mkdir(exist_ok=True)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-pthread", "-o", str(C_LIBRARY),
                        str(C_SOURCE)], check=True)
    return str(C_LIBRARY)


def run_block(kind, count=COUNT, period=PERIOD, window=WINDOW):
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(count), str(period), str(window), c_library()],
                         capture_output=True, text=True, check=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return r["cpu"] / max(r["ticks"], 1) * 1e6


def measure(rounds=ROUNDS):
    """Median CPU per tick (us) of each configuration over alternating blocks,
    and the load average before and after."""
    load_before = os.getloadavg()
    per_tick = {kind: [] for kind in KINDS}
    for _ in range(rounds):
        for kind in KINDS:
            per_tick[kind].append(run_block(kind))
    figures = {"%s_cpu_per_tick_us" % kind: round(statistics.median(v), 1) for kind, v in per_tick.items()}
    figures["event_timer_to_c"] = round(figures["event-timer_cpu_per_tick_us"] / figures["c_cpu_per_tick_us"], 2)
    figures["event_timer_to_python"] = round(
        figures["event-timer_cpu_per_tick_us"] / figures["python_cpu_per_tick_us"], 2)
    figures["loadavg_before"] = [round(x, 2) for x in load_before]
    figures["loadavg_after"] = [round(x, 2) for x in os.getloadavg()]
    figures["timers"], figures["period_s"] = COUNT, PERIOD
    return figures


def test_idle_tick_cpu_of_many_timers(benchmark):
    figures = {}
    benchmark.pedantic(lambda: figures.update(measure()), rounds=1, iterations=1)
    benchmark.extra_info.update(figures)
    print(json.dumps(figures, indent=1))


if __name__ == "__main__":
    print(json.dumps(measure(), indent=1))
