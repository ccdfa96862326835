"""Scale: a plant's worth of masters in one process, beside two references in
the same run.

Run:   scripts/netns .venv/bin/python bench/bench_scale.py
Quick: VELKOR_SCALE_QUICK=1 scripts/netns .venv/bin/python bench/bench_scale.py
Parts: name them (idle, stream, net); VELKOR_SCALE_STREAMS=32x1,8x10 picks the
stream configurations (streams x period in ms).

Every configuration runs in a child process of its own, in alternating
blocks (this system, the hand-written Python, the C program; then again), and
the table gives the median over the blocks with the machine's load
(/proc/loadavg) before and after.

References:
- C: a program built here with the system's C compiler (into build/) whose
  threads wake on absolute deadlines (`clock_nanosleep(TIMER_ABSTIME)`) and
  note the wall clock at each wake-up.
- Python: what a user writes instead: threads that `time.sleep` to the next
  deadline, take `datetime.now()` and append to a list (the stream variant
  also reads the master's process data, as the stream does).

Configurations:
- N = 1, 16, 64 simulated masters of 8 ports with 0.1 s event timers and
  nothing to report: process CPU per tick (the interpreter's idle CPU, taken
  in the same child before the masters exist, subtracted).
- S = 1, 8, 32 streams at 1 and 10 ms over 64 simulated masters: on time
  (share of sample gaps within half a period of the period), CPU per sample,
  process cores, and a front-end thread's 5 ms sleeps meanwhile (overshoot
  p99 / max).
- 1, 8, 32 REST masters of one base driver read round-robin by 1, 4 and 16
  threads (REST peer on 127.0.0.x): CPU per read and reads per second.
- TMG IP: process-data reads per second and CPU per read (TMG peer).
"""
import datetime
import json
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICK = bool(os.environ.get("VELKOR_SCALE_QUICK"))
BLOCKS = 1 if QUICK else 3
SECONDS = 1.0 if QUICK else 3.0
WARMUP = 0.3

C_SOURCE = r"""
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sys/resource.h>

static long long period_ns, end_ns;
static int nthreads;

static long long mono(void) {
    struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long) t.tv_sec * 1000000000LL + t.tv_nsec;
}
static long long wall(void) {
    struct timespec t; clock_gettime(CLOCK_REALTIME, &t);
    return (long long) t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct out { long long *stamps; long n, cap; };

static void *run(void *arg) {
    struct out *o = arg;
    long long next = mono();
    for (;;) {
        next += period_ns;
        if (next >= end_ns) break;
        struct timespec t = {next / 1000000000LL, next % 1000000000LL};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {}
        if (o->n < o->cap) o->stamps[o->n++] = wall();
    }
    return NULL;
}

int main(int argc, char **argv) {
    nthreads = atoi(argv[1]);
    period_ns = atoll(argv[2]);
    long long dur = atoll(argv[3]);
    long long warm = atoll(argv[4]);
    pthread_t *th = calloc(nthreads, sizeof *th);
    struct out *o = calloc(nthreads, sizeof *o);
    long cap = (dur + warm) / period_ns + 16;
    end_ns = mono() + warm + dur;
    for (int i = 0; i < nthreads; ++i) {
        o[i].stamps = malloc(cap * sizeof(long long)); o[i].cap = cap;
        pthread_create(&th[i], NULL, run, &o[i]);
    }
    struct timespec w = {warm / 1000000000LL, warm % 1000000000LL};
    nanosleep(&w, NULL);
    struct rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    long long w0 = wall(), m0 = mono();
    for (int i = 0; i < nthreads; ++i) pthread_join(th[i], NULL);
    getrusage(RUSAGE_SELF, &r1);
    double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec)
                 + ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
    printf("{\"cpu\": %.6f, \"wall\": %.6f, \"from\": %lld, \"stamps\": [", cpu, (mono() - m0) / 1e9, w0);
    for (int i = 0; i < nthreads; ++i) {
        printf(i ? ", [" : "[");
        for (long k = 0; k < o[i].n; ++k) printf(k ? ",%lld" : "%lld", o[i].stamps[k]);
        printf("]");
    }
    printf("]}\n");
    return 0;
}
"""


