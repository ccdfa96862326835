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
import time

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(os.path.dirname(TESTS), "scripts"))
import cpus  # noqa: E402  (the scripts folder's)
from slots import take_slot  # noqa: E402

NETNS = os.path.join(os.path.dirname(TESTS), "scripts", "netns")
INTERPRETER = os.path.realpath(sys.executable)
# The checkout's slots for rows run ahead, shared by every shard of every
# run in it (.ci/run tests three interpreters at once).
SLOTS = os.path.join(os.path.dirname(TESTS), "build", ".ahead-slots")


@functools.cache
def own_networks():
    """Whether each child can have a network of its own (loopback only);
    where it can, the options that make one are named for every child
    (scripts/netns), as the test command does."""
    if not os.environ.get("VELKOR_NETNS_FLAGS"):
        found = subprocess.run([NETNS, "--flags"], capture_output=True, text=True)
        if found.returncode != 0:
            return False
        os.environ["VELKOR_NETNS_FLAGS"] = found.stdout.strip()
    return subprocess.run([NETNS, "true"], capture_output=True).returncode == 0


def checked(r):
    """The standard output of a finished child; fails when a signal ended it
    or it failed."""
    if r.returncode < 0:
        raise AssertionError(f"child ended by {signal.Signals(-r.returncode).name}:\n{r.stderr}")
    assert r.returncode == 0, r.stderr + (f"\n(standard output:)\n{r.stdout}" if r.stdout else "")
    return r.stdout


def command(args):
    return [sys.executable, "-X", "faulthandler", *args]


def _environment(more):
    # Always an environment of its own: with none, the child is started
    # with the process's own `environ`, which a test on another thread may
    # grow meanwhile (putenv moves it), and the start then fails with EFAULT.
    return dict(os.environ, **dict(more or {}))


def held_back(pid):
    """Seconds the most held-back thread of process `pid` has spent ready
    to run but waiting for a processor (the kernel's run delay), 0 where
    it keeps none."""
    most = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                most = max(most, int(f.read().split()[1]))
        except (OSError, ValueError, IndexError):
            pass
    return most / 1e9


def stolen():
    """Seconds per processor that the host of this virtual machine kept the
    processors from running (the kernel's steal time), 0 where it keeps
    none: a child waits then without being held back in here."""
    try:
        with open("/proc/stat") as f:
            ticks = int(f.readline().split()[8])
        return ticks / os.sysconf("SC_CLK_TCK") / (os.cpu_count() or 1)
    except (OSError, ValueError, IndexError):
        return 0.0


# How far a child's time limit stretches at most on a machine that keeps
# it from running: a stalled child is found by then all the same.
MOST_STRETCH = 4


class Limit:
    """A time limit for a child that counts only the time it could run: it
    starts once the child runs this interpreter (a network namespace of its
    own comes first, and a kernel still tearing down many namespaces starts
    one late, blocked where no wait for a processor shows), and grows by
    the time the child waited for a processor, in here or on the host of
    this virtual machine (a machine loaded far past its cores runs every
    child slowly, and a child that hangs waits for none), up to
    MOST_STRETCH times `timeout`; MOST_STRETCH times `timeout` is also how
    long it may take to start."""

    def __init__(self, proc, timeout):
        self.proc, self.timeout = proc, timeout
        self.popened = self.start = time.monotonic()
        self.begun = False
        self.limit = timeout

    def _begin(self):
        """Starts the clock once the child runs this interpreter (or can no
        longer be told)."""
        try:
            runs = os.path.realpath(f"/proc/{self.proc.pid}/exe") == INTERPRETER
        except OSError:
            runs = True
        if runs or self.proc.poll() is not None:
            self.begun = True
            self.start = time.monotonic()
            self.before = held_back(self.proc.pid) + stolen()

    def left(self):
        """Seconds left (0 once it is over), as the child was held back so
        far; while it has not begun, at most half a second, so that the
        caller asks again."""
        if not self.begun:
            self._begin()
            if not self.begun:
                return max(0.0, min(0.5, self.popened + MOST_STRETCH * self.timeout - time.monotonic()))
        if time.monotonic() - self.start >= self.limit:
            self.limit = min(self.timeout + held_back(self.proc.pid) + stolen() - self.before,
                             MOST_STRETCH * self.timeout)
        return max(0.0, self.start + self.limit - time.monotonic())

    def __str__(self):
        if not self.begun:
            return f"{time.monotonic() - self.popened:.1f} s, never begun (its network namespace never came)"
        return (f"{time.monotonic() - self.start:.1f} s (a limit of {self.timeout} s, stretched to "
                f"{self.limit:.1f} s; begun {self.start - self.popened:.1f} s after its start)")


