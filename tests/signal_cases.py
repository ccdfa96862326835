"""Signals beside and inside driver calls of every family, one case per
child process (tests/test_signals_*.py start them):

    python -c "import signal_cases; signal_cases.main(KIND, FAMILY, ...)"

* `returning FAMILY SOURCE OP`: a signal whose handler returns comes again
  and again during OP (SOURCES): no call fails, none is cut, every value is
  right.
* `cut FAMILY HOW OP`: a handler that raises (HOWS) comes while OP waits on
  a peer that holds its answers back: the call raises that very exception
  long before its time-out, and leaves nothing behind (CUTS).
* `in-line FAMILY CALL`: a handler that calls the driver (a read of the
  same master, its event collection, its disconnect, the base driver's
  close) while the main thread's read waits in the line of the master's
  lock, which a worker holds: the call runs or fails at once; no handler
  waits behind its own thread.
* `calls FAMILY CALL MODE [debug-locks]`: a handler that calls the driver
  (another master's read, the same master's read, the base driver's close)
  during the first master's reads: the handler's call runs or fails at once
  with the driver's own-thread error; no call waits for itself.  With
  `debug-locks`, the drivers' locks are the debug locks, whose log (in a
  folder of the case's own) holds something at the end.

A case prints "ok" when it holds; a fault ends it with an AssertionError.
A hang dumps every thread's stack and ends the child."""
import contextlib
import ctypes
import faulthandler
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import signal_rigs as R
from family_masters import open_at
from interrupt_cases import BUSY_CALL, OWN_CALL
from machine_time import Span

HANG = 100
SPAN = 0.5          # seconds each operation of the returning table runs at least
TIMEOUT = 30.0      # the time-out of the calls a signal cuts
HOLD = 2.5          # how long a peer holds an answer back
SIGNAL_AT = 0.3     # when the signal comes, from the call's start
BOUND = 2.0         # a cut call ends within this of its signal (at once, on a loaded machine)
ENDS = 5.0          # seconds a stopped thread is given to end
MAIN = threading.main_thread()


# ---- threads the calls start

_start = threading.Thread.start


class Started:
    """The threads the calling threads start while `recording`: the driver's
    own (a peer's serving threads start from threads of the peer)."""

    def __init__(self):
        self.threads, self.callers = [], set()
        threading.Thread.start = lambda thread: self.start(thread)

    def start(self, thread):
        if threading.get_ident() in self.callers:
            self.threads.append(thread)
        return _start(thread)

    @contextlib.contextmanager
    def recording(self):
        self.callers.add(threading.get_ident())
        try:
            yield
        finally:
            self.callers.discard(threading.get_ident())

    def left(self):
        for t in self.threads:
            if t.is_alive() and t is not threading.current_thread():
                t.join(ENDS)
        return [t.name for t in self.threads if t.is_alive()]


STARTED = Started()


def unrecorded(target, name):
    """A thread of the test itself, whichever thread starts it."""
    t = threading.Thread(target=target, name=name, daemon=True)
    _start(t)
    return t


# ---- what a call leaves

def new_path():
    fd, path = tempfile.mkstemp(suffix=".csv", prefix="signal-case-")
    os.close(fd)
    os.unlink(path)
    return path


def recorded_rows(path):
    """The rows of a closed, whole recording (each line has the header's
    columns and ends)."""
    assert not open_at(path), "recording file left open"
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        text = f.read()
    lines = text.splitlines()
    assert lines and text.endswith("\n"), "recording cut short: %r" % text[-80:]
    columns = lines[0].count("\t")
    assert all(line.count("\t") == columns for line in lines), "recording cut inside a row"
    return len(lines) - 1


def stream_settled(rig, path=None):
    m = rig.master
    assert not m.isStreamingActive(), "the stream still marked active"
    assert R.D.numStreamingActive() == 0, "streams still counted: %r" % R.D.numStreamingActive()
    assert getattr(m, "_pdTimer", None) is None, "the stream's timer still set"
    if path is not None:
        recorded_rows(path)


