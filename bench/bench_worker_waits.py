"""Wake-ups a second of reads waiting for held answers on worker threads,
two builds alternating in one run.

Run, in the private namespaces as the tests (the peers bind fixed ports):

    scripts/netns python bench/bench_worker_waits.py BEFORE_PYTHON [AFTER_PYTHON] [ROUNDS] [SECONDS]

Each interpreter is one build's environment.  A round runs, per case and
build in alternating child processes, tests/worker_wakes.py: 64 worker
threads read while the peer holds every answer back, and the voluntary
context switches of the waiting threads (their wake-ups) and the process's
CPU time (the peers' threads included) are counted over SECONDS.  Cases:
64 REST masters, one read each (all 64 wait for their answers at once); 64
reads of one TMG USB, one IQ2 USB and one REST master (one waits for its
answer, the others for their turn).  Printed: per case and build the median
wake-ups a second and CPU milliseconds a second over the rounds, and the
ratio of the builds.
"""
import json
import os
import statistics
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(BENCH), "tests")
CASES = {"REST 64 masters": ("REST-IP", True), "REST 1 master": ("REST-IP", False),
         "TMG-USB 1 master": ("TMG-USB", False), "IQ2-USB 1 master": ("IQ2-USB", False)}
WORKERS = 64


def run(python, family, spread, seconds):
    code = "import worker_wakes; worker_wakes.main(%r, %d, %r, %r)" % (family, WORKERS, seconds, spread)
    out = subprocess.run([python, "-c", code], cwd=TESTS, capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    before = sys.argv[1]
    after = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(BENCH), ".venv", "bin", "python")
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 2.0
    print("load average:", os.getloadavg())
    got = {(case, b): [] for case in CASES for b in ("before", "after")}
    for _ in range(rounds):
        for case, (family, spread) in CASES.items():
            for build, python in (("before", before), ("after", after)):
                got[(case, build)].append(run(python, family, spread, seconds))
    for case in CASES:
        line = []
        for build in ("before", "after"):
            wakes = statistics.median(r["wakes"] for r in got[(case, build)])
            cpu = statistics.median(r["cpu"] for r in got[(case, build)]) * 1000
            line.append((build, wakes, cpu))
        (_, wb, cb), (_, wa, ca) = line
        print("%-18s before %7.1f wake-ups/s %5.1f ms CPU/s | after %7.1f wake-ups/s %5.1f ms CPU/s | "
              "after/before wake-ups %.3f CPU %.2f" % (case, wb, cb, wa, ca, wa / wb if wb else float("nan"),
                                                       ca / cb if cb else float("nan")))


if __name__ == "__main__":
    main()
