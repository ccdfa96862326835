"""The child script of tests/test_recording_targets.py: a stream of one
family's master records into a target that stops taking its lines, and is
stopped.  One JSON line says what happened; a hang dumps every thread's
stack and ends the child.

    python recording_target_cases.py stall FAMILY KIND [drain | ticks]

A FIFO of one page whose reader stops reading.  KIND is `timed` or
`hardware`.  The stream goes on for MORE samples past those the FIFO holds,
a hardware stream's master answers a read of another port meanwhile, and
the stop follows while the reader still stalls.  With `drain` or `ticks`,
Ctrl-C comes SIGNAL_AT seconds into the stop: in its wait for the stalled
reader, or (`ticks`: a callback holds the stream's last tick) in its wait
for that tick, which would last its whole bound.  Then the reader reads what
the FIFO got.

    python recording_target_cases.py noreader FAMILY KIND [sigint | reader]

A FIFO that no process has open for reading.  The stream's start waits a
bounded time for a reader, then fails naming the FIFO; with `sigint`,
Ctrl-C comes SIGNAL_AT seconds into the start; with `reader`, a reader
opens the FIFO then, and the stream records into it.  Either way the master
streams again afterwards (a stream without file, started and stopped).

    python recording_target_cases.py refuse PATH LIMIT

A file at PATH whose disk refuses past some size: a file-size limit of
LIMIT bytes (SIGXFSZ ignored, as the interpreter has it), or with LIMIT 0
the size of the filesystem that holds PATH.  A timed stream of the
simulator goes on for MORE samples past the lines that fit, then stops."""
import fcntl
import faulthandler
import json
import os
import resource
import signal
import sys
import tempfile
import threading
import time

from callback_calls import FAMILIES, close_family

HANG = 100
STEP = 30      # the longest wait for one step
LONG = "%Y-%m-%d %H:%M:%S.%f " + "." * 200  # a line longer than 200 bytes: a FIFO fills after a few samples
SHORT = "%Y-%m-%d %H:%M:%S.%f"               # 37-byte lines of the simulator: a limit cuts one
MORE = 20      # samples past those the target takes
SIGNAL_AT = 0.2


def wait_for(cond, what):
    deadline = time.monotonic() + STEP
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("not within %s s: %s" % (STEP, what))
        time.sleep(0.005)


def at_signal_time(action):
    """Runs `action` in the SIGALRM handler SIGNAL_AT seconds from now (the
    kernel's timer, so on a loaded machine too); the time it is due."""
    signal.signal(signal.SIGALRM, lambda *_: action())
    signal.setitimer(signal.ITIMER_REAL, SIGNAL_AT)
    return time.monotonic() + SIGNAL_AT


def no_signal():
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, signal.SIG_DFL)


def stopped(m, fmt, interrupt=False):
    """The stop's outcome: what it raised, how long it took, how long after
    the signal it returned, the time texts of the table's rows."""
    fired = []
    if interrupt:
        # The kernel's timer, not a thread of ours, so the signal comes at
        # its time on a loaded machine too (a starved sender thread sent it
        # after the stop's whole bound); its handler is Ctrl-C's.  Ctrl-C
        # raises KeyboardInterrupt as in a terminal, whoever started the
        # test: a shell's background job (CI's other interpreters) starts
        # with SIGINT ignored, where raising it would do nothing.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        fired.append(at_signal_time(lambda: signal.raise_signal(signal.SIGINT)))
    t0 = time.monotonic()
    said = []
    try:
        m.streamProcessDataStop()
    except BaseException as e:  # noqa: BLE001  (reported)
        said = [type(e).__name__, getattr(e, "errno", None)] + getattr(e, "__notes__", [])
    ended = time.monotonic()
    if interrupt:
        no_signal()
    return {"said": said, "stop": round(ended - t0, 3),
            "afterSignal": round(ended - fired[0], 3) if fired else None,
            "idle": m._pdTimer is None and m._pdFile is None,
            "rows": [row[0].strftime(fmt) for row in m.getStreamTable().rows]}