class ChildTimedOut(subprocess.TimeoutExpired):
    """A child that overran its `Limit`, with the stacks its fault handler
    wrote when it was ended (`end_with_stacks`) in its message."""

    def __init__(self, proc, limit, output, stderr):
        super().__init__(proc.args, limit.timeout, output, stderr)
        self.limit = limit

    def __str__(self):
        return f"child overran its limit after {self.limit}: {self.cmd!r}\n{(self.stderr or '')[-6000:]}"


def end_with_stacks(proc):
    """Ends a child that hangs, SIGABRT first so that its fault handler
    (-X faulthandler) writes every thread's stack to its error output, then
    SIGKILL if it is still there a few seconds on; gives what it wrote."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGABRT)
    try:
        return proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()


def communicate(proc, timeout):
    """`proc.communicate()` within a `Limit`: past it, the child is ended
    (`end_with_stacks`) and ChildTimedOut raised, with what it wrote."""
    limit = Limit(proc, timeout)
    while True:
        try:
            return proc.communicate(timeout=max(0.05, limit.left()))
        except subprocess.TimeoutExpired:
            if limit.left() > 0:
                continue
            raise ChildTimedOut(proc, limit, *end_with_stacks(proc)) from None


def _popen(args, env):
    return subprocess.Popen(args, cwd=TESTS, env=_environment(env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _run_now(job, timeout):
    args, env = job
    with _popen(command(args), env) as proc:
        out, err = communicate(proc, timeout)
    return checked(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))


def run_child(code, timeout=60):
    """The child's standard output; fails when a signal ended it or it failed."""
    return _run_now((("-c", code), None), timeout)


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

def ahead_jobs(sleepers=0):
    """How many rows run side by side: they mostly wait on their peers, so
    twice the processors the run may use (scripts/cpus.py;
    VELKOR_AHEAD_JOBS sets it), or `sleepers` where a
    table's rows mostly sleep; one at a time where the children cannot have
    networks of their own (their fixed ports would meet)."""
    if not own_networks():
        return 1
    n = os.environ.get("VELKOR_AHEAD_JOBS")
    return max(1, int(n)) if n else max(sleepers, 2 * cpus.usable())


def slot_count():
    """How many rows run ahead at once in this checkout, whichever shard or
    run starts them: twice the processors the run may use
    (VELKOR_AHEAD_SLOTS sets it).  Each
    shard starts up to `ahead_jobs` of them; without a bound shared by all,
    a few shards in their tables at once started dozens of children, and
    the load they made failed the timing of every other test beside them."""
    wanted = os.environ.get("VELKOR_AHEAD_SLOTS", "")
    return int(wanted) if wanted.isdigit() and int(wanted) > 0 else 2 * cpus.usable()


class _Noted(BaseException):
    """Ends a test body run only to note the rows it asks for."""


def _job(made):
    """A row's child, as a key: the interpreter's arguments after its
    options, and what its environment has beside this process's (None:
    nothing).  `made` is a snippet, or those arguments and that
    environment."""
    if isinstance(made, str):
        return ("-c", made), None
    args, env = made
    return tuple(map(str, args)), None if env is None else tuple(sorted(env.items()))


