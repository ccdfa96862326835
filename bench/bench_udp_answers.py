"""UDP masters (TMG IP, Aerwin) whose answers do not name their request:
reads on a clean link with equal values among them, the read after one lost
answer, reads at 1 % and 5 % requests lost at random, reads on a link that
copies 2 % or 10 % of the answers (the copy at once or 1-5 ms late; or
right behind its answer, as a kernel's duplicating rule does, or by the
kernel itself: an nftables rule in the private namespace, where nft is
installed), and
reads on a link that delivers every answer twice: the copy at once, or
late by a delay drawn uniformly from 1-30 ms and from 1-100 ms (Aerwin:
whole direct
parameter pages, sixteen one-byte replies with equal values among them;
TMG: ISDU reads with equal values), and calls beside a thread reading
single values on such a link: TMG data-storage uploads (the image changing
from one upload to the next; also one after another from a master that
answers an upload 40 ms after its request), hardware stream starts (each
stopped again) and Aerwin's whole pages.  Requests and settles per read, reads
per second, time per read and wrong values.  A copy that comes at once is
met ahead of the next request and tells nothing; copies spread over tens of
milliseconds come while later requests wait for their answers, which is
where a copy can pass for an answer.

Each block runs in a fresh interpreter (peer threads and driver in it) and
prints its figures; with VELKOR_UDP_BASELINE naming the interpreter of
another build's environment (e.g. the build before a change, installed in a
venv of its own), the blocks of both builds alternate in one run.  Both
builds use the peers of this checkout.

Run (in the private network namespace, for the fixed ports):
    VELKOR_UDP_BASELINE=/path/to/before/bin/python \
        bash scripts/netns .venv/bin/python -m pytest bench/bench_udp_answers.py --benchmark-only -s
(VELKOR_UDP_SCENARIOS="clean,copies 1-30 ms" runs only those blocks;
VELKOR_UDP_CALLS=1000 makes 1,000 calls in each block of calls beside
reads, instead of 40, 20 where copies come up to 100 ms late.)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys

import pytest

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
ROUNDS = int(os.environ.get("VELKOR_UDP_ROUNDS", "3"))
TIMEOUT = 0.1

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, %(tests)r)
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

class Quiet:
    def __getattr__(self, level):
        return lambda *args: None

class FrontEnd:
    _logger = Quiet()
    def _getIndexVar(self, index):
        return None

T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
family, scenario, timeout = %(family)r, %(scenario)r, %(timeout)r

import random
rnd = random.Random(scenario)
if family == "tmg-ip":
    from peers.tmg_udp import TmgUdpPeer
    B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
    peer = TmgUdpPeer("127.0.0.2")
    base = P.TmgIpBaseDriver(options={"timeout": timeout, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    master = base.getMaster("127.0.0.2", options={"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0}},
                            connect=True)
    values = {}
    for i, v in enumerate([b"\0", b"\0", b"\7\7", b"\0", b"\7\7", b"\1\2\3"]):
        peer.ports[1].params[(0x40 + i, 0)] = values[0x40 + i] = v
    keys = [0x40, 0x40, 0x40, 0x41, 0x40, 0x41, 0x42, 0x44, 0x43, 0x45]
    read = lambda k: master.read(1, k)
    pageKeys, pageRead, pageValue = keys, read, values.get
    def lose():
        peer.drop = 1
    def twice():
        peer.duplicate = True
    def spread(lo, hi):
        peer.copies = lambda: [rnd.uniform(lo, hi)]
    settles = lambda: sum(1 for t in peer.requests if t[3] == 0x67)
    def close():
        master.disconnect(); base.close(); peer.close()
else:
    from peers.aerwin_udp import AerwinUdpMaster
    B.IoddBaseDriver.globalStat = T.Statistics(P.driverlist)
    page = bytes([0, 0x1E, 0x0A, 0x2B, 0x2B, 0x2B, 0, 1, 0x23, 4, 0x56, 0x78, 0, 0, 0xC2, 0xC3])
    peer = AerwinUdpMaster("127.0.0.71", page=page, wholePage=False)
    base = P.AerwinIpBaseDriver(None, {"timeout": timeout, "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
    master = base.getMaster("127.0.0.71", connect=True)
    master._stopConnRefresh()
    keys = [4, 4, 4, 5, 4, 6, 13, 14, 1, 16]
    values = {k: page[k - 1:k] for k in keys}
    read = lambda k: master.read(0, 0, k)
    # the whole page: sixteen one-byte replies, read as one value
    pageKeys, pageRead, pageValue = [0], lambda k: master.read(0, 0, 0), lambda k: page
    def lose():
        peer.plan = ["drop"]
    def twice():
        peer.plan = ["dup"] * 100000
    def spread(lo, hi):
        peer.plan = [[("copies", [rnd.uniform(lo, hi)])] for _ in range(100000)]
    settles = lambda: len(peer.sent(32))
    def close():
        master.disconnect(); base.close(); peer.close()
requests = lambda: len(peer.requests)

def shown_duplicating():
    # reads of one key (whose copies cannot mislead) until a copy came
    for _ in range(200):
        read(keys[-1])
        if getattr(base, "strayDatagrams", {}):
            return
        time.sleep(0.005)

def counted(reads, readOne, value):
    n0, s0, wrong, errors, times = requests(), settles(), 0, 0, []
    t0 = clock()
    for k in reads:
        t = clock()
        try:
            wrong += readOne(k) != value(k)
        except (TimeoutError, T.DriverException):
            errors += 1
        times.append(clock() - t)
    n, spent = len(reads), clock() - t0
    return {"reads per s": n / spent, "requests per read": (requests() - n0 - (settles() - s0)) / n,
            "settles per read": (settles() - s0) / n, "mean ms": sum(times) / n * 1e3, "wrong values": wrong,
            "errors": errors}

out = {}
clock = time.perf_counter
if scenario == "clean":
    for k in keys:
        read(k)   # warm-up, one round
    out = counted(keys * 5, read, values.get)
    if pageKeys is not keys:
        out.update(("page " + k, v) for k, v in counted(pageKeys * 3, pageRead, pageValue).items())
elif scenario == "every answer twice":
    twice()
    out = counted(keys * 10, read, values.get)
elif "copied" in scenario:
    # a few answers come twice: the copy at once or 1-5 ms late; "right
    # behind" as a kernel copies a datagram, sent again by the answer's own
    # send (settle answers too)
    rate = {"2 %%": 0.02, "10 %%": 0.1}[scenario.split(" copied")[0]]
    delay = lambda: rnd.choice([0, rnd.uniform(0.001, 0.005)])
    if scenario.endswith("by the kernel"):
        # nftables (in this private namespace): the master's datagrams
        # copied as they enter loopback, the copy right behind its original
        import subprocess
        master_ip = "127.0.0.2" if family == "tmg-ip" else "127.0.0.71"
        rule = ["nft", "-f", "-"]
        subprocess.run(rule, check=True, text=True, input=(
            "table netdev velkor_copies {\n chain c {\n  type filter hook ingress device lo priority 0;\n"
            "  ip saddr %%s udp sport != 0 numgen random mod 1000 < %%d dup to lo\n }\n}\n")
            %% (master_ip, round(rate * 1000)))
        closeLink = close
        def close():
            closeLink()
            subprocess.run(["nft", "delete", "table", "netdev", "velkor_copies"], check=True)
    elif scenario.endswith("right behind"):
        class Sometimes:
            def __bool__(self):
                return rnd.random() < rate
        if family == "tmg-ip":
            peer.duplicate = Sometimes()
        else:
            peer.plan = ["dup" if rnd.random() < rate else [] for _ in range(100000)]
    elif family == "tmg-ip":
        peer.copies = lambda: [delay()] if rnd.random() < rate else []
    else:
        peer.plan = [[("copies", [delay()])] if rnd.random() < rate else [] for _ in range(100000)]
    shown_duplicating()
    out = counted(keys * (20 if family == "tmg-ip" else 100), read, values.get)
elif scenario.startswith("copies"):
    lo, hi = {"copies 1-30 ms": (0.001, 0.03), "copies 1-100 ms": (0.001, 0.1)}[scenario]
    spread(lo, hi)
    shown_duplicating()
    sent = len(peer.copiesSent)
    out = counted(pageKeys * (3 if pageKeys is not keys else 4), pageRead, pageValue)
    # copies the peer's threads sent later than meant (a loaded machine): no wait keeps them out
    out["copies past 1.5x the spread"] = sum(1 for d in peer.copiesSent[sent:] if d > 1.5 * hi)
elif scenario.startswith("uploads in a row") or " beside reads " in scenario:
    # calls on a link that delivers every answer again 1-30 (1-100) ms
    # later, beside a thread reading single values, or (uploads in a row)
    # one after another from a master that answers an upload 40 ms after
    # its request: data-storage uploads of port 2 (TMG; the image changes
    # from one to the next), hardware stream starts (each stopped again)
    # and whole direct parameter pages (Aerwin).  A call that fails with
    # the driver's error took an answer it could not use: another
    # request's, or a copy.
    import threading
    lo, hi = (0.001, 0.03) if "1-30" in scenario else (0.001, 0.1)
    op = scenario.split(" beside")[0] if " beside" in scenario else "uploads"
    if op == "uploads":
        contents = [(0x123, 0x456789, 0x11223344, [(0x40, 0), (0x41, 1)], {0x40: {0: b"\xaa\xbb"}, 0x41: {1: bytes(range(20))}}),
                    (0x123, 0x456789, 0x55667788, [(0x40, 0), (0x41, 1)], {0x40: {0: b"\xcc\xdd"}, 0x41: {1: bytes(range(100, 120))}})]
        images = [master._genDataStorageData(*c, None) for c in contents]
        def call(i):
            peer.ports[2].dsImage = images[i %% 2]
            return master.getDataStorage(2) == contents[i %% 2] + (None,)
    elif op == "stream starts":
        startArgs = (1, 50, False) if family == "tmg-ip" else (0, 250)
        master._pdPort = startArgs[0]  # as a stream's start sets it, for the stop
        def call(i):
            started = master.streamProcessDataStartCmd(*startArgs)[0] == 0
            master.streamProcessDataStopCmd()
            return started
    else:
        def call(i):
            return master.read(0, 0, 0) == page
    if "in a row" in scenario:
        answer = peer._c16
        def slow(port, payload):
            threading.Event().wait(0.04)
            return answer(port, payload)
        peer._c16 = slow
    spread(lo, hi)
    shown_duplicating()
    sent = len(peer.copiesSent)
    reads, done = {"n": 0, "wrong": 0, "errors": 0}, threading.Event()
    failed = []
    def reader():
        while not done.is_set():
            k = keys[reads["n"] %% len(keys)]
            try:
                reads["wrong"] += read(k) != values[k]
            except TimeoutError:
                reads["errors"] += 1
            except T.DriverException as e:
                failed.append(("read", str(e)))
            reads["n"] += 1
    beside = threading.Thread(target=reader, daemon=True)
    if "beside reads" in scenario:
        beside.start()
    n = int(os.environ.get("VELKOR_UDP_CALLS", "0")) or (40 if hi < 0.05 else 20)
    wrong, errors, t0 = 0, 0, clock()
    try:
        for i in range(n):
            try:
                wrong += not call(i)
            except TimeoutError:
                errors += 1
            except T.DriverException as e:
                failed.append((op, str(e)))
    finally:
        done.set()
    spent = clock() - t0
    if beside.ident:
        beside.join()
    out = {"calls per s": n / spent, "calls": n, "wrong values": wrong + reads["wrong"],
           "driver errors": len(failed), "time-outs": errors + reads["errors"], "reads beside": reads["n"]}
    out["copies past 1.5x the spread"] = sum(1 for d in peer.copiesSent[sent:] if d > 1.5 * hi)
    for what, message in failed[:3]:
        print(what, message, file=sys.stderr)
elif scenario == "after one lost answer":
    nexts = []
    for _ in range(3):
        read(keys[0])
        lose()
        read(keys[3])           # its first answer lost: repeated after the time-out
        t = clock(); read(keys[6]); nexts.append(clock() - t)
    out = {"next read ms": statistics.median(nexts) * 1e3}
else:
    rate = {"1 %% lost": 0.01, "5 %% lost": 0.05}[scenario]
    peer.lose = lambda: rnd.random() < rate
    out = counted((keys * 100)[:int(8 / rate)], read, values.get)   # about eight losses
    out["lost"] = peer.lost
close()
print(json.dumps(out))
"""