def link_consistent(rig):
    for m in (rig.master, rig.master2):
        assert bool(m.connected()) == bool(R.D.commonDrivers.checkActiveMasterDriver(m.address)), \
            "master %s connected %r but registered active %r" % (
                m.address, m.connected(), R.D.commonDrivers.checkActiveMasterDriver(m.address))


def closed_twice(base):
    """close() works, and again."""
    base.close()
    base.close()
    reg = R.D.commonDrivers
    assert not reg.checkBaseDriverActive(type(base)), "base driver still registered"
    assert not reg.getActiveMasterAddresses() and not reg.getMasterAddresses(), "masters still registered"


def finish(rig):
    """The later values are right; two closes leave nothing connected,
    streaming, registered or running."""
    link_consistent(rig)
    if not rig.master.connected() or not rig.master2.connected():
        closed_twice(rig.base)
        rig.open()
    rig.check_reads()
    got = rig.fam.reads[1](rig.master2)
    assert got == rig.b2, (got, rig.b2)
    closed_twice(rig.base)
    for m in (rig.master, rig.master2):
        assert not m.connected(), "master still connected"
        assert not m.isStreamingActive(), "master still streaming"
    left = STARTED.left()
    assert not left, "threads left running: %r" % left
    rig.close()


def stream_kind(rig):
    """The stream that asks the master (a hardware stream) where the family
    has one, else the timed one."""
    return min(rig.streams)


# ---- signals whose handler returns

class Counted:
    def __init__(self):
        self.n = 0

    def __call__(self, signum, frame):
        self.n += 1


def in_main(op):
    op()


@contextlib.contextmanager
def interval_timer():
    """A no-op Python handler of SIGALRM every millisecond."""
    seen = Counted()
    signal.signal(signal.SIGALRM, seen)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        yield in_main
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    assert seen.n, "no signal came"


SENDER = """import os, signal, sys, time
pid = int(sys.argv[1])
while True:
    try:
        os.kill(pid, signal.SIGUSR1)
    except ProcessLookupError:
        break
    time.sleep(0.001)
"""


class SigAction(ctypes.Structure):
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]


LIBC = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def c_level():
    """SIGUSR1 handled at the C level only, sent to the process by another
    process: a handler that does nothing (getpid, safe in a handler), without
    SA_RESTART, as faulthandler.register installs its own.  (faulthandler's
    dump itself cannot be used at this rate: it reads the frame the
    interpreter is setting up on the thread it interrupts.)"""
    new, old = SigAction(), SigAction()
    new.handler = ctypes.cast(LIBC.getpid, ctypes.c_void_p).value
    assert LIBC.sigaction(signal.SIGUSR1, ctypes.byref(new), ctypes.byref(old)) == 0, ctypes.get_errno()
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid())])
    try:
        yield in_main
    finally:
        sender.kill()
        sender.wait()
        LIBC.sigaction(signal.SIGUSR1, ctypes.byref(old), None)


@contextlib.contextmanager
def child_churn():
    """A Python SIGCHLD handler beside a thread that runs one short child
    process after another."""
    seen = Counted()
    signal.signal(signal.SIGCHLD, seen)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            subprocess.run(["true"])
    t = unrecorded(churn, "child churn")
    try:
        yield in_main
    finally:
        stop.set()
        t.join()
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    assert seen.n, "no signal came"


TGKILL = {"x86_64": 234, "aarch64": 131}.get(platform.machine())


def signal_threads(signum):
    """Sends `signum` to each thread of the process but the main one, as the
    kernel may deliver a process's signal to any of them: the driver's own
    threads too."""
    if TGKILL is None:
        tids = [t.native_id for t in threading.enumerate() if t is not MAIN]
    else:
        tids = [int(tid) for tid in os.listdir("/proc/self/task") if int(tid) != MAIN.native_id]
    for tid in tids:
        if TGKILL is not None:
            LIBC.syscall(TGKILL, os.getpid(), tid, signum)   # a thread just ended: ESRCH, nothing sent
            continue
        for t in threading.enumerate():
            if t.native_id == tid:
                try:
                    signal.pthread_kill(t.ident, signum)
                except OSError:
                    pass


