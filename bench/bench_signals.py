"""Reads per second of every family under a signal handler that returns, two
builds alternating in one run.

Run, in the private namespaces as the tests (the peers bind fixed ports):

    scripts/netns python bench/bench_signals.py BEFORE_PYTHON [AFTER_PYTHON] [ROUNDS] [SECONDS]

Each interpreter is one build's environment (the build before a change in a
checkout of its own, and this tree's .venv).  A round runs, per family and
build in alternating child processes, reads of two keys of different values
against the family's peer (tests/interrupt_cases.py) for SECONDS without any
signal, then SECONDS with a SIGALRM handler that returns at once, armed at
1 kHz (`signal.setitimer`).  Every value is checked.  Printed: the machine's
load, per build, family and case the median reads per second over the
rounds, and the failed calls and wrong values summed over them.

VELKOR_BENCH_FAMILIES (comma-separated) runs only those families;
VELKOR_BENCH_EVENT_PERIOD (seconds) turns the master's event timer on at
that period beside the reads.
"""
import json
import os
import statistics
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(BENCH), "tests")
FAMILIES = tuple(os.environ.get("VELKOR_BENCH_FAMILIES", "").split(",") if os.environ.get("VELKOR_BENCH_FAMILIES")
                 else ("TMG-USB", "ifm-USB", "IQ2-USB", "IQ2-IP", "Turck-IP", "ifm-IP", "TMG-IP", "aerwin-IP",
                       "REST-IP"))
EVENT_PERIOD = float(os.environ.get("VELKOR_BENCH_EVENT_PERIOD", "0"))

CHILD = r"""
import json, signal, sys, time
sys.path.insert(0, %(tests)r)
import interrupt_cases as C

def block(read_a, read_b, a, b, seconds):
    ok = failed = wrong = 0
    end = time.monotonic() + seconds
    t0 = time.monotonic()
    while time.monotonic() < end:
        for read, want in ((read_a, a), (read_b, b)):
            try:
                got = read()
            except Exception:
                failed += 1
                continue
            if got == want:
                ok += 1
            else:
                wrong += 1
    return {"rate": ok / (time.monotonic() - t0), "failed": failed, "wrong": wrong}

signal.signal(signal.SIGALRM, lambda signum, frame: None)
out = {}
with C.opened(%(family)r) as case:
    if %(period)r:
        case.master.eventCheckPeriod = %(period)r
    read_a, read_b = case.reads
    a, b = read_a(), read_b()
    out["clean"] = block(read_a, read_b, a, b, %(seconds)r)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        out["1 kHz handler"] = block(read_a, read_b, a, b, %(seconds)r)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    if %(period)r:
        case.master.eventCheckPeriod = 0
print(json.dumps(out))
"""


def run(python, family, seconds):
    code = CHILD % {"tests": TESTS, "family": family, "seconds": seconds, "period": EVENT_PERIOD}
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, cwd=TESTS, timeout=120)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    before = sys.argv[1]
    after = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else sys.executable
    before = os.path.abspath(before)
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    builds = {"before": before, "after": after}
    figures = {}
    print("load", open("/proc/loadavg").read().split()[:3])
    for r in range(rounds):
        for family in FAMILIES:
            order = list(builds) if r % 2 == 0 else list(reversed(list(builds)))
            for name in order:
                got = run(builds[name], family, seconds)
                figures.setdefault((name, family), []).append(got)
                print(r, name, family, json.dumps(got), flush=True)
    print()
    print("%-10s %-7s %-14s %12s %8s %7s" % ("family", "build", "case", "reads/s", "failed", "wrong"))
    for family in FAMILIES:
        for name in builds:
            runs = [g for g in figures[(name, family)] if "error" not in g]
            errors = len(figures[(name, family)]) - len(runs)
            for case in ("clean", "1 kHz handler"):
                if not runs:
                    print("%-10s %-7s %-14s %12s" % (family, name, case, "error"))
                    continue
                rate = statistics.median(g[case]["rate"] for g in runs)
                failed = sum(g[case]["failed"] for g in runs)
                wrong = sum(g[case]["wrong"] for g in runs)
                print("%-10s %-7s %-14s %12.1f %8d %7d%s" % (family, name, case, rate, failed, wrong,
                                                           " (%d runs failed)" % errors if errors else ""))


if __name__ == "__main__":
    main()
