"""User callbacks that call the driver: every callback kind on the simulator
and the network families' peers, calling its own master, another master of
its base driver and another family's master from inside, then stopping,
restarting, disconnecting or closing; then a read, the stop and the close
from the main thread.  Each case runs in a child (tests/callback_calls.py)
that dumps its threads' stacks and ends on a hang.  Then timers under a
warnings filter that raises, and a stop from the stream's own callback."""
import os
import subprocess
import sys
import textwrap

import pytest

from in_child import NETNS, own_networks, run_child

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "callback_calls.py")

# The callback kinds each family has: event callbacks where the peer here
# sends events, hardware streams where the family streams on its peer here.
KINDS = {
    "sim": ["event", "timed", "hardware", "final"],
    "tmg-ip": ["event", "timed", "hardware", "final"],
    "tmg-usb": ["event", "timed", "hardware", "final"],
    "balluff": ["timed", "hardware", "final"],
    "ifm-ip": ["timed"],
    "ifm-usb": ["timed"],
    "iq2-ip": ["timed"],
    "iq2-usb": ["timed"],
    "rest": ["timed"],
    "turck": ["timed"],
    "aerwin-udp": ["timed"],
}
CALLS = ["read", "write", "readProcessData", "writeProcessData", "eventPeriod", "reconnect", "master2",
         "otherFamily"]
LAST = ["stop", "restart", "disconnect", "close"]
# Calls whose answer is a value of the peer (a device may refuse an index:
# that is an answer too).
READS = {"read", "readProcessData", "master2", "otherFamily"}


def check(kind, last, r):
    out = "[%s callback, last %s]\n%s" % (kind, last, r.stdout)
    assert r.returncode == 0, out + r.stderr[-6000:]
    lines = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    assert "done" in out.splitlines(), out
    for name in CALLS + [last]:
        got = lines["call " + name]
        assert "Timeout" not in got and "lock" not in got, (name, got)
        if name in READS:
            assert got.startswith("ok") or got.startswith("IOLinkException"), (name, got)
    if last in ("stop", "restart"):
        assert lines["main read"].startswith(("ok", "IOLinkException")), out
    assert lines["main close"] == "ok", out
    assert out.splitlines()[-1] == "closed", out


@pytest.mark.parametrize("family", sorted(KINDS))
def test_a_callback_calls_the_driver(family):
    """The family ends once with each last call, spread over its callback
    kinds: four children, side by side where each can have a network of
    its own (the families bind fixed ports)."""
    kinds = KINDS[family]
    cases = [(kinds[i % len(kinds)], last) for i, last in enumerate(LAST)]
    prefix = [NETNS] if own_networks() else []
    commands = [[*prefix, sys.executable, CHILD, family, kind, *CALLS, last] for kind, last in cases]
    if prefix:
        procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
                 for c in commands]
        results = []
        for p, c in zip(procs, commands):
            out, err = p.communicate(timeout=150)
            results.append(subprocess.CompletedProcess(c, p.returncode, out, err))
    else:
        results = [subprocess.run(c, capture_output=True, text=True, timeout=150, cwd=HERE) for c in commands]
    for (kind, last), r in zip(cases, results):
        check(kind, last, r)


STREAM = """
import sys, threading, time, warnings
sys.path.insert(0, {here!r})
import velkor.base.Toolkin as T, velkor.base._PortdevBase as B, velkor.base._Mimicor as M
sys.path.insert(0, {examples!r})
import description

class FrontEnd:
    _logger = T.Logger(0, "warnings")

T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])
base = M.SimBaseDriver(options={{"initMaster": ""}})
master = base.createSimMasterDriver("sim", 4, options={{"eventCheckPeriod": 0}})
master.connect({{"eventCheckPeriod": 0}})
master.createSimDevice(1, description.described()).connect()
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(u.exc_type.__name__)

def rows_grow(n):
    deadline = time.monotonic() + 30
    while len(master.getStreamTable().rows) < n and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(master.getStreamTable().rows) >= n
"""


def stream_script(body):
    return STREAM.format(here=HERE, examples=os.path.join(os.path.dirname(HERE), "examples")) + \
        textwrap.dedent(body)