@contextlib.contextmanager
def to_threads():
    """The calls run on a worker thread; SIGUSR2 reaches every thread but
    the main one each millisecond, a Python handler installed (it runs on
    the main thread)."""
    seen = Counted()
    signal.signal(signal.SIGUSR2, seen)

    def run(op):
        done, failed = threading.Event(), []

        go = threading.Event()

        def work():
            go.wait()
            try:
                with STARTED.recording():
                    op()
            except BaseException as e:  # noqa: BLE001  (raised on the main thread)
                failed.append(e)
            done.set()
        t = unrecorded(work, "worker")
        # At least one signal, also when the call is over before the next
        # (a simulated master answers at once): the worker waits for it.
        signal_threads(signal.SIGUSR2)
        go.set()
        while not done.is_set():
            signal_threads(signal.SIGUSR2)
            time.sleep(0.001)
        t.join()
        if failed:
            raise failed[0]
    yield run
    assert seen.n, "no signal came"


SOURCES = {"interval-timer": interval_timer, "c-level": c_level, "sigchld": child_churn, "threads": to_threads}


def for_a_span(least):
    """Counts on while SPAN seconds have not passed or `least` rounds not run."""
    end, n = time.monotonic() + SPAN, 0
    while time.monotonic() < end or n < least:
        yield n
        n += 1


def op_read(rig):
    for _ in for_a_span(10):
        rig.check_reads()


def op_write(rig):
    m = rig.master
    for n in for_a_span(5):
        data = b"tag%d" % (n % 10)
        m.write(rig.port, 24, 0, data, None)
        got = m.read(rig.port, 24, 0, None)
        assert got.rstrip(b"\0") == data, (got, data)


def wait_for(condition, seconds):
    """Until `condition()` holds, or `seconds` pass (its caller then fails
    on what it finds)."""
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.01)


def op_stream(rig):
    """Recorded streams, read beside (the reads and the stream's ticks wait
    for each other's exchanges)."""
    m = rig.master
    for timed, ms in rig.streams:
        for _ in range(2):
            path = new_path()
            m.streamProcessDataStart(rig.port, path, ms, timed)
            end = time.monotonic() + max(SPAN / 2, 3 * ms / 1000)
            while time.monotonic() < end:
                rig.check_reads()
            # A master whose every exchange takes its one lock (Turck) may
            # have served only the reads so far on a loaded machine: the
            # stream gets its turn once they pause.
            wait_for(lambda: len(m.getStreamTable() or ()) >= 1, 20)
            table = m.streamProcessDataStop()
            assert len(table) >= 1, "no sample"
            assert recorded_rows(path) == len(table)
            assert m.streamProcessDataGetNumErrors() == 0, m.streamProcessDataGetNumErrors()
            stream_settled(rig, path)
            os.unlink(path)


def op_connect(rig):
    """A new base driver and its masters, their reads, and the close."""
    for _ in for_a_span(2):
        closed_twice(rig.base)
        rig.open()
        rig.check_reads()


def op_upload(rig):
    for _ in for_a_span(3):
        got = rig.upload(rig.master)
        assert got == rig.image, (got, rig.image)


OPS = {"read": op_read, "write": op_write, "stream": op_stream, "connect": op_connect, "upload": op_upload}


def returning(family, source, op):
    rig = R.Rig(family, 5.0)
    with SOURCES[source]() as run, STARTED.recording():
        run(lambda: OPS[op](rig))
    finish(rig)


# ---- signals whose handler raises

class Raised(Exception):
    """What a test's own signal handler raises."""


def raise_exit(signum, frame):
    raise SystemExit(7)


def raise_error(signum, frame):
    raise Raised()


