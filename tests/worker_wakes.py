"""How often worker threads wake while their reads wait for an answer that
the peer holds back (tests/test_worker_waits.py and bench/bench_worker_waits.py
run it in a child process):

    python -c "import worker_wakes; worker_wakes.main(FAMILY, WORKERS, SECONDS[, SPREAD])"

WORKERS threads read the first master of the family's rig
(tests/signal_rigs.py) while its peer holds every answer back longer than
the measure lasts (with SPREAD, REST only: each thread reads a master of
its own, so that all wait for their answers at once); once each worker waits, the voluntary context switches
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


def rest_masters(rig, n):
    """`n` REST masters of the rig's base driver, each with a peer of its
    own that holds its answers back, and their reads: the reads of one
    master take turns, those of many wait side by side."""
    from peers.rest import RestPeer
    reads = []
    for i in range(n):
        peer = RestPeer("127.0.1.%d" % (i + 1), mac="AA:BB:CC:00:01:%02X" % i)
        master = rig.fam.connect(rig.base, peer, TIMEOUT)
        rig.fam.hold(peer, HOLD)
        reads.append(lambda m=master: rig.fam.reads[0](m))
    return reads


def measure(family, workers, seconds, spread=False):
    rig = R.Rig(family, TIMEOUT)
    if spread:
        reads = rest_masters(rig, workers)
        release = lambda: None  # noqa: E731
    else:
        reads = [rig.read_a] * workers
        release = rig.hold(HOLD)
    tids, lock = [], threading.Lock()

    def read(call):
        with lock:
            tids.append(threading.get_native_id())
        try:
            call()
        except Exception:  # noqa: BLE001  (the close at the end fails the waits)
            pass
    threads = [threading.Thread(target=read, args=(r,), daemon=True) for r in reads]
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


def main(family, workers=1, seconds=1.0, spread=False):
    out = measure(family, int(workers), float(seconds), spread)
    print(json.dumps(out), flush=True)
    # The held reads and the peers are left to the process's end.
    os._exit(0)
