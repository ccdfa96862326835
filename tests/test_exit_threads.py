"""Interpreter exit while stream threads and event timers run: a script that started a
stream and ends without closing anything, ended by Ctrl-C (the drivers'
timers are ordinary threads, so the script itself does not end), and a
stream started from a daemon thread when the script returns.  Then daemon
threads that keep reading when the script ends, and an event timer whose
master (in another process) keeps sending events.  Each route runs several
times in a child process; the exit status never comes from a signal."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from in_child import NETNS, Limit, communicate, end_with_stacks, own_networks

TESTS = os.path.dirname(os.path.abspath(__file__))
RUNS = 4

# Each family's masters, connected: `base`, `master` (and the simulated
# device `dev`).
CONNECT = {
    "sim": """
        import velkor.base._Mimicor as M
        B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])
        base = M.SimBaseDriver(options={"initMaster": ""})
        master = base.createSimMasterDriver("sim", 4, options={"eventCheckPeriod": 0.1})
        master.connect({"eventCheckPeriod": 0.1})
        sys.path.insert(0, os.path.join(ROOT, "examples"))
        import description
        dev = master.createSimDevice(1, description.described())
        dev.connect()
    """,
    "tmg": """
        import velkor.base._Portdev as P
        from peers.tmg_udp import TmgUdpPeer
        B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
        peer = TmgUdpPeer("127.0.0.2")
        base = P.TmgIpBaseDriver(options={"timeout": 0.2,
                                          "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
        master = base.getMaster("127.0.0.2", options={"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0.1}},
                                connect=True)
    """,
    "rest": """
        import velkor.base._Portdev as P
        from peers.rest import RestPeer
        B.IoddBaseDriver.globalStat = T.Statistics(P.driverlist)
        peer = RestPeer("127.0.0.61")
        base = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
        master = base.getMaster(peer.address, options={"general": {"eventCheckPeriod": 0.1,
                                                                   "checkDevSetPortRepeats": 0}}, connect=True)
    """,
}


def connected(family, then):
    """The family's connection, then the line `then`."""
    return textwrap.dedent(CONNECT[family]) + then + "\n"


SETUP = {
    "sim": connected("sim", "master.streamProcessDataStart(1, sampleTimeMs=1, timedSampling=True)"),
    "tmg": connected("tmg", "master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=True)"),
    "rest": connected("rest", "master.streamProcessDataStart(1, sampleTimeMs=5, timedSampling=True)"),
}

# The start of every child script: the package and a front-end's logger.
PREAMBLE = """
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)   # as in a terminal, whoever started the test
ROOT = {root!r}
sys.path.insert(0, {tests!r})
import velkor.base.Toolkin as T, velkor.base._PortdevBase as B

class FrontEnd:
    _logger = T.Logger(0, "exit")

T.CommonDriverManager.iodd = FrontEnd()

def tell_the_end():
    # The script is over once the main thread is: the interpreter then
    # waits for the drivers' timers, the moment a Ctrl-C is meant for.
    while threading.main_thread().is_alive():
        time.sleep(0.01)
    print("ended", flush=True)

threading.Thread(target=tell_the_end, daemon=True).start()

def finalising():
    # That wait is over: a Ctrl-C pressed from now on is not meant for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print("finalising", flush=True)

import atexit
atexit.register(finalising)
""".format(root=os.path.dirname(TESTS), tests=TESTS)

SCRIPT = PREAMBLE + """
def setup():
{setup}
    return master

def started():
    try:
        master = setup()
    except BaseException:
        import traceback
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(2)
    deadline = time.monotonic() + 5
    while len(master.getStreamTable().rows) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("streaming", flush=True)

if sys.argv[1] == "interrupted":
    started()           # the script ends; its timers keep it alive until Ctrl-C
else:
    t = threading.Thread(target=started, daemon=True)
    t.start()
    t.join()
"""


def script(family):
    setup = textwrap.indent(textwrap.dedent(SETUP[family]), "    ")
    return SCRIPT.format(setup=setup)




class Guard(threading.Thread):
    """Ends `proc` once its `Limit` is over, unless cancelled before:
    SIGABRT first, so that its error output shows where it hung, SIGKILL
    10 s on."""

    def __init__(self, proc, timeout):
        super().__init__(daemon=True)
        self.proc, self.limit, self.cancelled = proc, Limit(proc, timeout), threading.Event()
        self.start()

    def run(self):
        while not self.cancelled.wait(min(1.0, max(0.05, self.limit.left()))):
            if self.limit.left() == 0:
                self.proc.send_signal(signal.SIGABRT)
                if self.cancelled.wait(10):
                    return
                self.proc.kill()
                return

    def cancel(self):
        self.cancelled.set()


def run_children(commands, ready, interrupt):
    """Runs child interpreters (each command: its arguments after the
    interpreter's), side by side where each can have a network of its own:
    waits until each has printed `ready`, presses Ctrl-C in each when
    `interrupt` once its script is over (never into the script itself,
    however slow the machine), again every 5 s until it finalises (a press
    may go to a thread that does not wake the interpreter's wait), and
    gives each one's exit status and error output."""
    if len(commands) > 1 and not own_networks():
        return [r for c in commands for r in run_children([c], ready, interrupt)]
    prefix = [NETNS] if own_networks() else []
    procs = [subprocess.Popen([*prefix, sys.executable, "-X", "faulthandler", *c], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, cwd=TESTS) for c in commands]
    try:
        for p in procs:
            limit = Limit(p, 30)
            started = []
            while not started and limit.left() > 0:
                started, _, _ = select.select([p.stdout], [], [], min(1.0, limit.left()))
            line = p.stdout.readline() if started else ""
            if line.strip() != ready:
                raise AssertionError(f"not {ready} after {limit}: {line!r}\n{end_with_stacks(p)[1][-6000:]}")
        for p in procs if interrupt else ():
            # blocking reads (a line may wait in the buffer already); a child
            # that hangs is killed after a minute of the time it could run
            guard = Guard(p, 60)
            try:
                line = p.stdout.readline()
                if line.strip() != "ended":
                    p.kill()
                    raise AssertionError(f"script not ended: {line!r}\n{p.communicate()[1][-3000:]}")
                finalising = threading.Event()

                def press(p=p, finalising=finalising):
                    while True:
                        p.send_signal(signal.SIGINT)
                        if finalising.wait(5):
                            return
                presser = threading.Thread(target=press, daemon=True)
                presser.start()
                p.stdout.readline()   # "finalising", or nothing from a child that ended otherwise
                finalising.set()
                presser.join()
            finally:
                guard.cancel()
        errors = [communicate(p, 60)[1] for p in procs]
        return [(p.returncode, err) for p, err in zip(procs, errors)]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()


def assert_ended_cleanly(results):
    for status, err in results:
        assert status >= 0, f"ended by signal {signal.Signals(-status).name}:\n{err[-3000:]}"
        assert "terminate called" not in err and "Fatal Python error" not in err, err[-3000:]


def run_child(code, route):
    return run_children([["-c", code, route]], "streaming", route == "interrupted")[0]


@pytest.mark.parametrize("family", sorted(SETUP))
@pytest.mark.parametrize("route", ["interrupted", "daemon thread"])
def test_exit_with_a_stream_running(family, route):
    code = script(family)
    for _ in range(RUNS):
        assert_ended_cleanly([run_child(code, route)])


# Two daemon threads loop over a read of the master or device when the
# script ends: after closing the masters, or with them open (ended by
# Ctrl-C, as their timers keep the script alive).  The
# readers are inside driver calls that give the GIL up in host code (the
# device description's Python, the HTTP library's socket reads) when the
# interpreter ends the threads.
READERS = {
    "sim": connected("sim", "read = lambda: dev.read(66)"),
    "tmg": connected("tmg", "read = lambda: master.read(1, 16)"),
    "rest": connected("rest", "read = lambda: master.read(0, 16)"),
}

READERS_SCRIPT = PREAMBLE + """
{setup}
reads = [0, 0]
after_close = [0, 0]
failed = []
closing, closed = threading.Event(), threading.Event()

# Once the script closes the masters, a read fails as the family answers a
# closed master (a device that is not connected, a socket the base driver
# closed): the readers go on reading, as an application's readers would that
# nobody told to stop, and never leave an uncaught error (whose report would
# write to stderr while the interpreter finalises).  An error before the
# close is a failure of the test.
def reader(i):
    while True:
        began_after_close = closed.is_set()
        try:
            read()
        except Exception as e:
            if not closing.is_set():
                failed.append(repr(e))
                return
        else:
            reads[i] += 1
        after_close[i] += began_after_close

threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(2)]
for t in threads:
    t.start()
while min(reads) < 20 and not failed:
    time.sleep(0.005)
print("failed: %s" % failed if failed else "reading", flush=True)
if sys.argv[1] == "closed":
    closing.set()
    master.disconnect(force=True)
    base.close()
    closed.set()
    # each reader has met the closed master before the script ends
    while min(after_close) < 1 and all(t.is_alive() for t in threads):
        time.sleep(0.005)
# the script ends; with the masters open, their timers keep it alive until Ctrl-C
"""


@pytest.mark.parametrize("family", sorted(READERS))
@pytest.mark.parametrize("route", ["closed", "interrupted"])
def test_exit_with_daemon_threads_reading(family, route):
    code = READERS_SCRIPT.format(setup=READERS[family])
    results = run_children([["-c", code, route]] * (2 * RUNS), "reading", route == "interrupted")
    assert_ended_cleanly(results)
    for _, err in results:   # no reader's error report raced the interpreter's end for stderr
        assert "Exception in thread" not in err, err[-3000:]


# A TMG network master in another process that sends an event every 5 ms,
# as a real master keeps doing while the driver's process exits; the event
# timer checks after 50 ms of quiet.  The master ends with the script (its
# input closes).
SENDING_MASTER = """
import select, sys, time
sys.path.insert(0, {tests!r})
from peers.tmg_udp import TmgUdpPeer, event
peer = TmgUdpPeer("127.0.0.2")
peer.delay = 0.05    # each answer: the event poll's receive meets many events
print("serving", flush=True)
while not select.select([sys.stdin], [], [], 0.005)[0]:
    if peer.client:
        peer.write(event(1, 0x1800))
"""

EVENT_TIMER_SCRIPT = PREAMBLE + """
import subprocess
master_process = subprocess.Popen([sys.executable, "-c", {master!r}], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
assert master_process.stdout.readline().strip() == "serving"
import velkor.base._Portdev as P
B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
base = P.TmgIpBaseDriver(options={{"timeout": 0.2, "interfaces": [{{"addr": "127.0.0.9", "netmask": "/32"}}]}})
base.minEventcheckTime = 0.05
master = base.getMaster("127.0.0.2", options={{"TMG-IP": {{"activatePorts": "off", "eventCheckPeriod": 0.1}}}},
                        connect=True)
print("checking", flush=True)
"""


def test_exit_while_a_master_keeps_sending_events():
    code = EVENT_TIMER_SCRIPT.format(master=SENDING_MASTER.format(tests=TESTS))
    assert_ended_cleanly(run_children([["-c", code]] * (3 * RUNS), "checking", True))


# Host code called inside a driver call that gives the GIL up and returns
# only once the interpreter finalises (a slow clean-up keeps finalisation
# going meanwhile): the host ends the thread right there.  The front-end's
# logger or the JSON parser inside a REST read on a daemon thread, and a
# stream's callback on a stream timer; the script ends by Ctrl-C, as the
# drivers' timers keep it alive.
READING = """
def reader():
    while True:
        master.read(0, 16)
threading.Thread(target=reader, name="reader", daemon=True).start()
"""

HOST_CODE = {
    "logger in a REST read": connected("rest", "FrontEnd._logger = SlowLogger()" + READING),
    "JSON parser in a REST read": connected("rest", """
import json
def parse(text, loads=json.loads):
    if threading.current_thread().name == "reader":
        host_code()
    return loads(text)
json.loads = parse
""" + READING),
    "stream callback, sim": connected(
        "sim", "master.streamProcessDataStart(1, sampleTimeMs=1, timedSampling=True, callback=host_code)"),
    "stream callback, rest": connected(
        "rest", "master.streamProcessDataStart(1, sampleTimeMs=5, timedSampling=True, callback=host_code)"),
}

HOST_CODE_SCRIPT = PREAMBLE + """
class SlowCleanUp:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

# A module of its own, which the interpreter tears down while it finalises
# (the script's globals outlive it, held by the threads' functions).
import types
sys.modules["slow_clean_up"] = types.ModuleType("slow_clean_up")
sys.modules["slow_clean_up"].clean_up = SlowCleanUp()
slow = threading.Event()
inside = threading.Event()

def host_code(*args):
    # once: returns only after the exit has given up waiting for it
    if slow.is_set() and not inside.is_set():
        inside.set()
        time.sleep(3)

class SlowLogger:
    def __getattr__(self, name):
        return host_code

{setup}
slow.set()
if not inside.wait(20):
    print("host code never called", flush=True)
    os._exit(3)
print("inside", flush=True)
"""


@pytest.mark.parametrize("case", sorted(HOST_CODE))
def test_exit_while_host_code_called_from_a_driver_call_returns(case):
    code = HOST_CODE_SCRIPT.format(setup=HOST_CODE[case])
    assert_ended_cleanly(run_children([["-c", code]] * (2 * RUNS), "inside", True))