def ctrl_c():
    # As a terminal sends it: to the process, from outside its threads.  The
    # sending thread would otherwise be the one most likely to take it on
    # its way back from the kill (the kernel lets any thread that does not
    # block a process's signal take it), leaving the wait to its time.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)


def ctrl_c_elsewhere():
    # Taken by a thread that is not the waiting one, as the kernel may hand
    # a process's signal to any thread that does not block it.
    taker = threading.Thread(target=time.sleep, args=(1.0,), daemon=True)
    taker.start()
    signal.pthread_kill(taker.ident, signal.SIGINT)


def to_main():
    signal.pthread_kill(MAIN.ident, signal.SIGUSR1)


# how: (signal, handler, what the cut call raises, the sending)
HOWS = {
    "ctrl-c": (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt, ctrl_c),
    "ctrl-c-elsewhere": (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt, ctrl_c_elsewhere),
    "system-exit": (signal.SIGUSR1, raise_exit, SystemExit, to_main),
    "error": (signal.SIGUSR1, raise_error, Raised, to_main),
}


class Cut:
    """One call a signal cuts: `prepare(rig)` sets it up, `call(rig)` is
    cut, `after(rig)` checks what it left.  A call that may end without
    waiting for the peer (`may_return`) is checked the same way when it
    returns first."""
    may_return = False

    def __init__(self):
        self.path = None

    def prepare(self, rig):
        pass

    def after(self, rig):
        stream_settled(rig, self.path)

    def stream(self, rig):
        self.path = new_path()
        timed, ms = stream_kind(rig)
        rig.master.streamProcessDataStart(rig.port, self.path, ms, timed)
        time.sleep(max(0.2, 3 * ms / 1000))


class CutRead(Cut):
    def call(self, rig):
        rig.read_a()


class CutWrite(Cut):
    def call(self, rig):
        rig.master.write(rig.port, 24, 0, b"cut", None)

    def after(self, rig):
        super().after(rig)
        rig.master.write(rig.port, 24, 0, b"next", None)
        got = rig.master.read(rig.port, 24, 0, None)
        assert got.rstrip(b"\0") == b"next", got


class CutConnect(Cut):
    def prepare(self, rig):
        closed_twice(rig.base)
        self.base = rig.fam.new_base(TIMEOUT)

    def call(self, rig):
        self.began = time.monotonic()
        rig.fam.connect(self.base, rig.peer, TIMEOUT)

    def after(self, rig):
        closed_twice(self.base)
        # The answer the cut connect waited for comes late to the closed
        # link: the next connect opens a link anew, which owes it nothing.
        time.sleep(max(0.0, self.began + HOLD + 0.5 - time.monotonic()))


class CutStart(Cut):
    def prepare(self, rig):
        self.path = new_path()
        self.may_return = stream_kind(rig)[0]   # a timed start asks the master nothing

    def call(self, rig):
        timed, ms = stream_kind(rig)
        rig.master.streamProcessDataStart(rig.port, self.path, ms, timed)

    def after(self, rig):
        if rig.master.isStreamingActive():   # not cut: it streams
            rig.master.streamProcessDataStop()
        super().after(rig)


class CutStop(Cut):
    def prepare(self, rig):
        self.stream(rig)
        self.may_return = stream_kind(rig)[0] or not rig.fam.stop_asks

    def call(self, rig):
        rig.master.streamProcessDataStop()


class CutDisconnect(CutStop):
    def call(self, rig):
        rig.master.disconnect()


class CutClose(CutStop):
    """A close may cut its own requests at once; a second close finishes one
    that was cut."""
    may_return = True

    def prepare(self, rig):
        self.stream(rig)

    def call(self, rig):
        rig.base.close()

    def after(self, rig):
        closed_twice(rig.base)
        super().after(rig)


class CutUpload(Cut):
    def call(self, rig):
        rig.upload(rig.master)

    def after(self, rig):
        super().after(rig)
        got = rig.upload(rig.master)
        assert got == rig.image, (got, rig.image)