@pytest.mark.parametrize("timedSampling", [True, False])
def test_a_raising_warnings_filter_never_ends_the_stream(timedSampling):
    """Under `-W error`, a callback that raises once: the error report's
    warning becomes an error, which goes to the unraisable hook; the stream
    goes on, counts the error and stops with success."""
    out = run_child(stream_script(f"""
        warnings.simplefilter("error")
        calls = []
        def callback(series):
            calls.append(1)
            if len(calls) == 2:
                raise ValueError("once")
        master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling={timedSampling}, callback=callback)
        ok = rows_grow(2) and (time.sleep(0) or True)
        deadline = time.monotonic() + 30
        while len(calls) < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(len(calls) >= 6, master.isStreamingActive(), master.streamProcessDataGetNumErrors())
        master.streamProcessDataStop()
        print("stopped", sorted(set(unraisable)))
        base.close()
    """), timeout=120)
    assert out.split() == ["True", "True", "1", "stopped", "['RuntimeWarning']"], out


@pytest.mark.parametrize("end", ["stop", "disconnect"])
def test_a_stream_thread_ended_by_an_error_is_no_longer_active_and_its_stop_says_so(end):
    """The stop reports the error; a disconnect still ends the stream (its
    counters, its timer) and disconnects."""
    out = run_child(stream_script(f"""
        import threading
        def callback(series):
            raise SystemExit("callback ends the thread")
        threading.excepthook = lambda args: None
        master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=True, callback=callback)
        timer = master._pdTimer
        timer.join(30)
        print(timer.is_alive(), master.isStreamingActive())
        if {end!r} == "stop":
            try:
                master.streamProcessDataStop()
            except T.LinquoException as e:
                print("stop:", "ended by an error" in str(e), "callback ends the thread" in str(e))
        else:
            master.disconnect(force=True)
            print("disconnect:", not master.connected(), True)
        print(master.isStreamingActive() is None, B.IoddBaseDriver._numStreamingActive)
        base.close()
    """), timeout=120)
    assert out.split() == ["False", "False", end + ":", "True", "True", "True", "0"], out


def test_a_raising_warnings_filter_never_ends_a_repeat_timer():
    out = run_child("""
import sys, threading, warnings
import velkor.base.Toolkin as T
warnings.simplefilter("error")
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(u.exc_type.__name__)
ticks, three = [], threading.Event()
def tick():
    ticks.append(1)
    if len(ticks) == 1:
        warnings.warn("first tick", RuntimeWarning)
    if len(ticks) == 3:
        three.set()
timer = T.RepeatTimer("warned", 0.01, tick)
timer.start()
print(three.wait(30), unraisable)
timer.cancel()
timer.join(30)
""", timeout=60)
    assert out.split() == ["True", "['RuntimeWarning']"], out


@pytest.mark.parametrize("limit", ["", "maxNumber=10**6", "maxDurationSecs=3600"])
@pytest.mark.parametrize("timedSampling", [True, False])
def test_a_stop_from_the_streams_own_callback_does_not_wait_for_itself(timedSampling, limit):
    """The callback's thread is the stream timer's: the stop asks nothing of
    it (no is_alive, no join) and ends the stream; the final samples of a
    hardware stream are called back on that thread too.  A stop with a
    limit waits for no row either (this thread would record them): it ends
    the stream with the rows it has instead of taking it for stalled."""
    out = run_child(stream_script(f"""
        asked, stopped, outcome = [], threading.Event(), []
        def callback(series):
            if stopped.is_set():
                return
            t = threading.current_thread()
            t.is_alive = lambda: asked.append("is_alive") or True
            t.join = lambda *a: asked.append("join")
            stopped.set()
            try:
                master.streamProcessDataStop({limit})
                outcome.append("returned")
            except Exception as e:
                outcome.append("%s: %s" % (type(e).__name__, e))
        master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling={timedSampling}, callback=callback)
        stopped.wait(30)
        deadline = time.monotonic() + 30
        while master.isStreamingActive() and time.monotonic() < deadline:
            time.sleep(0.01)
        print(master.isStreamingActive() is None, asked, outcome)
        base.close()
    """), timeout=120)
    assert out.splitlines() == ["True [] ['returned']"], out
