"""One stop for timed and hardware streams, in every family that streams on
its peer here: the stop waits for the callbacks of the samples taken before
it within its bound, no call starts after it returns, calls never overlap
and keep sample order, and a stop by count (or duration) has delivered its
samples when it returns.  Each family and stream kind in a child
(tests/stream_stop_cases.py) that dumps its stacks and ends on a hang."""
import json
import os
import subprocess
import sys

import pytest

from in_child import NETNS, own_networks, run_child

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "stream_stop_cases.py")
STOPS = ["count", "duration", "beside"]
COUNT = 12
# The stop's bound is 1 s for the timer thread and a tenth for a step in
# progress (eight times that on a loaded machine); the call it comes beside
# takes 12 s.
BESIDE_RETURNS = 8.0


FAMILIES = ["sim", "tmg-ip", "tmg-usb", "balluff"]
KINDS = ["timed", "hardware"]


def start_python(*args):
    """A child interpreter, in a network of its own where there are such."""
    prefix = [NETNS] if own_networks() else []
    return subprocess.Popen([*prefix, sys.executable, "-X", "faulthandler", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)


def start_child(family, kind):
    return start_python(CHILD, family, kind, *STOPS)


def started_ahead(start, rows):
    """The children of a table's rows, side by side where each has a network
    of its own (the families bind fixed ports), else none (each row then
    starts its own in turn); the ones left are ended after the table."""
    started = {row: start(*row) for row in rows} if own_networks() else {}
    yield started
    for p in started.values():
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.fixture(scope="module")
def children():
    yield from started_ahead(start_child, [(f, k) for f in FAMILIES for k in KINDS])


def run_cases(children, family, kind):
    p = children.get((family, kind)) or start_child(family, kind)
    stdout, stderr = p.communicate(timeout=240)
    out = stdout + stderr[-6000:]
    assert p.returncode == 0 and stdout.splitlines()[-1] == "closed", out
    return {c["stop"]: c for c in map(json.loads, stdout.splitlines()[:-1])}, out


def increasing(indexes):
    return all(a < b for a, b in zip(indexes, indexes[1:]))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("family", FAMILIES)
def test_one_stop_contract(children, family, kind):
    cases, out = run_cases(children, family, kind)
    for stop, c in cases.items():
        assert c["error"] is None and not c["active"], (stop, out)
        assert c["overlaps"] == [] and c["late"] == [], (stop, out)
        assert increasing(c["after"]) and c["rows_after"] == c["rows"], (stop, out)
    for stop in ("count", "duration"):
        c = cases[stop]
        assert c["rows"] == COUNT and c["delivered"] == list(range(1, COUNT + 1)), (stop, out)
        assert not c["running"] and c["after"] == c["delivered"], (stop, out)
    c = cases["beside"]
    # returned within its bound while the long call still ran, which then
    # ended: only its own samples were delivered after the return
    assert c["running"] and c["took"] < BESIDE_RETURNS, out
    assert c["after"][:len(c["delivered"])] == c["delivered"] and len(c["after"]) > len(c["delivered"]), out


UNCONFIRMED = """
import sys, time
sys.path.insert(0, {here!r})
from callback_calls import FAMILIES
fam = FAMILIES[{family!r}]()
m, peer = fam.master, fam.peer
stops, lost = [], [{lost}]
# The peer keeps streaming and leaves the next stop requests unanswered.
name = "_c1e" if {family!r} != "tmg-usb" else "_c1f"
real = getattr(peer, name)
def handler(port, payload):
    if name == "_c1f" or not payload:
        stops.append(time.monotonic())
        if lost[0]:
            lost[0] -= 1
            return []
    return real(port, payload)
setattr(peer, name, handler)
m.streamProcessDataStart(fam.port, sampleTimeMs=50, timedSampling=False)
deadline = time.monotonic() + 30
while len(m.getStreamTable()) < 3 and time.monotonic() < deadline:
    time.sleep(0.01)
t0 = time.monotonic()
try:
    m.streamProcessDataStop()
    outcome = "ok"
except Exception as e:
    outcome = "%s: %s" % (type(e).__name__, e)
took = time.monotonic() - t0
rows = len(m.getStreamTable())
time.sleep(0.3)
print(outcome)
print(len(stops), took, rows == len(m.getStreamTable()), bool(m.isStreamingActive()), m._pdTimer is None)
for master in (fam.master, fam.master2):
    if master.connected():
        master.disconnect(force=True)
fam.base.close()
print("closed")
"""
# The stop requests a master's exchanges make: the network masters repeat a
# request, a USB master sends it once.
ATTEMPTS = {"tmg-ip": 4, "balluff": 4, "tmg-usb": 1}


@pytest.mark.parametrize("family, lost", [("tmg-ip", 1), ("tmg-ip", 99), ("balluff", 99), ("tmg-usb", 99)])
def test_a_master_that_streams_on_past_its_stop(family, lost):
    """A lost stop is sent again; a master that never confirms its stop and
    streams on is sent it as often as its exchanges make attempts, then the
    stop fails naming the unconfirmed stop.  Either way the stop returns
    within a bound, ends the stream here and takes no sample after."""
    out = run_child(UNCONFIRMED.format(here=HERE, family=family, lost=lost), timeout=120)
    outcome, figures, closed = out.splitlines()
    requests, took, still, active, cleared = figures.split()
    if lost < ATTEMPTS[family]:
        assert outcome == "ok" and int(requests) == lost + 1, out
    else:
        address = {"tmg-usb": "", "tmg-ip": "127.0.0.2", "balluff": "127.0.0.2"}[family]
        assert outcome.startswith("DriverException: Stream stop not confirmed: master %s" % address), out
        assert outcome.endswith("still streams port 1 (stop requests: %d)" % ATTEMPTS[family]), out
        assert int(requests) == ATTEMPTS[family], out
    assert float(took) < 20 and (still, active, cleared) == ("True", "False", "True") and closed == "closed", out


BUSY_TICK = """
import sys, threading, time
sys.path.insert(0, {here!r})
from callback_calls import FAMILIES, close_family
fam = FAMILIES[{family!r}]()
m = fam.master
for stop in ("count", "duration"):
    calls, overlaps, inside = [], [], threading.Event()
    def callback(series):
        if inside.is_set():
            overlaps.append(series["index"])
        inside.set()
        calls.append(series["index"])
        try:
            if len(calls) == 10:
                if {slow!r} == "callback":
                    time.sleep(0.6)
                elif {slow!r} == "silent":
                    fam.peer.silent = True     # no read answered any more
                else:
                    fam.peer.drop = 1          # the next read's answer is lost
        finally:
            inside.clear()
    m.streamProcessDataStart(fam.port, sampleTimeMs=50, timedSampling={timed!r}, callback=callback)
    try:
        if stop == "count":
            table = m.streamProcessDataStop(maxNumber=60)
        else:
            table = m.streamProcessDataStop(maxDurationSecs=3)
        outcome = "ok %d" % len(table)
    except Exception as e:
        outcome = "%s: %s" % (type(e).__name__, e)
    if {slow!r} == "silent":
        fam.peer.silent = False
    delivered = [i for c in calls for i in c]
    print(stop, outcome, delivered == list(range(1, len(delivered) + 1)), overlaps == [],
          bool(m.isStreamingActive()))
close_family(fam)
print("closed")
"""


@pytest.mark.parametrize("family, timed, slow", [
    ("sim", True, "callback"), ("sim", False, "callback"),
    ("tmg-ip", True, "callback"), ("tmg-ip", False, "callback"), ("tmg-ip", True, "lost answer"),
])
def test_a_busy_tick_is_no_stall(family, timed, slow):
    """A stop by count or duration of a 50 ms stream one of whose ticks is
    busy for longer than six samples (a callback call of 0.6 s, a read
    whose first answer is lost and asked for again) waits for that tick:
    all 60 samples are taken and called back in order, none beside another."""
    out = run_child(BUSY_TICK.format(here=HERE, family=family, timed=timed, slow=slow), timeout=120)
    lines = out.splitlines()
    assert lines == ["count ok 60 True True False", "duration ok 60 True True False", "closed"], out


def test_a_master_that_stops_answering_is_a_stall():
    """Reads that fail after all their attempts record nothing: their ticks
    excuse no wait, and the stop reports the stall after the first."""
    out = run_child(BUSY_TICK.format(here=HERE, family="tmg-ip", timed=True, slow="silent"), timeout=120)
    lines = out.splitlines()
    assert lines == ["count LinquoException: Process data stream stalled: 10 of 60 samples True True False",
                     "duration LinquoException: Process data stream stalled: 10 of 60.0 samples True True False",
                     "closed"], out


CUT_TICK_WAIT = """
import signal, sys, threading
sys.path.insert(0, {here!r})
from callback_calls import B, FAMILIES, close_family
fam = FAMILIES["sim"]()
m = fam.master

class Cut(Exception):
    pass

def cut(signum, frame):
    raise Cut()

signal.signal(signal.SIGUSR1, cut)
inside, release = threading.Event(), threading.Event()

def callback(series):
    inside.set()
    release.wait(60)         # the tick is busy while the stop waits for it

m.streamProcessDataStart(fam.port, sampleTimeMs=50, timedSampling={timed!r}, callback=callback)
assert inside.wait(30)
timer, joins = m._pdTimer, []
join = timer.join

def counted(timeout=None):
    joins.append(timeout)
    if len(joins) == 1:
        signal.raise_signal(signal.SIGUSR1)   # the handler raises inside the stop's wait
    return join(timeout)

timer.join = counted
try:
    m.streamProcessDataStop()
    outcome = "returned"
except Cut:
    outcome = "cut"
waits = len(joins)
release.set()
join(30)
print(outcome, waits, m._pdTimer is None, bool(m.isStreamingActive()), B.IoddBaseDriver.numStreamingActive())
close_family(fam)
print("closed")
"""


@pytest.mark.parametrize("timed", [True, False])
def test_a_stop_cut_in_its_wait_for_the_ticks_ends_the_stream_once(timed):
    """A handler that raises while the stop waits for a busy tick: the stop
    raises its error after the clean-up, and the clean-up does not wait for
    that tick again (the cut wait was the only one)."""
    out = run_child(CUT_TICK_WAIT.format(here=HERE, timed=timed), timeout=120)
    assert out.splitlines() == ["cut 1 True False 0", "closed"], out


FORKED_STOP = """
import os, sys, threading, time, warnings
sys.path.insert(0, {here!r})
from callback_calls import FAMILIES, close_family
fam = FAMILIES["sim"]()
m = fam.master
inside, release = threading.Event(), threading.Event()

def callback(series):
    inside.set()
    release.wait(60)         # the parent's tick runs across the fork

m.streamProcessDataStart(fam.port, sampleTimeMs=10, timedSampling=True, callback=callback)
assert inside.wait(30)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    pid = os.fork()
if pid == 0:
    began = time.monotonic()
    try:
        m.streamProcessDataStop(maxNumber=10**6)
        outcome = "returned"
    except Exception as e:
        outcome = "%s: %s" % (type(e).__name__, e)
    print(outcome.split(":")[:2], time.monotonic() - began < {bound}, m._pdTimer is None, flush=True)
    os._exit(0)
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
release.set()
m.streamProcessDataStop()
close_family(fam)
print("parent", code)
"""


def test_a_forked_childs_limited_stop_waits_for_no_tick_of_its_parent():
    """A forked child's stop by count of the stream it inherited: no row
    comes there, and the tick its parent ran at the fork is no tick of the
    child's, so the stop reports the stall after the wait for a stalled
    stream (half a second for 10 ms samples) instead of the much longer
    wait for a busy tick."""
    out = run_child(FORKED_STOP.format(here=HERE, bound=5.0), timeout=120)
    assert out.splitlines() == ["['LinquoException', ' Process data stream stalled'] True True", "parent 0"], out


KEPT_FROM_TICKING = """
import ctypes, sys, threading, time
sys.path.insert(0, {here!r})
from callback_calls import FAMILIES, close_family
fam = FAMILIES[{family!r}]()
m = fam.master
go = threading.Event()

class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

# A foreign call through PyDLL keeps the interpreter while it runs.
nanosleep = ctypes.PyDLL(None).nanosleep

def hold(pause):
    # Keeps the process's other threads from running: this thread keeps
    # the interpreter through the interval, as a busy thread of a loaded
    # machine does, inside a sleep that never lets it go (and costs no
    # processor), and no switch is asked for between its calls.  Half a
    # sample time after a callback call, the stream's thread waits between
    # ticks.
    go.wait(60)
    threading.Event().wait(pause)
    sys.setswitchinterval(60)
    until = time.monotonic() + {held}
    while (left := until - time.monotonic()) > 0:
        nanosleep(ctypes.byref(Timespec(int(left), int(left % 1 * 1e9))), None)
    sys.setswitchinterval(0.005)

for at in (0, 5):
    calls = []
    def callback(series):
        calls.append(series["index"])
        if len(calls) == at:
            go.set()
    holder = threading.Thread(target=hold, args=(0.025 if at else 0,))
    holder.start()
    m.streamProcessDataStart(fam.port, sampleTimeMs=50, timedSampling={timed!r}, callback=callback)
    if not at:
        go.set()             # before the first sample
    try:
        outcome = "ok %d" % len(m.streamProcessDataStop(maxNumber=20))
    except Exception as e:
        outcome = "%s: %s" % (type(e).__name__, e)
        if m.isStreamingActive():
            m.streamProcessDataStop()
    holder.join()
    go.clear()
    delivered = [i for c in calls for i in c]
    print(at, outcome, delivered[:20] == list(range(1, min(len(delivered), 20) + 1)))
close_family(fam)
print("closed")
"""
# Longer than a stop waits for the samples of a stalled 50 ms stream.
HELD = 1.5
KEPT = [(f, timed) for f in ("sim", "tmg-ip", "tmg-usb", "balluff") for timed in (True, False)]


def start_kept(family, timed):
    return start_python("-c", KEPT_FROM_TICKING.format(here=HERE, family=family, timed=timed, held=HELD))


@pytest.fixture(scope="module")
def kept_children():
    yield from started_ahead(start_kept, KEPT)


@pytest.mark.parametrize("family, timed", KEPT)
def test_a_stream_whose_thread_cannot_run_is_no_stall(kept_children, family, timed):
    """A loaded machine that keeps the stream's thread from ticking (here
    another thread holds the interpreter for longer than the wait for a
    stalled stream) stalls nothing: before the first sample and after a few,
    the stop by count waits for the thread's ticks and gets its samples, as
    only ticks that looked for samples and found none make a stall."""
    p = kept_children.get((family, timed)) or start_kept(family, timed)
    stdout, stderr = p.communicate(timeout=120)
    out = stdout + stderr[-6000:]
    assert p.returncode == 0 and stdout.splitlines() == ["0 ok 20 True", "5 ok 20 True", "closed"], out


CUT_LIMITED_STOP = """
import os, signal, sys, tempfile, threading
sys.path.insert(0, {here!r})
from callback_calls import B, FAMILIES, close_family
fam = FAMILIES["sim"]()
m = fam.master
signal.signal(signal.SIGINT, signal.default_int_handler)
for limit in ("maxNumber", "maxDurationSecs"):
    path = os.path.join(tempfile.mkdtemp(), "rec.txt")
    m.streamProcessDataStart(fam.port, path, sampleTimeMs=20, timedSampling={timed})
    threading.Timer(0.3, signal.pthread_kill, (threading.get_ident(), signal.SIGINT)).start()
    try:
        m.streamProcessDataStop(**{{limit: 10**6}})
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    rows = len(m.getStreamTable())
    with open(path, encoding="utf-8") as f:
        lines = len(f.read().splitlines())
    print(limit, outcome, m._pdTimer is None, m._pdFile is None, bool(m.isStreamingActive()),
          B.IoddBaseDriver.numStreamingActive(), lines >= rows > 0, flush=True)
close_family(fam)
print("closed")
"""


@pytest.mark.parametrize("timed", [True, False])
def test_ctrl_c_in_a_limited_stop_ends_the_stream(timed):
    """Ctrl-C while a stop by count or duration waits for its samples: the
    stop raises KeyboardInterrupt with the stream ended and its recording
    closed, every row recorded in it (the stream kept running before)."""
    out = run_child(CUT_LIMITED_STOP.format(here=HERE, timed=timed), timeout=120)
    assert out.splitlines() == ["maxNumber KeyboardInterrupt True True False 0 True",
                                "maxDurationSecs KeyboardInterrupt True True False 0 True", "closed"], out