CUTS = {"read": CutRead, "write": CutWrite, "connect": CutConnect, "start": CutStart, "stop": CutStop,
        "disconnect": CutDisconnect, "close": CutClose, "upload": CutUpload}


def cut(family, how, op):
    signum, handler, expected, send = HOWS[how]
    signal.signal(signum, handler)
    rig = R.Rig(family, TIMEOUT)
    case = CUTS[op]()
    with STARTED.recording():
        case.prepare(rig)
        release = rig.hold(HOLD)
        sent = []
        timer = threading.Timer(SIGNAL_AT, lambda: (sent.append(time.monotonic()), send()))
        span = Span()
        start = span.start
        _start(timer)
        try:
            case.call(rig)
            outcome = "returned"
        except expected:
            outcome = "cut"
        except BaseException as e:  # noqa: BLE001  (reported)
            outcome = "%s: %s" % (type(e).__name__, e)
        took, own = time.monotonic() - start, span.own()
        if outcome == "returned":   # the signal comes after the call
            try:
                timer.join()
                time.sleep(0.5)
            except expected:
                pass
        release()
        print("%s after %.2f s (%.2f s its own)" % (outcome, took, own))
        assert outcome == "cut" or (outcome == "returned" and case.may_return), outcome
        # the time a loaded machine kept the call's thread from a core is
        # taken out (machine_time), and so is the signal's own lateness (its
        # sender waited for a core): the call ends within BOUND of its signal
        late = max(0.0, sent[0] - start - SIGNAL_AT) if sent else 0.0
        assert own - late < SIGNAL_AT + BOUND, \
            "the call ended %.2f s after its start (%.2f s its own, the signal %.2f s late), not at its signal" \
            % (took, own, late)
        case.after(rig)
    finish(rig)


# ---- handlers that call the driver

CALLS = {
    "other": lambda rig: (rig.fam.reads[1](rig.master2), rig.b2),
    "same": lambda rig: (rig.read_b(), rig.b),
    "close": lambda rig: (rig.base.close(), None),
}


def handled(rig, call, seen, most=None):
    """A handler that makes `call` and notes its outcome and duration; the
    interval timer ends once `most` calls began (one may begin inside
    another's wait)."""
    began = []

    def handler(signum, frame):
        began.append(signum)
        if most is not None and len(began) >= most:
            signal.setitimer(signal.ITIMER_REAL, 0)
        span = Span()
        try:
            got, want = CALLS[call](rig)
            seen.append(("=", got == want, span.own()))
        except Exception as e:  # noqa: BLE001  (checked)
            seen.append(("%s: %s" % (type(e).__name__, e), False, span.own()))
    return handler


def check_calls(seen):
    """Each call of the handler ran and gave the right value (however long
    its peer held the answer), or was refused at once (what it needs is
    held by the call it interrupted, or busy while that call holds locks)."""
    assert seen, "the handler never ran"
    for outcome, right, took in seen:   # took: the call's own time (machine_time)
        assert outcome == "=" and right or outcome in ("RuntimeError: " + OWN_CALL, "RuntimeError: " + BUSY_CALL), \
            outcome
        assert outcome == "=" or took < BOUND, "the refusal took %.2f s" % took


OTHER_HOLD = 0.25   # how long the other master's peer holds each answer, in the held mode
AGAIN = 0.1         # the handler comes again after this, while its own read of the other master waits


def calls(family, call, mode, locks=None):
    """mode `storm`: the handler comes every 5 ms while the main thread
    reads; `held`: while the main thread's read waits for a held answer,
    once (a close then comes beside a stream with its recording), or, for
    the other master's read, five times, each coming while the one before
    waits for its own held answer.  With `locks` "debug-locks", the drivers
    are made with debug locks, whose log goes to a folder of its own and
    must hold something."""
    if locks is None:
        calls_made(family, call, mode)
        return
    assert locks == "debug-locks", locks
    logs = tempfile.mkdtemp(prefix="signal-case-locks-")
    os.chdir(logs)
    R.D.dbgLocks = True
    calls_made(family, call, mode)
    assert os.path.getsize(os.path.join(logs, "lock_dbg_1.txt")) > 0, "the debug locks logged nothing"
    shutil.rmtree(logs)


