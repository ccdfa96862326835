"""Ending a process while timer threads run: whether the script is stopped by
Ctrl-C without closing anything, or returns while a daemon thread's timer
ticks, the process ends as the host ends it, never by a crash."""
import signal
import subprocess
import sys
import time

import pytest

RUNS = 20
DEADLINE = 20.0

PROLOGUE = """
import signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)   # as in a terminal, whoever started the test
import velkor.base.Toolkin as T
import velkor.base._Mimicor as M
import velkor.base._Portdev

class FrontEnd:
    _logger = T.Logger(0)

T.CommonDriverManager.iodd = FrontEnd()

def connect():
    base = M.SimBaseDriver()
    masters = [base.createSimMasterDriver("sim%d" % i, 8, None) for i in range(4)]
    for master in masters:
        master.connect()
        master.eventCheckPeriod = 0.001
    return masters
"""

# Ctrl-C with the simulated master's event timer running; the script keeps
# everything open.
INTERRUPTED = PROLOGUE + """
masters = connect()
print("ready", flush=True)
while True:
    time.sleep(1)
"""

# The timer is started by a daemon thread, which still runs when the script
# returns.
RETURNS = PROLOGUE + """
ready = threading.Event()

def run():
    masters = connect()
    ready.set()
    time.sleep(60)

threading.Thread(target=run, daemon=True).start()
assert ready.wait(5)
print("ready", flush=True)
# Objects the host frees while it finalises, with the timers still ticking.
garbage = [{"i": i} for i in range(300000)]
"""


def end_all(procs, interrupt):
    """Waits for the children to end; with `interrupt`, sends Ctrl-C until
    each does (the first one leaves the host waiting for the timer threads,
    as it waits for any ordinary thread).  Their exit codes and error output."""
    for proc in procs:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    deadline = time.monotonic() + DEADLINE
    while any(proc.poll() is None for proc in procs):
        if time.monotonic() > deadline:
            for proc in procs:
                proc.kill()
                proc.wait()
            pytest.fail("a process did not end")
        if interrupt:
            for proc in procs:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGINT)
        time.sleep(0.1)
    ended = []
    for proc in procs:
        ended.append((proc.returncode, proc.stderr.read()))
        proc.stdout.close()
        proc.stderr.close()
    return ended


@pytest.mark.parametrize("script, interrupt", [(INTERRUPTED, True), (RETURNS, False)],
                         ids=["ctrl-c", "daemon-returns"])
def test_exit_with_running_timers_never_crashes(script, interrupt):
    procs = [subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", script], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    for code, err in end_all(procs, interrupt):
        assert code >= 0 or code == -signal.SIGINT, "ended by signal %d:\n%s" % (-code, err[-2000:])
