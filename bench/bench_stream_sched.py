"""Timed streams on the simulator: this build, the build before and the
hand-written Python, alternating in one run.

Run: scripts/netns .venv/bin/python bench/bench_stream_sched.py BEFORE_PYTHON [ROUNDS]
     (VELKOR_SCHED_STREAMS=32x1,128x10 picks the configurations: streams x period in ms;
     a trailing "s", as in 8x10s, makes the first stream's device slow: its value
     function waits three quarters of a period on every second read, with the
     interpreter lock released, and "on time" is then the other streams')

BEFORE_PYTHON is the interpreter of the build before's environment (a
checkout of its own).  Per round and configuration, each side runs in a child
process of its own, in an order that turns round each round: N simulated
masters with a device each stream at the period for SECONDS, and the child
reports the share of sample gaps within half a period of the period (on
time), the process's CPU time over the samples made, and its voluntary
context switches per sample.  The hand-written Python is a thread per stream
sleeping to absolute deadlines, reading the device through the master and
appending (datetime.now(), value) to a list (bench_scale.hand_written).
Printed: the load, each child's figures, and per configuration the median
of each side and its ratio to the Python's.
"""
import datetime
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = 3.0
WARMUP = 0.3
CONFIGS = [(32, 1.0), (128, 10.0), (8, 1.0), (1, 0.5)]


def slow_reads(period):
    """A device's value function: every second read waits 3/4 of a period."""
    calls = [0]

    def value(cursor):
        calls[0] += 1
        if calls[0] % 2 == 0:
            time.sleep(0.75 * period)
        return b"\x01\x02\x03\x04", False
    return value


def child(kind, streams, periodMs, slow=False):
    sys.path.insert(0, HERE)
    import bench_scale as S

    period = periodMs / 1000
    base, ms = S.sim_setup(max(64, streams), 0.1, streams)
    ms = ms[:streams]
    if slow:
        ms[0].setReadProcessData(1, slow_reads(period))
    stop = []
    if kind == "python":
        now = datetime.datetime.now
        series, threads = S.hand_written(period, [lambda m=m: (now(), m.readProcessData(1, None)) for m in ms], stop)
    else:
        for m in ms:
            m.streamProcessDataStart(1, sampleTimeMs=periodMs, timedSampling=True)
    time.sleep(WARMUP)
    t0 = datetime.datetime.now()
    c0, w0, v0 = S.cpu_now(), time.monotonic(), resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    time.sleep(SECONDS)
    cpu, wall = S.cpu_now() - c0, time.monotonic() - w0
    switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - v0
    t1 = datetime.datetime.now()
    if kind == "python":
        stop.append(1)
        for t in threads:
            t.join()
        stamps = [[r[0] for r in rows] for rows in series]
    else:
        tables = [m.getStreamTable() for m in ms]
        for m in ms:
            m.streamProcessDataStop(1)
        stamps = [[r[0] for r in tab.rows] for tab in tables]
    stamps = [[(s - t0).total_seconds() for s in ss if t0 <= s <= t1] for ss in stamps]
    if slow:
        stamps = stamps[1:]  # the others' samples
    share, samples = S.on_time(stamps, period)
    n = max(samples, 1)
    return {"on_time": share, "cpu_us": cpu / n * 1e6, "switches": switches / n, "cores": cpu / wall}


def spawn(python, kind, streams, periodMs, slow=False):
    r = subprocess.run([python, os.path.abspath(__file__), "--child", kind, str(streams), str(periodMs)]
                       + (["slow"] if slow else []),
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"child {kind} {streams}x{periodMs} failed:\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    before = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    configs = [c + (False,) for c in CONFIGS]
    if os.environ.get("VELKOR_SCHED_STREAMS"):
        configs = [(int(a), float(b.rstrip("s")), b.endswith("s"))
                   for a, b in (c.split("x") for c in os.environ["VELKOR_SCHED_STREAMS"].split(","))]
    sides = [("after", sys.executable, "velkor"), ("before", before, "velkor"), ("python", sys.executable, "python")]
    print("load", open("/proc/loadavg").read().split()[:3], "cores", os.cpu_count(), flush=True)
    got = {(c, s[0]): [] for c in configs for s in sides}
    for r in range(rounds):
        for c in configs:
            order = sides[r % 3:] + sides[:r % 3]
            for name, python, kind in order:
                f = spawn(python, kind, *c)
                got[(c, name)].append(f)
                print(r, "%dx%g%s" % (c[0], c[1], "s" if c[2] else ""), name, {k: round(v, 3) for k, v in f.items()}, flush=True)
    print("load", open("/proc/loadavg").read().split()[:3], flush=True)
    print("| streams x period | side | on time | CPU per sample | switches per sample | CPU / Python |")
    print("|---|---|---|---|---|---|")
    for c in configs:
        py = statistics.median(f["cpu_us"] for f in got[(c, "python")])
        for name, _, _ in sides:
            fs = got[(c, name)]
            cpu = statistics.median(f["cpu_us"] for f in fs)
            print("| %d x %g ms%s | %s | %.3f | %.1f us | %.2f | %.2f |" % (
                c[0], c[1], ", one slow device" if c[2] else "", name, statistics.median(f["on_time"] for f in fs), cpu,
                statistics.median(f["switches"] for f in fs), cpu / py))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:] == ["slow"])),
              flush=True)
        os._exit(0)
    main()
