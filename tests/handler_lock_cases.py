"""A signal handler that calls the driver while another thread waits for a
lock the interrupted call holds (tests/test_handler_locks.py runs it in a
child process, one family per child):

    python -c "import handler_lock_cases; handler_lock_cases.main(FAMILY)"

Two masters A and B on one base driver.  In each row the main thread reads
A, whose peer holds the answer back (the read holds the driver's lock of the
link the masters share); a worker makes an operation on B (WORKS), which
takes B's lock and then waits for the shared one; a signal comes, and its
handler makes a call on B (CALLS).  The handler's call runs, or fails at
once with the driver's RuntimeError; the read gives its value, the worker
ends, and B is usable again after the row.  A hang dumps every thread's
stack and ends the child."""
import faulthandler
import os
import signal
import threading
import time
import traceback

import signal_cases as C
import signal_rigs as R
from interrupt_cases import BUSY_CALL, OWN_CALL

HANG = 100
TIMEOUT = 10.0      # the time-out of the calls
HOLD = 0.4          # how long A's peer holds its answer
WORKER_AT = 0.05    # when the worker begins, from the read's start
SIGNAL_AT = 0.2     # when the signal comes
BOUND = 2.0         # a refusal comes at once (generous for a loaded machine)
ENDS = 20.0         # the worker's operation ends within this of the read's end (generous: a hang)
REFUSALS = (OWN_CALL, BUSY_CALL)


# Streams a family's master records beyond those the signal tables use.
MORE_STREAMS = {"ifm-IP": ((False, 100),)}


def stream_of(rig, timed):
    return next(((t, ms) for t, ms in rig.streams if t == timed), None)


def start(rig, timed):
    def run():
        ms = stream_of(rig, timed)[1]
        rig.master2.streamProcessDataStart(rig.port, C.new_path(), ms, timed)
    return run


# work: (what it needs of the family, set-up before the row, the worker's call)
WORKS = {
    "timed start": (lambda rig: stream_of(rig, True), None, lambda rig: start(rig, True)),
    "hardware start": (lambda rig: stream_of(rig, False), None, lambda rig: start(rig, False)),
    "stop": (lambda rig: True, lambda rig: start(rig, min(rig.streams)[0])(),
             lambda rig: rig.master2.streamProcessDataStop),
    "disconnect": (lambda rig: True, None, lambda rig: rig.master2.disconnect),
    "read other": (lambda rig: True, None, lambda rig: lambda: rig.fam.reads[1](rig.master2)),
    "event timer": (lambda rig: rig.master2.getMinEventCheckPeriod(),
                    lambda rig: setattr(rig.master2, "eventCheckPeriod", 0.1), None),
}


def set_period(master):
    master.eventCheckPeriod = 0.2


CALLS = {
    "getEventCollection": lambda m: m.getEventCollection(),
    "popEventFifo": lambda m: m.popEventFifo(),
    "eventCheckPeriod": set_period,
    "disconnect": lambda m: m.disconnect(),
}


def restore(rig):
    """B as a row found it: connected, not streaming, its events not polled."""
    m = rig.master2
    if m.connected() and m.isStreamingActive():
        m.streamProcessDataStop()
    if m.connected() and m.eventCheckPeriod:
        m.eventCheckPeriod = 0
    if not m.connected():
        m.connect()
    rig.check_reads()
    got = rig.fam.reads[1](rig.master2)
    assert got == rig.b2, (got, rig.b2)


def row(rig, work, call):
    _, prepare, worker_call = WORKS[work]
    if prepare:
        prepare(rig)
    seen, failed = [], []

    def handler(signum, frame):
        began = time.monotonic()
        try:
            CALLS[call](rig.master2)
            seen.append(("returned", time.monotonic() - began))
        except RuntimeError as e:
            seen.append((str(e), time.monotonic() - began))
        except Exception as e:  # noqa: BLE001  (a failure of the call's own, reported)
            own = type(e).__module__.startswith("velkor.")   # such as events not supported
            seen.append(("%s%s: %s" % ("own " if own else "", type(e).__name__, e), time.monotonic() - began))

    def worker(op):
        time.sleep(WORKER_AT)
        try:
            op()
        except Exception as e:  # noqa: BLE001  (B may be gone under it: any driver error)
            failed.append(e)
    signal.signal(signal.SIGALRM, handler)
    thread = None
    if worker_call:
        thread = C.unrecorded(lambda op=worker_call(rig): worker(op), "worker")
    release = rig.hold(HOLD)
    signal.setitimer(signal.ITIMER_REAL, SIGNAL_AT)
    try:
        got = rig.read_a()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        release()
    read_end = time.monotonic()
    if thread:
        thread.join(ENDS)
        assert not thread.is_alive(), "the worker's %s did not end" % work
    assert got == rig.a, (got, rig.a)
    assert len(seen) == 1, seen
    outcome, took = seen[0]
    print("%s / %s: %s after %.3f s" % (work, call, outcome, took), flush=True)
    assert outcome == "returned" or outcome in REFUSALS or outcome.startswith("own "), outcome
    assert outcome == "returned" or took < BOUND, "the refusal took %.2f s" % took
    assert time.monotonic() - read_end < ENDS
    for e in failed:
        assert not isinstance(e, RuntimeError) or str(e) not in REFUSALS, e
    restore(rig)


def main(family):
    faulthandler.dump_traceback_later(HANG, exit=True)
    try:
        rig = R.Rig(family, TIMEOUT)
        rig.streams = tuple(rig.streams) + MORE_STREAMS.get(family, ())
        with C.STARTED.recording():
            for work, (needs, _, _) in WORKS.items():
                try:
                    if not needs(rig):
                        continue
                except Exception:  # noqa: BLE001  (events not supported)
                    continue
                for call in CALLS:
                    row(rig, work, call)
        C.finish(rig)
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    print("ok", flush=True)
    os._exit(0)


if __name__ == "__main__":
    import sys
    main(*sys.argv[1:])
