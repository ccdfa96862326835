import errno
import json
import re
import subprocess
import sys
import threading
import time

import pytest

import velkor.base._PortdevBase as B

D = B.IoddBaseDriver
Dbg = B.DbgThreadingLock
PLAIN = type(threading.Lock())
LINE = re.compile(r"^ *(\d+) (\d\d:\d\d:\d\d\.\d{3}) <(.*?)> +(<(?:un)?locked at 0x[0-9a-f]+>) (.*)$")


@pytest.fixture
def logdir(tmp_path, monkeypatch):
    """An empty working directory; the debug log is closed afterwards."""
    Dbg.close()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(D, "dbgLocks", True)
    yield tmp_path
    Dbg.close()


def lines(path, n=1):
    return (path / ("lock_dbg_%d.txt" % n)).read_text().splitlines()


def parsed(path, n=1):
    return [LINE.match(line).groups() for line in lines(path, n)]


def test_factory_follows_the_switch_for_new_locks_only(logdir, monkeypatch):
    monkeypatch.setattr(D, "dbgLocks", False)
    plain = D.getThreadingLock()
    assert type(plain) is PLAIN and D.getThreadingLock() is not plain
    with plain:
        pass
    monkeypatch.setattr(D, "dbgLocks", True)
    dbg = D.getThreadingLock()
    assert type(dbg) is Dbg and type(plain) is PLAIN
    assert list(logdir.iterdir()) == []  # making a debug lock opens nothing
    monkeypatch.setattr(D, "dbgLocks", False)
    dbg.acquire()
    dbg.release()
    assert len(lines(logdir)) == 2  # an existing debug lock goes on logging


def test_line_format_and_operation_texts(logdir, monkeypatch):
    monkeypatch.setattr(Dbg, "_cnt", 0)
    lock = Dbg()

    def guarded():
        with lock:
            assert lock.locked()

    def step():
        assert lock.acquire() is True
        lock.release()

    guarded()
    step()
    rows = parsed(logdir)
    assert [r[0] for r in rows] == ["1", "2", "3", "4", "5"]
    assert {r[2] for r in rows} == {"MainThread"}
    assert [r[3].split()[0] for r in rows] == ["<unlocked", "<locked", "<locked", "<locked", "<locked"]
    caller = rows[0][4][len("entering "):-len(" ...")]
    assert caller.endswith(".guarded") and caller.count(".") == 3
    assert [r[4] for r in rows] == [
        "entering %s ..." % caller, "  entered " + caller, "    exiting " + caller,
        "acquired " + caller[:-len("guarded")] + "step", "  released " + caller[:-len("guarded")] + "step"]
    for line in lines(logdir):  # the lock text is right-aligned in 28 characters
        assert re.fullmatch(r" *<(un)?locked at 0x[0-9a-f]+>", line.split("<MainThread> ")[1][:28])


def test_caller_text_is_four_frames_outermost_first(logdir):
    lock = Dbg()

    def a():
        b()

    def b():
        c()

    def c():
        d()

    def d():
        lock.acquire()
        lock.release()

    a()
    assert [r[4] for r in parsed(logdir)] == ["acquired a.b.c.d", "  released a.b.c.d"]

    def acquire():
        return Dbg._getName("acquire")

    def x():
        return acquire()

    assert x().endswith(".x") and Dbg._getName("no_such_function") is None


def test_failed_attempts_write_nothing_and_errors_pass(logdir):
    lock = Dbg()
    lock.acquire()
    assert lock.acquire(False) is False
    assert lock.acquire(blocking=True, timeout=0.01) is False
    lock.release()
    with pytest.raises(RuntimeError):
        lock.release()  # not held: the line is written first, then the inner lock refuses
    with pytest.raises(KeyError):
        with lock:
            raise KeyError("passes the guard")
    assert not lock.locked()
    ops = [r[4].split()[0] for r in parsed(logdir)]
    assert ops == ["acquired", "released", "released", "entering", "entered", "exiting"]


def test_waiting_thread_shows_entering_and_owner_thread_name(logdir):
    lock = Dbg()
    lock.acquire()
    entered = threading.Event()

    def waiter():
        with lock:
            entered.set()

    t = threading.Thread(target=waiter, name="other")
    t.start()
    deadline = time.monotonic() + 5
    while len(lines(logdir)) < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert lines(logdir)[-1].endswith("waiter ...") and not entered.is_set()
    lock.release()
    t.join(5)
    rows = parsed(logdir)
    assert [r[4].split()[0] for r in rows] == ["acquired", "entering", "released", "entered", "exiting"]
    assert {r[2] for r in rows} == {"MainThread"}  # the creating thread, whoever operates