BUILDS = [("this build", sys.executable)]
if os.environ.get("VELKOR_UDP_BASELINE"):
    BUILDS.insert(0, ("build before", os.environ["VELKOR_UDP_BASELINE"]))
FAMILIES = ["tmg-ip", "aerwin-ip"]
SCENARIOS = ["clean", "after one lost answer", "1 % lost", "5 % lost", "every answer twice", "2 % copied",
             "10 % copied", "2 % copied right behind", "10 % copied right behind", "2 % copied by the kernel",
             "10 % copied by the kernel", "copies 1-30 ms",
             "copies 1-100 ms", "uploads beside reads 1-30 ms", "uploads beside reads 1-100 ms",
             "uploads in a row 1-30 ms", "stream starts beside reads 1-30 ms", "stream starts beside reads 1-100 ms",
             "page reads beside reads 1-30 ms", "page reads beside reads 1-100 ms"]
if not shutil.which("nft"):  # the kernel's copies need nftables (Debian's nftables)
    SCENARIOS = [x for x in SCENARIOS if not x.endswith("by the kernel")]
if os.environ.get("VELKOR_UDP_SCENARIOS"):
    SCENARIOS = [x for x in SCENARIOS if x in os.environ["VELKOR_UDP_SCENARIOS"].split(",")]


