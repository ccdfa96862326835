"""How often worker threads wake while their reads wait for an answer that
the peer holds back (tests/test_worker_waits.py and bench/bench_worker_waits.py
run it in a child process):

    python -c "import worker_wakes; worker_wakes.main(FAMILY, WORKERS, SECONDS)"

WORKERS threads read the first master of the family's rig
(tests/signal_rigs.py) while its peer holds every answer back longer than
the measure lasts; once each worker waits, the voluntary context switches
of the waiting threads (the kernel's count of their sleeps ended, each a
wake-up) and the process's CPU time are taken over SECONDS.  Printed as
one JSON line: the wake-ups a second of all waiting workers together, the
process's CPU seconds a second, and the workers counted."""
import json
import os
import threading
import time

import signal_rigs as R

HOLD = 30.0          # how long the peer holds each answer: beyond the measure
TIMEOUT = 60.0       # the reads' time-out: beyond the hold
SETTLE = 0.3         # the least time the workers are given to begin their waits


def switches(tid):
    """The voluntary context switches of thread `tid` of this process."""
    with open("/proc/self/task/%d/status" % tid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches for thread %d" % tid)


def state(tid):
    with open("/proc/self/task/%d/stat" % tid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def measure(family, workers, seconds):
    rig = R.Rig(family, TIMEOUT)
    release = rig.hold(HOLD)
    tids, lock = [], threading.Lock()

    def read():
        with lock:
            tids.append(threading.get_native_id())
        try:
            rig.read_a()
        except Exception:  # noqa: BLE001  (the close at the end fails the waits)
            pass
    threads = [threading.Thread(target=read, daemon=True) for _ in range(workers)]
    for t in threads:
        t.start()
    # Every worker asleep in its wait, twice in a row a little apart.
    settled = time.monotonic() + SETTLE
    end = time.monotonic() + 10
    while time.monotonic() < end:
        time.sleep(0.05)
        if len(tids) == workers and all(state(t) == "S" for t in tids) and time.monotonic() >= settled:
            break
    before = {t: switches(t) for t in tids}
    cpu0, t0 = time.process_time(), time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - t0
    cpu = time.process_time() - cpu0
    wakes = sum(switches(t) - before[t] for t in tids)
    release()
    return {"wakes": wakes / took, "cpu": cpu / took, "workers": len(tids)}


def main(family, workers=1, seconds=1.0):
    out = measure(family, int(workers), float(seconds))
    print(json.dumps(out), flush=True)
    # The held reads and the peers are left to the process's end.
    os._exit(0)