def test_file_numbering_and_counter_across_close(logdir, monkeypatch):
    (logdir / "lock_dbg_1.txt").write_text("old\n")
    (logdir / "lock_dbg_3.txt").write_text("old\n")
    monkeypatch.setattr(Dbg, "_cnt", 9998)
    lock = Dbg()
    lock.acquire()
    lock.release()
    assert Dbg._logFile is not None
    Dbg.close()
    assert Dbg._logFile is None
    Dbg.close()  # nothing open: nothing happens
    lock.acquire()
    lock.release()
    assert [line.split()[0] for line in lines(logdir, 2)] == ["9999", "10000"]
    assert lines(logdir, 2)[0].startswith("9999 ") and lines(logdir, 1) == ["old"]
    assert [line.split()[0] for line in lines(logdir, 4)] == ["10001", "10002"]
    assert Dbg._cnt == 10002


def test_concurrent_lines_stay_whole_with_unique_numbers(logdir, monkeypatch):
    monkeypatch.setattr(Dbg, "_cnt", 0)
    locks = [Dbg() for _ in range(4)]

    def work(lock):
        for _ in range(50):
            with lock:
                pass

    threads = [threading.Thread(target=work, args=(lk,)) for lk in locks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows = parsed(logdir)
    assert sorted(int(r[0]) for r in rows) == list(range(1, 601))
    assert len(list(logdir.iterdir())) == 1


class RefusingLog:
    """A log file whose writes fail from the `n`-th on with `error`, as a disk
    that fills (or a signal handler that raises during the write)."""

    def __init__(self, n, error=OSError(errno.ENOSPC, "No space left on device")):
        self.n, self.error = n, error

    def write(self, text):
        self.n -= 1
        if self.n <= 0:
            raise self.error

    def flush(self):
        pass

    def close(self):
        pass


def lock_ops(lock, op):
    if op == "acquire":
        lock.acquire()
    elif op == "release":
        lock.acquire()
        lock.release()
    else:
        with lock:
            pass


OPS = pytest.mark.parametrize("op, refused", [
    ("acquire", 1),   # the line after the take
    ("release", 2),   # the line before the release
    ("with", 1),      # "entering", before the wait
    ("with", 2),      # "entered", after the take
    ("with", 3),      # "exiting", before the release
])


@OPS
def test_a_refused_line_fails_no_lock_operation(logdir, monkeypatch, op, refused):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    lock = Dbg()
    monkeypatch.setattr(Dbg, "_logFile", RefusingLog(refused))
    for _ in range(2):
        lock_ops(lock, op)
        assert lock.locked() == (op == "acquire")
        if op == "acquire":
            lock.release()
    # one report for the run of refused lines, naming the lock
    assert [(r.exc_value.errno, r.object) for r in reports] == [(errno.ENOSPC, lock)]
    monkeypatch.setattr(Dbg, "_logFile", RefusingLog(2))  # a line written, then refused again
    lock.acquire()
    lock.release()
    assert len(reports) == 2 and not lock.locked()


@OPS
def test_an_error_raised_during_a_line_leaves_no_lock_held(logdir, monkeypatch, op, refused):
    lock = Dbg()
    monkeypatch.setattr(Dbg, "_logFile", RefusingLog(refused, KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        lock_ops(lock, op)
    assert not lock.locked()


# Driver calls with lock debugging on while the log cannot be written: a
# file-size limit reached in the middle of the log, or a working folder
# where no file can be made (/proc refuses root too).  The calls work, the
# refusal is reported once, no lock stays held, and the log goes on once it
# can be written.  In a child, whose limit and folder the test sets.
REFUSED_LOG = """
import json, os, resource, sys
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
from sim_standin import FrontEnd, SimDeviceType

B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
B.IoddBaseDriver.globalStat = T.Statistics([SimDeviceType])
T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.dbgLocks = True
how, folder = sys.argv[1], sys.argv[2]
limits = resource.getrlimit(resource.RLIMIT_FSIZE)
said = []
sys.unraisablehook = lambda r: said.append(r.exc_value.errno)
os.chdir(folder if how == "limit" else "/proc")
base = M.SimBaseDriver()
base.discover()
if how == "limit":
    size = os.path.getsize("lock_dbg_1.txt")
    resource.setrlimit(resource.RLIMIT_FSIZE, (size + 1000, limits[1]))
for _ in range(100):
    base.discover()
held = base._threadLock.locked()
resource.setrlimit(resource.RLIMIT_FSIZE, limits)
os.chdir(folder)
base.discover()
base.close()
B.DbgThreadingLock.close()
with open("lock_dbg_1.txt") as f:
    last = int(f.read().splitlines()[-1].split()[0])
print(json.dumps({"said": said, "held": held, "last": last, "count": B.DbgThreadingLock._cnt}))
"""


@pytest.mark.parametrize("how, errors", [
    ("limit", {errno.EFBIG}),
    ("folder", {errno.ENOENT, errno.EACCES, errno.EPERM, errno.EROFS}),
])
def test_driver_calls_go_on_when_the_log_cannot_be_written(tmp_path, how, errors):
    from in_child import TESTS
    r = subprocess.run([sys.executable, "-X", "faulthandler", "-c", REFUSED_LOG, how, str(tmp_path)],
                       capture_output=True, text=True, timeout=60, cwd=TESTS)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert len(out["said"]) == 1 and set(out["said"]) <= errors and not out["held"]
    assert out["last"] == out["count"]