class Rows:
    """Children run ahead, keyed by their job (`_job`): `submit` queues one,
    `result` waits for it (starting it first if it was not queued), `close`
    drops what is queued and ends what runs."""

    def __init__(self, jobs):
        self.jobs = jobs
        self.lock = threading.Condition()
        self.queued = collections.OrderedDict()   # job -> time-out
        self.done = {}
        self.running = {}    # job -> Popen
        self.workers = 0
        self.closed = False

    def submit(self, job, timeout, first=False):
        with self.lock:
            if job in self.done or job in self.running:
                return
            self.queued[job] = timeout
            if first:
                self.queued.move_to_end(job, last=False)
            if self.workers < self.jobs:
                self.workers += 1
                threading.Thread(target=self._work, name="row ahead", daemon=True).start()

    def _work(self):
        while True:
            with self.lock:
                if not self.queued or self.closed:
                    self.workers -= 1
                    return
                job, timeout = self.queued.popitem(last=False)
                self.running[job] = None
            try:
                got = self._run(job, timeout)
            except Exception as e:  # noqa: BLE001  (raised in the test that waits for the row)
                got = e
            with self.lock:
                del self.running[job]
                self.done[job] = got
                self.lock.notify_all()

    def _slot(self):
        """A checkout slot for one child, once one is free; None once the
        rows were closed."""
        while True:
            with self.lock:
                if self.closed:
                    return None
            slot = take_slot(SLOTS, slot_count())
            if slot is not None:
                return slot
            time.sleep(0.05)

    def _run(self, job, timeout):
        args, env = job
        prefix = [NETNS] if own_networks() else []
        slot = self._slot()
        try:
            with self.lock:
                if self.closed:
                    raise RuntimeError("the rows were closed")
                proc = self.running[job] = _popen([*prefix, *command(args)], env)
            try:
                out, err = communicate(proc, timeout)
            except subprocess.TimeoutExpired as e:
                return e
            return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
        finally:
            if slot is not None:
                slot.close()

    def result(self, job, timeout):
        """The row's standard output, as `run_child` gives it."""
        self.submit(job, timeout, first=True)
        with self.lock:
            self.lock.wait_for(lambda: job in self.done)
            got = self.done.pop(job)
        if isinstance(got, Exception):
            raise got
        return checked(got)

    def close(self):
        with self.lock:
            self.closed = True
            self.queued.clear()
            for proc in self.running.values():
                if proc is not None:
                    proc.kill()


_noting = threading.local()
_rows = None    # the current module's


def ahead(make, timeout, sleepers=0):
    """The function a table's tests call with a row's arguments: it gives
    the standard output of the child that `make(*args, **kwargs)` gives (a
    snippet, or the interpreter's arguments and what its environment has
    beside this process's) and fails as `run_child` does; the rows of a
    module's tests run ahead once they were started (`start_module`), up to
    `ahead_jobs(sleepers)` side by side.  Its `many(*rows)` gives the
    outputs of several rows (each a tuple of arguments), run side by
    side."""
    def outputs(made):
        jobs = [_job(m) for m in made]
        noted = getattr(_noting, "rows", None)
        if noted is not None:
            noted.extend((job, timeout) for job in jobs)
            raise _Noted()
        if _rows is None:
            return [_run_now(job, timeout) for job in jobs]
        for job in reversed(jobs):
            _rows.submit(job, timeout, first=True)
        return [_rows.result(job, timeout) for job in jobs]

    def row(*args, **kwargs):
        return outputs([make(*args, **kwargs)])[0]
    row.many = lambda *rows: outputs([make(*args) for args in rows])
    row.sleepers = sleepers
    row.runs_ahead = True
    return row


def _noted_rows(item, tables):
    """The rows (job, time-out) that `item`'s body asks for first, none
    when the body names none of the `tables` (it is not run then) or needs
    more than its parameters."""
    params = getattr(getattr(item, "callspec", None), "params", {})
    names = list(inspect.signature(item.obj).parameters)
    if not tables & set(item.function.__code__.co_names) or any(n not in params for n in names):
        return []
    _noting.rows = []
    try:
        item.obj(**{n: params[n] for n in names})
    except _Noted:
        pass
    except Exception:  # noqa: BLE001  (the test itself will show it)
        return []
    finally:
        noted, _noting.rows = _noting.rows, None
    return noted


def start_module(module, items):
    """Starts the rows that the module's tests among `items` ask for, ahead;
    gives the call that ends them, or None where the module has no table
    that runs ahead."""
    global _rows
    tables = {name: f for name, f in vars(module).items() if getattr(f, "runs_ahead", False)}
    if not tables:
        return None
    _rows = Rows(ahead_jobs(max(getattr(t, "sleepers", 0) for t in tables.values())))
    for item in items:
        if getattr(item, "module", None) is module:
            for row in _noted_rows(item, set(tables)):
                _rows.submit(*row)

    def end():
        global _rows
        rows, _rows = _rows, None
        rows.close()
    return end
