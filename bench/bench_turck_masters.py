"""A Turck parameter read (`TurckIp.read` of one index, the host's time.sleep
replaced so the pauses are left out) at 1, 8 and 64 masters, each master a
peer address of its own served by one peer process, read round-robin, beside
a raw C client (bench/raw_client.c) on a connection of its own to each
master, the two series' samples strictly alternating; and the same for
another build (its interpreter given with --before), the builds' runs
alternating in one session.  A third series, "raw C steps", is the raw
client making the driver's further system calls too (a receive that finds
nothing before each send, a poll before each reply's receive): what those
calls cost, apart from the rest of the driver.  Prints, per build and number of masters, the
medians of driver and raw client and their difference (us), and each
series' CPU per read of the calling thread (its own clock, user and
system, the mean over the samples), one line a run.

With --instructions, each build's instructions per read instead, counted
by callgrind as the difference of two runs of 200 and 1200 reads (the
machine's load does not move them); with --cache, cachegrind's simulated
first-level and last-level cache misses per read of the driver and of the
raw client (the calling process only: the peer is not simulated).

Peer and clients run on one processor, the quietest (see
raw_c.one_processor); with --two-processors the clients run on another,
as beside a real master, whose work does not pass through the clients'
processor.

With --blocks, each series' samples run in a row instead of alternating
(a series then finds its own code and data in the caches).

Run: scripts/netns .venv/bin/python bench/bench_turck_masters.py [--before PYTHON] [--rounds 3] [--two-processors] [--blocks] [--instructions | --cache]
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MASTERS = (1, 8, 64)
INDEX = 0x40


def addresses(n):
    return ["127.0.2.%d" % (i + 1) for i in range(n)]


def child(masters, samples, reads, series=0, two=0, blocks=0):
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from peers.turck import TCP_PORT
    from raw_c import RawClient, one_processor, quietest_cpu
    from bench_turck_tcp import Device, Front, raw_read  # the one-master bench's front-end and raw read
    import velkor.base.Toolkin as T
    import velkor.base._PortdevBase as B
    import velkor.base._Portdev as P

    ips = addresses(masters)
    allowed = os.sched_getaffinity(0)
    with one_processor():
        peer = subprocess.Popen([sys.executable, os.path.join(HERE, "turck_bench_peer.py")] + ips,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert peer.stdout.readline().strip() == "ready"
        if two:
            # the peer keeps the processor it started on; the clients move
            # to the quietest of the others
            os.sched_setaffinity(0, allowed - os.sched_getaffinity(0))
            os.sched_setaffinity(0, {quietest_cpu()})
        B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
        B.IoddBaseDriver.globalStat = T.Statistics([Device()])
        T.CommonDriverManager.iodd = Front()
        B._setHostInterfaces([(socket.AF_INET, ip, "255.255.255.255", ip) for ip in ips])
        base = P.TurckIpBaseDriver()
        devs, raws, clients, stepped = [], [], [], []
        for ip in ips:
            master = base.getMaster(ip, {"Turck-IP": {"eventCheckPeriod": 0}}, connect=True)
            dev = P.TurckIp(master, 0, None)
            dev.connect()
            devs.append(dev)
            raw = socket.create_connection((ip, TCP_PORT))
            raws.append(raw)
            clients.append(RawClient(raw, 5, 3, 2, 2, 0.0))
            stepped.append(RawClient(raw, 5, 3, 2, 2, 0.0, steps=True))
        sleep = time.sleep
        time.sleep = lambda secs: None  # the driver's pauses are the host's sleeps

        try:
            for dev, client in zip(devs, clients):
                assert dev.read(INDEX) == raw_read(client) == b"\x01\x02\x03\x04"
            if reads:
                for i in range(reads):
                    if series:
                        raw_read(clients[i % masters])
                    else:
                        devs[i % masters].read(INDEX)
                return None
            times = {"driver": [], "raw": [], "steps": []}
            cpu = dict.fromkeys(times, 0)
            calls = {"driver": lambda k: devs[k].read(INDEX), "raw": lambda k: raw_read(clients[k]),
                     "steps": lambda k: raw_read(stepped[k])}
            # alternating samples, or with `blocks` all of one series' samples in a row
            order = ([(name, i) for name in calls for i in range(samples)] if blocks
                     else [(name, i) for i in range(samples) for name in calls])
            for name, i in order:
                call, k = calls[name], i % masters
                c0 = time.thread_time_ns()
                t0 = time.perf_counter()
                call(k)
                times[name].append(time.perf_counter() - t0)
                cpu[name] += time.thread_time_ns() - c0
            out = {name: round(statistics.median(ts) * 1e6, 1) for name, ts in times.items()}
            out.update({name + " cpu": round(ns / samples / 1e3, 1) for name, ns in cpu.items()})
            return out
        finally:
            time.sleep = sleep
            for dev in devs:
                dev.disconnect()
            for raw in raws:
                raw.close()
            for dev in devs:
                dev.master.disconnect()
            base.close()
            B._setHostInterfaces(None)
            peer.stdin.close()
            peer.wait(10)


def run_child(python, *args):
    out = subprocess.run([python, os.path.abspath(__file__), "--child"] + [str(a) for a in args],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def instructions(python, masters, reads):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python,
                          os.path.abspath(__file__), "--child", str(masters), "0", str(reads)],
                         capture_output=True, text=True, check=True).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


CACHE_EVENTS = ("I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw")


def cache_misses(python, masters, reads, series):
    out = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--cachegrind-out-file=/dev/null",
                          python, os.path.abspath(__file__), "--child", str(masters), "0", str(reads), str(series)],
                         capture_output=True, text=True, check=True).stderr
    found = {}
    for name, key in (("I1mr", "I1  misses"), ("ILmr", "LLi misses"), ("D1mr", "D1  misses"),
                      ("DLmr", "LLd misses")):
        m = re.search(r"%s:\s+([\d,]+)\s+\(\s*([\d,]+) rd\s+\+\s+([\d,]+) wr\)" % key, out)
        if m:
            found[name] = int(m.group(2).replace(",", ""))
            found[name[:-1] + "w"] = int(m.group(3).replace(",", ""))
        else:
            found[name] = int(re.search(r"%s:\s+([\d,]+)" % key, out).group(1).replace(",", ""))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="+", type=int)
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--samples", type=int, default=3000)
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--cache", action="store_true")
    ap.add_argument("--two-processors", action="store_true",
                    help="the peer on one processor, the clients on another")
    ap.add_argument("--blocks", action="store_true",
                    help="each series' samples in a row instead of alternating")
    a = ap.parse_args()
    if a.child:
        print(json.dumps(child(*a.child)))
        return
    builds = [("after", sys.executable)] + ([("before", a.before)] if a.before else [])
    if a.instructions:
        for masters in MASTERS:
            for name, python in builds:
                n = (instructions(python, masters, 1200) - instructions(python, masters, 200)) / 1000
                print("instructions per read, %2d masters, %-6s %.0f" % (masters, name, n), flush=True)
        return
    if a.cache:
        for masters in MASTERS:
            for name, python in builds:
                for series, label in ((0, "driver"), (1, "raw C")):
                    more, less = cache_misses(python, masters, 1200, series), cache_misses(python, masters, 200, series)
                    print("cache misses per read, %2d masters, %-6s %-6s " % (masters, name, label)
                          + "  ".join("%s %.0f" % (k, (more[k] - less[k]) / 1000) for k in sorted(more)), flush=True)
        return
    for r in range(a.rounds):
        for masters in MASTERS:
            for name, python in (builds if r % 2 == 0 else builds[::-1]):
                f = run_child(python, masters, a.samples, 0, 0, int(a.two_processors), int(a.blocks))
                print("round %d, %2d masters, %-6s driver %6.1f us  raw C %6.1f us  difference %+5.1f us  "
                      "raw C steps %6.1f us (driver %+5.1f us)  CPU per read: driver %.1f raw C %.1f steps %.1f us  "
                      "load %s"
                      % (r + 1, masters, name, f["driver"], f["raw"], f["driver"] - f["raw"], f["steps"],
                         f["driver"] - f["steps"], f["driver cpu"], f["raw cpu"], f["steps cpu"],
                         open("/proc/loadavg").read().split()[0]), flush=True)


if __name__ == "__main__":
    main()