def calls_made(family, call, mode):
    seen = []
    rig = R.Rig(family, TIMEOUT)
    with STARTED.recording():
        if mode == "storm":
            signal.signal(signal.SIGALRM, handled(rig, call, seen))
            signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
            try:
                op_read(rig)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            check_calls(seen)
            finish(rig)
            return
        path = None
        if call == "close":
            path = new_path()
            timed, ms = R.TIMED
            rig.master.streamProcessDataStart(rig.port, path, ms, timed)
            time.sleep(0.2)
        again = call == "other"
        signal.signal(signal.SIGALRM, handled(rig, call, seen, 5 if again else 1))
        release = rig.hold(HOLD)
        release_other = rig.fam.hold(rig.peer2, OTHER_HOLD) if again else (lambda: None)
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, SIGNAL_AT, AGAIN if again else 0)
        try:
            got = rig.read_a()
            outcome = "=" if got == rig.a else "wrong value %r" % got
        except Exception as e:  # noqa: BLE001  (checked)
            outcome = type(e).__name__
        took = time.monotonic() - start
        while len(seen) < (5 if again else 1) and time.monotonic() < start + TIMEOUT:
            time.sleep(0.05)   # the handler's calls made once the read ended
        signal.setitimer(signal.ITIMER_REAL, 0)
        release()
        release_other()
        print("read: %s after %.2f s, handler: %r" % (outcome, took, seen))
        check_calls(seen)
        if call != "close":
            # the handler returned: the read waits on for its own answer
            assert outcome == "=", outcome
        else:
            assert outcome not in ("InterruptedError",), outcome
            assert took < TIMEOUT / 2, took
            if seen[0][0] != "=":
                rig.base.close()   # refused inside the read: it works now
            closed_twice(rig.base)
            stream_settled(rig, path)
        finish(rig)


# ---- handlers that call the driver while their thread waits in a lock's line

def line_read(rig):
    """The first master's call that waits in the line of its lock, and
    whether what it gave is right: a read; the simulator's event read (its
    reads take no lock), which gives an event."""
    if rig.fam.hold is None:
        return rig.master.readEvent, lambda got: isinstance(got, tuple) and len(got) == 3
    return rig.read_a, lambda got: got == rig.a


def same_again(rig):
    if rig.fam.hold is None:
        call, right = line_read(rig)
        got = call()
        return right(got), True
    return rig.read_b(), rig.b


LINE_CALLS = {
    "same": same_again,
    "events": lambda rig: (rig.master.getEventCollection(), None),
    "disconnect": lambda rig: (rig.master.disconnect(), None),
    "close": lambda rig: (rig.base.close(), None),
}
LINE_HOLD = 1.0     # how long the other thread holds the master's lock


def holder(rig):
    """A worker that holds the master's lock for LINE_HOLD: the simulator's
    in Python, the others by a read whose answer the peer holds back.  It
    gives the worker's outcome."""
    got, taken = [], threading.Event()

    def hold():
        if rig.fam.hold is None:
            with rig.master._threadLock:
                taken.set()
                time.sleep(LINE_HOLD)
            got.append(("=", rig.a))
            return
        release = rig.hold(LINE_HOLD)
        try:
            got.append(("=", rig.read_a()))
        except Exception as e:  # noqa: BLE001  (checked)
            got.append((type(e).__name__, e))
        finally:
            release()
    thread = unrecorded(hold, "holder")
    if rig.fam.hold is None:
        assert taken.wait(ENDS)
    else:
        wait_for(lambda: exchange_lock_taken(rig), ENDS)
        assert exchange_lock_taken(rig), "the worker's read never took the master's lock"
    return thread, got