def stream(fam, path, kind, fmt, hold=None):
    """Starts the stream; the indexes of the samples its callback gets.  Once
    `hold` (a Hold) is on, a call waits for its release."""
    called = []

    def callback(series):
        called.extend(series["index"])
        if hold:
            hold.inside.set()
            hold.release.wait(STEP)

    fam.master.streamProcessDataStart(fam.port, path, 2 if kind == "timed" else 50, kind == "timed", format=fmt,
                                      callback=callback)
    return called


class Hold:
    def __init__(self):
        self.on = False
        self.inside, self.release = threading.Event(), threading.Event()

    def __bool__(self):
        return self.on


def stall(fam, kind, interrupt):
    path = os.path.join(tempfile.mkdtemp(), "rec.fifo")
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    size = fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    hold = Hold()
    called = stream(fam, path, kind, LONG, hold)
    wait_for(lambda: len(called) >= size // 200 + MORE, "samples beside the stalled reader")
    read = None
    if kind == "hardware":
        t0 = time.monotonic()
        fam.master.read(fam.port + 1, fam.index)
        read = time.monotonic() - t0
    if interrupt == "ticks":
        hold.on = True
        wait_for(hold.inside.is_set, "a tick's call held")
    out = stopped(fam.master, LONG, bool(interrupt))
    hold.release.set()
    os.set_blocking(reader, True)
    got = b""
    while chunk := os.read(reader, 65536):
        got += chunk
    os.close(reader)
    return dict(out, got=got.decode(), called=called, path=path, read=read)


def no_reader(fam, kind, how):
    path = os.path.join(tempfile.mkdtemp(), "rec.fifo")
    os.mkfifo(path)
    reader = []
    fired = None
    if how == "sigint":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        fired = at_signal_time(lambda: signal.raise_signal(signal.SIGINT))
    elif how == "reader":
        fired = at_signal_time(lambda: reader.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK)))
    said, called = [], []
    t0 = time.monotonic()
    try:
        called = stream(fam, path, kind, SHORT)
    except BaseException as e:  # noqa: BLE001  (reported)
        said = [type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None)] + getattr(e, "__notes__", [])
    ended = time.monotonic()
    no_signal()
    m = fam.master
    out = {"said": said, "start": round(ended - t0, 3), "afterSignal": round(ended - fired, 3) if fired else None,
           "path": path, "rows": [], "got": None}
    if not said:
        wait_for(lambda: len(called) >= 3, "samples into the FIFO")
        m.streamProcessDataStop()
        out["rows"] = [row[0].strftime(SHORT) for row in m.getStreamTable().rows]
    out["idle"] = m._pdTimer is None and m._pdFile is None
    if reader:
        os.set_blocking(reader[0], True)
        got = b""
        while chunk := os.read(reader[0], 65536):
            got += chunk
        os.close(reader[0])
        out["got"] = got.decode()
    m.streamProcessDataStart(fam.port, None, 2 if kind == "timed" else 50, kind == "timed",
                             callback=lambda series: None)
    m.streamProcessDataStop()
    out["again"] = m._pdTimer is None
    return out


def refuse(fam, path, limit):
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    if limit:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, before[1]))
    else:
        disk = os.statvfs(os.path.dirname(path))
        limit = disk.f_blocks * disk.f_frsize
    called = stream(fam, path, "timed", SHORT)
    wait_for(lambda: len(called) >= limit // 37 + MORE, "samples past the refusal")
    out = stopped(fam.master, SHORT)
    resource.setrlimit(resource.RLIMIT_FSIZE, before)
    with open(path, "rb") as f:
        got = f.read()
    return dict(out, got=got.decode(), called=called, path=path)


def main(how, *args):
    faulthandler.dump_traceback_later(HANG, exit=True)
    fam = FAMILIES["sim" if how == "refuse" else args[0]]()
    try:
        if how == "stall":
            out = stall(fam, args[1], args[2] if args[2:] else None)
        elif how == "noreader":
            out = no_reader(fam, args[1], args[2] if args[2:] else None)
        else:
            out = refuse(fam, args[0], int(args[1]))
    finally:
        close_family(fam)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
