"""Runs a snippet in a child interpreter, so that a crash fails one test
instead of ending the whole run.

A table whose rows each run a child and wait for it can run them ahead,
side by side (`ahead`): its tests call a function made by `ahead`, and
before the module's first test the rows of all its selected tests are
started in children, a few at a time, each in a network of its own; each
test then waits for its own row's child and fails on its output alone."""
import collections
import functools
import inspect
import os
import signal
import subprocess
import sys
import threading

TESTS = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(os.path.dirname(TESTS), "scripts", "netns")


@functools.cache
def own_networks():
    """Whether each child can have a network of its own (loopback only)."""
    return subprocess.run([NETNS, "true"], capture_output=True).returncode == 0


def checked(r):
    """The standard output of a finished child; fails when a signal ended it
    or it failed."""
    if r.returncode < 0:
        raise AssertionError(f"child ended by {signal.Signals(-r.returncode).name}:\n{r.stderr}")
    assert r.returncode == 0, r.stderr
    return r.stdout


def command(code):
    return [sys.executable, "-X", "faulthandler", "-c", code]


def run_child(code, timeout=60):
    """The child's standard output; fails when a signal ended it or it failed."""
    return checked(subprocess.run(command(code), capture_output=True, text=True, timeout=timeout, cwd=TESTS))


def outcome_code(setup, call):
    """A snippet that runs `setup`, then prints what `call` gives: its
    exception's class name, or "=" and the repr of its result."""
    return f"""{setup}
try:
    result = {call}
except Exception as e:
    print(type(e).__name__)
else:
    print("=" + repr(result))
"""


# ---- rows run ahead

def ahead_jobs():
    """How many rows run side by side: they mostly wait on their peers, so
    twice the cores (VELKOR_AHEAD_JOBS sets it); one at a time where the
    children cannot have networks of their own (their fixed ports would
    meet)."""
    if not own_networks():
        return 1
    n = os.environ.get("VELKOR_AHEAD_JOBS")
    return max(1, int(n)) if n else 2 * len(os.sched_getaffinity(0))


class _Noted(BaseException):
    """Ends a test body run only to note the row it asks for."""


class Rows:
    """Children run ahead, keyed by their snippet: `submit` queues one,
    `result` waits for it (starting it first if it was not queued), `close`
    drops what is queued and ends what runs."""

    def __init__(self, jobs):
        self.jobs = jobs
        self.lock = threading.Condition()
        self.queued = collections.OrderedDict()   # code -> time-out
        self.done = {}
        self.running = {}    # code -> Popen
        self.workers = 0
        self.closed = False

    def submit(self, code, timeout, first=False):
        with self.lock:
            if code in self.queued:
                if first:
                    self.queued.move_to_end(code, last=False)
                return
            if code in self.done or code in self.running:
                return
            self.queued[code] = timeout
            if first:
                self.queued.move_to_end(code, last=False)
            if self.workers < self.jobs:
                self.workers += 1
                threading.Thread(target=self._work, name="row ahead", daemon=True).start()

    def _work(self):
        while True:
            with self.lock:
                if not self.queued or self.closed:
                    self.workers -= 1
                    return
                code, timeout = self.queued.popitem(last=False)
                prefix = [NETNS] if own_networks() else []
                proc = subprocess.Popen([*prefix, *command(code)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, cwd=TESTS)
                self.running[code] = proc
            try:
                out, err = proc.communicate(timeout=timeout)
                got = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
            except subprocess.TimeoutExpired as e:
                proc.kill()
                e.output, e.stderr = proc.communicate()
                got = e
            with self.lock:
                del self.running[code]
                self.done[code] = got
                self.lock.notify_all()

    def result(self, code, timeout):
        """The row's standard output, as `run_child` gives it."""
        self.submit(code, timeout, first=True)
        with self.lock:
            self.lock.wait_for(lambda: code in self.done)
            got = self.done.pop(code)
        if isinstance(got, subprocess.TimeoutExpired):
            raise got
        return checked(got)

    def close(self):
        with self.lock:
            self.closed = True
            self.queued.clear()
            for proc in self.running.values():
                proc.kill()


_noting = threading.local()
_rows = None    # the current module's


def ahead(snippet, timeout):
    """The function a table's tests call with a row's arguments: it gives
    the standard output of the child that runs `snippet(*args)` (fails as
    `run_child` does), run ahead once the module's rows were started
    (`start_module`)."""
    def row(*args):
        code = snippet(*args)
        noted = getattr(_noting, "rows", None)
        if noted is not None:
            noted.append((code, timeout))
            raise _Noted()
        if _rows is None:
            return run_child(code, timeout)
        return _rows.result(code, timeout)
    row.runs_ahead = True
    return row


def _noted_row(item):
    """The row (snippet, time-out) that `item`'s body asks for first, or
    None when the body needs more than its parameters or asks for none."""
    params = getattr(getattr(item, "callspec", None), "params", {})
    names = list(inspect.signature(item.obj).parameters)
    if any(n not in params for n in names):
        return None
    _noting.rows = []
    try:
        item.obj(**{n: params[n] for n in names})
    except _Noted:
        pass
    except Exception:  # noqa: BLE001  (the test itself will show it)
        return None
    finally:
        noted, _noting.rows = _noting.rows, None
    return noted[0] if noted else None


def start_module(module, items):
    """Starts the rows that the module's tests among `items` ask for, ahead;
    gives the call that ends them, or None where the module has no table
    that runs ahead."""
    global _rows
    if not any(getattr(f, "runs_ahead", False) for f in vars(module).values()):
        return None
    _rows = Rows(ahead_jobs())
    for item in items:
        if getattr(item, "module", None) is module:
            row = _noted_row(item)
            if row is not None:
                _rows.submit(*row)

    def end():
        global _rows
        rows, _rows = _rows, None
        rows.close()
    return end