def c_program():
    out = os.path.join(ROOT, "build", "bench_scale_deadlines")
    src = out + ".c"
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if not (os.path.exists(out) and os.path.exists(src) and open(src).read() == C_SOURCE):
        with open(src, "w") as f:
            f.write(C_SOURCE)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-pthread", "-o", out, src], check=True)
    return out


# ---------------------------------------------------------------- measures

def on_time(series, period):
    """Share of gaps between consecutive samples within half a period of the
    period, over all series; and the number of samples."""
    good = total = samples = 0
    for s in series:
        samples += len(s)
        for a, b in zip(s, s[1:]):
            total += 1
            good += abs((b - a) - period) <= period / 2
    return (good / total if total else 0.0), samples


def cpu_now():
    t = os.times()
    return t.user + t.system


class SleepProbe(threading.Thread):
    """The front-end's own thread: 5 ms sleeps, their overshoot noted."""

    def __init__(self):
        super().__init__(daemon=True)
        self.over, self.stop = [], False

    def run(self):
        while not self.stop:
            t = time.perf_counter()
            time.sleep(0.005)
            self.over.append(time.perf_counter() - t - 0.005)

    def figures(self):
        o = sorted(self.over) or [0.0]
        return {"p99": o[min(len(o) - 1, int(0.99 * len(o)))], "max": o[-1]}


# ---------------------------------------------------------------- children

def sim_setup(masters, eventPeriod, withDevices=0):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import description
    import velkor.base.Toolkin as T
    import velkor.base._PortdevBase as B
    import velkor.base._Mimicor as M

    class FrontEnd:
        _logger = T.Logger(0, "bench")

    T.CommonDriverManager.iodd, B.IoddBaseDriver.globalStat = FrontEnd(), T.Statistics([M.Sim])
    base = M.SimBaseDriver(options={"initMaster": ""})
    ms = []
    for i in range(masters):
        m = base.createSimMasterDriver(f"sim{i}", 8, options={"eventCheckPeriod": eventPeriod})
        m.connect({"eventCheckPeriod": eventPeriod})
        ms.append(m)
    for m in ms[:withDevices]:  # a description object each: it stands for one device
        m.createSimDevice(1, description.described()).connect()
    return base, ms


def hand_written(period, samples, stop):
    """The user's loop: one thread per sample function, sleeping to the next
    deadline, appending the sample; the lists and the threads."""
    series = []

    def loop(sample):
        rows = []
        series.append(rows)
        nxt = time.monotonic()
        while not stop:
            nxt += period
            d = nxt - time.monotonic()
            if d > 0:
                time.sleep(d)
            rows.append(sample())

    threads = [threading.Thread(target=loop, args=(f,), daemon=True) for f in samples]
    for t in threads:
        t.start()
    return series, threads


def child_idle(kind, n):
    period = 0.1
    # The interpreter's own idle CPU (nothing runs), subtracted below.
    time.sleep(WARMUP)
    c0 = cpu_now()
    time.sleep(SECONDS / 2)
    idle = (cpu_now() - c0) / (SECONDS / 2)
    stop = []
    if kind == "velkor":
        base, ms = sim_setup(n, period)
    else:
        now = datetime.datetime.now
        hand_written(period, [now] * n, stop)
    time.sleep(WARMUP)
    c0, w0 = cpu_now(), time.monotonic()
    time.sleep(SECONDS)
    cpu, wall = cpu_now() - c0, time.monotonic() - w0
    stop.append(1)
    return {"cpu_per_tick": (cpu - idle * wall) / (n * wall / period)}