def exchange_lock_taken(rig):
    """Whether the lock a read of the first master takes is held: its own,
    the one its base driver's link shares, or the one an ifm base driver
    keeps for each master."""
    m = rig.master
    held = [m._threadLock, m._commThreadLock, getattr(rig.base, "_masterThreadLocks", {}).get(m.address)]
    return any(lock is not None and lock.locked() for lock in held)


def in_line(family, call):
    """A worker holds the master's lock; the main thread's read waits in
    its line; a signal comes and its handler calls the driver (LINE_CALLS):
    the call runs or is refused at once, never waits behind its own thread;
    both reads end with their values (or, after a disconnect or close the
    handler made, with the driver's error), and a refused disconnect or
    close is done by the next."""
    seen = []
    rig = R.Rig(family, TIMEOUT)
    read, right = line_read(rig)
    with STARTED.recording():
        thread, worker = holder(rig)
        own = []

        def handler(signum, frame):
            span = Span()
            try:
                got, want = LINE_CALLS[call](rig)
                seen.append(("=", want is None or got == want, span.own()))
            except RuntimeError as e:
                seen.append(("RuntimeError: %s" % e, False, span.own()))
            except Exception as e:  # noqa: BLE001  (a failure of the call's own: events not supported)
                own.append(e)
                seen.append(("=", type(e).__module__.startswith("velkor."), span.own()))
        signal.signal(signal.SIGUSR1, handler)
        # The signal goes to the main thread itself, whose wait in the line
        # it interrupts.
        unrecorded(lambda: (time.sleep(SIGNAL_AT), signal.pthread_kill(MAIN.ident, signal.SIGUSR1)), "sender")
        start = time.monotonic()
        try:
            got = read()
            outcome = "=" if right(got) else "wrong value %r" % (got,)
        except Exception as e:  # noqa: BLE001  (checked)
            outcome = type(e).__name__
        took = time.monotonic() - start
        thread.join(TIMEOUT)
        assert not thread.is_alive(), "the worker's read did not end"
        print("read: %s after %.2f s, worker: %r, handler: %r %r" % (outcome, took, worker, seen, own))
        check_calls(seen)
        assert took < TIMEOUT / 2, took
        # A close begins by ending the waits in flight on the links (also
        # one that a later step refuses), so the reads may fail then.
        if call != "close" and not (call == "disconnect" and seen[0][0] == "="):
            assert outcome == "=", outcome
            assert worker == [("=", rig.a)], worker
        if call == "disconnect" and seen[0][0] != "=":
            rig.master.disconnect()
        if call == "close":
            closed_twice(rig.base)
            # The answer the peer held is sent before the links open anew
            # (a remade socket of the same port would take it).
            time.sleep(max(0.0, start + LINE_HOLD + 1.0 - time.monotonic()))
        finish(rig)


def forked(family, how, op):
    """The same cut in a process forked from a thread that is not the main
    one: the thread that forked is the child's main thread, whose waits run
    the handlers."""
    status = []

    def fork():
        pid = os.fork()
        if pid == 0:
            # The time-out's watchdog thread was not forked, and re-arming it
            # waits for that thread's lock: an alarm's default action ends a
            # hanging child instead.
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(HANG)
            code = 0
            try:
                cut(family, how, op)
            except BaseException:
                traceback.print_exc()
                code = 1
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        status.append(os.waitpid(pid, 0)[1])
    worker = threading.Thread(target=fork)
    _start(worker)
    worker.join()
    assert os.waitstatus_to_exitcode(status[0]) == 0, "the forked child failed"


def main(kind, *args):
    faulthandler.dump_traceback_later(HANG, exit=True)
    # A thread left running would keep the interpreter from ending.
    try:
        {"returning": returning, "cut": cut, "calls": calls, "in-line": in_line, "forked": forked}[kind](*args)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    print("ok", flush=True)
    os._exit(0)