def block(python, family, scenario):
    code = "import statistics\n" + CHILD % {"tests": TESTS, "family": family, "scenario": scenario,
                                            "timeout": TIMEOUT}
    calls = int(os.environ.get("VELKOR_UDP_CALLS", "0"))
    r = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=600 * max(1, calls // 40),
                       cwd=TESTS)
    assert r.returncode == 0, r.stderr
    if r.stderr.strip():  # the first failures of a block, as the driver put them
        print(f"{family} {scenario}: {r.stderr.strip()}", file=sys.stderr)
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.benchmark(group="UDP answers, builds alternating")
def test_udp_answers_alternating(benchmark, capsys):
    results = {}

    def one_round():
        for family in FAMILIES:
            for scenario in SCENARIOS:
                if scenario.startswith("uploads") and family != "tmg-ip":
                    continue  # the data storage of the TMG masters
                if scenario.startswith("page reads") and family == "tmg-ip":
                    continue  # whole pages of one-byte replies: Aerwin
                for build, python in BUILDS:
                    got = block(python, family, scenario)
                    for k, v in got.items():
                        results.setdefault((family, scenario, k, build), []).append(v)

    benchmark.pedantic(one_round, rounds=ROUNDS, iterations=1)
    with capsys.disabled():
        print()
        for (family, scenario, k, build), values in sorted(results.items()):
            shown = " / ".join(f"{v:.3g}" for v in values)
            print(f"{family:9} {scenario:22} {k:18} {build:12}: {shown} (median {statistics.median(values):.3g})")
            benchmark.extra_info[f"{family} {scenario} {k} {build}"] = values