def child_stream(kind, streams, periodMs):
    period = periodMs / 1000
    base, ms = sim_setup(64, 0.1, streams)
    probe = SleepProbe()
    probe.start()
    stop = []
    if kind == "velkor":
        for m in ms[:streams]:
            m.streamProcessDataStart(1, sampleTimeMs=periodMs, timedSampling=True)
    else:
        now = datetime.datetime.now
        series, threads = hand_written(period, [lambda m=m: (now(), m.readProcessData(1, None))
                                                for m in ms[:streams]], stop)
    time.sleep(WARMUP)
    probe.over.clear()
    t0 = datetime.datetime.now()
    c0, w0 = cpu_now(), time.monotonic()
    time.sleep(SECONDS)
    cpu, wall = cpu_now() - c0, time.monotonic() - w0
    t1 = datetime.datetime.now()
    probe.stop = True
    front = probe.figures()
    if kind == "velkor":
        tables = [m.getStreamTable() for m in ms[:streams]]
        for m in ms[:streams]:
            m.streamProcessDataStop(1)
        stamps = [[r[0] for r in tab.rows] for tab in tables]
    else:
        stop.append(1)
        for t in threads:
            t.join()
        stamps = [[r[0] for r in rows] for rows in series]
    stamps = [[(s - t0).total_seconds() for s in ss if t0 <= s <= t1] for ss in stamps]
    share, samples = on_time(stamps, period)
    return {"on_time": share, "cpu_per_sample": cpu / max(samples, 1), "cores": cpu / wall,
            "front_p99": front["p99"], "front_max": front["max"]}


def net_frontend(drivers):
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import velkor.base.Toolkin as T
    import velkor.base._PortdevBase as B

    class FrontEnd:
        _logger = T.Logger(0, "bench")

    T.CommonDriverManager.iodd, B.IoddBaseDriver.globalStat = FrontEnd(), T.Statistics(drivers)


def timed_reads(masters, threads):
    """Reads of port 1's process data, the masters taken round-robin by the
    threads, for SECONDS after a warm-up: reads per second and CPU per read."""
    counts, stop, go = [0] * threads, [], threading.Event()

    def loop(k):
        i, n = k, 0
        go.wait()
        while not stop:
            masters[i % len(masters)].readProcessData(1, None)
            i += threads
            n += 1
            if n % 16 == 0:
                counts[k] = n
        counts[k] = n

    ts = [threading.Thread(target=loop, args=(k,), daemon=True) for k in range(threads)]
    for t in ts:
        t.start()
    go.set()
    time.sleep(WARMUP)
    n0, c0, w0 = sum(counts), cpu_now(), time.monotonic()
    time.sleep(SECONDS)
    n1, cpu, wall = sum(counts), cpu_now() - c0, time.monotonic() - w0
    stop.append(1)
    for t in ts:
        t.join()
    reads = max(n1 - n0, 1)
    return {"rate": reads / wall, "cpu_per_read": cpu / reads}


def child_rest(masters, threads):
    import velkor.base._Portdev as P
    net_frontend(P.driverlist)
    from peers.rest import RestPeer
    peers = [RestPeer(f"127.0.0.{61 + i}") for i in range(masters)]
    base = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
    ms = [base.getMaster(p.address, {"general": {"eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}}, True)
          for p in peers]
    return timed_reads(ms, threads)


def child_tmg():
    import velkor.base._Portdev as P
    net_frontend([P.TmgIp])
    from peers.tmg_udp import TmgUdpPeer
    TmgUdpPeer("127.0.0.2")
    base = P.TmgIpBaseDriver(options={"timeout": 0.2, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    m = base.getMaster("127.0.0.2", options={"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0}},
                       connect=True)
    return timed_reads([m], 1)


def run_c(threads, period):
    out = subprocess.run([c_program(), str(threads), str(int(period * 1e9)), str(int(SECONDS * 1e9)),
                          str(int(WARMUP * 1e9))], check=True, capture_output=True, text=True).stdout
    d = json.loads(out)
    stamps = [[(s - d["from"]) / 1e9 for s in ss if s >= d["from"]] for ss in d["stamps"]]
    share, samples = on_time(stamps, period)
    return d, share, samples


def child(args):
    what = args[0]
    if what == "idle":
        return child_idle(args[1], int(args[2]))
    if what == "stream":
        return child_stream(args[1], int(args[2]), float(args[3]))
    if what == "rest":
        return child_rest(int(args[1]), int(args[2]))
    if what == "tmg":
        return child_tmg()
    raise SystemExit(f"unknown child {what}")


def spawn(*args):
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                       capture_output=True, text=True, cwd=ROOT)
    if r.returncode != 0:
        raise RuntimeError(f"child {args} failed ({r.returncode}):\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- table

def med(blocks, key):
    return statistics.median(b[key] for b in blocks)


def idle_rows():
    rows = []
    for n in ([1, 64] if QUICK else [1, 16, 64]):
        ours, py, c = [], [], []
        for _ in range(BLOCKS):
            ours.append(spawn("idle", "velkor", n))
            py.append(spawn("idle", "python", n))
            d, _, _ = run_c(n, 0.1)
            c.append({"cpu_per_tick": d["cpu"] / (n * d["wall"] / 0.1)})
        rows.append((f"idle event timers, {n} simulated masters at 0.1 s: CPU per tick",
                     f"{med(ours, 'cpu_per_tick') * 1e6:.1f} us",
                     f"{med(py, 'cpu_per_tick') * 1e6:.1f} us",
                     f"{med(c, 'cpu_per_tick') * 1e6:.1f} us"))
    return rows


def stream_rows():
    rows = []
    configs = [(1, 1), (32, 1), (32, 10)] if QUICK else [(s, p) for p in (1, 10) for s in (1, 8, 32)]
    picked = os.environ.get("VELKOR_SCALE_STREAMS")
    if picked:
        configs = [tuple(int(x) for x in c.split("x")) for c in picked.split(",")]
    for s, p in configs:
        ours, py, c = [], [], []
        for _ in range(BLOCKS):
            ours.append(spawn("stream", "velkor", s, p))
            py.append(spawn("stream", "python", s, p))
            d, share, samples = run_c(s, p / 1000)
            c.append({"on_time": share, "cpu_per_sample": d["cpu"] / max(samples, 1), "cores": d["cpu"] / d["wall"]})

        def fmt(b, front=True):
            text = (f"{med(b, 'on_time'):.3f} / {med(b, 'cpu_per_sample') * 1e6:.1f} us / "
                    f"{med(b, 'cores'):.2f}")
            if front:
                text += f"; front {med(b, 'front_p99') * 1e3:.2f} / {med(b, 'front_max') * 1e3:.1f} ms"
            return text

        rows.append((f"{s} streams at {p} ms over 64 masters: on time / CPU per sample / cores; "
                     "front-end 5 ms sleep overshoot p99 / max", fmt(ours), fmt(py), fmt(c, False)))
    return rows


def net_rows():
    rows = []
    configs = [(1, 1), (32, 16)] if QUICK else [(m, t) for m in (1, 8, 32) for t in (1, 4, 16)]
    for m, t in configs:
        got = [spawn("rest", m, t) for _ in range(BLOCKS)]
        rows.append((f"REST: {m} masters read round-robin by {t} threads: CPU per read / reads per s",
                     f"{med(got, 'cpu_per_read') * 1e6:.1f} us / {med(got, 'rate'):.0f}", "-", "-"))
    got = [spawn("tmg") for _ in range(BLOCKS)]
    rows.append(("TMG IP: process-data reads: reads per s / CPU per read",
                 f"{med(got, 'rate'):.0f} / {med(got, 'cpu_per_read') * 1e6:.1f} us", "-", "-"))
    return rows


def main():
    parts = sys.argv[1:] or ["idle", "stream", "net"]
    load0 = open("/proc/loadavg").read().split()[:3]
    rows = []
    if "idle" in parts:
        rows += idle_rows()
    if "stream" in parts:
        rows += stream_rows()
    if "net" in parts:
        rows += net_rows()
    load1 = open("/proc/loadavg").read().split()[:3]
    print(f"\nload before {' '.join(load0)}, after {' '.join(load1)} on {os.cpu_count()} cores; "
          f"{BLOCKS} alternating blocks of {SECONDS:.0f} s per side{' (quick)' if QUICK else ''}\n")
    print("| configuration | this system | hand-written Python | C on deadlines |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        print(json.dumps(child(sys.argv[2:])), flush=True)
        # The drivers' timers are ordinary threads: the child leaves without
        # closing what it measured.
        os._exit(0)
    else:
        main()
