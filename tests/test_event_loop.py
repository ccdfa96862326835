import asyncio
import gc
import threading
import warnings

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from fakes import Frontend, threads_refused
from in_child import run_child
from waiters import ended_by_close

D = B.IoddBaseDriver


@pytest.fixture
def loop_state():
    """Starts from no loop and stops whatever loop a test leaves behind."""
    assert D._loop is None
    D._loop_uses = 0
    yield
    if D._loop is not None:
        D._loop_uses = 1
        D.unregisterLoop()
    D._loop_uses = 0
    assert D._loop is None


def wait_running(loop, timeout=5.0):
    ready = threading.Event()
    loop.call_soon_threadsafe(ready.set)
    assert ready.wait(timeout)


class Device:
    """A driver whose operations are coroutine methods, as the Bluetooth LE family writes them."""

    def __init__(self):
        self.threads = []

    async def _read(self, index, subindex=0, *, fail=None):
        """Read a parameter."""
        self.threads.append(threading.current_thread().name)
        await asyncio.sleep(0)
        if fail is not None:
            raise fail
        return (index, subindex)

    read = B.hybrid_method(_read)

    async def readTwice(self):
        first = self.read(1)  # on the loop: the coroutine itself
        assert asyncio.iscoroutine(first)
        return [await first, await self.read(2, subindex=3)]


def test_use_counting_start_and_stop(loop_state, monkeypatch):
    fe = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    D.registerLoop()
    loop, thread = D._loop, D._thread
    assert isinstance(loop, asyncio.AbstractEventLoop) and D._loop_uses == 1
    assert thread.name == "loop" and thread.daemon
    D.registerLoop()
    assert (D._loop, D._thread, D._loop_uses) == (loop, thread, 2)
    wait_running(loop)
    D.unregisterLoop()
    assert D._loop is loop and loop.is_running() and D._loop_uses == 1
    D.unregisterLoop()
    assert D._loop is None and D._loop_uses == 0 and loop.is_closed()
    assert D._thread is thread and not thread.is_alive()
    assert fe._logger.lines == ["Starting async event loop", "Stopping async event loop"]
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    D.unregisterLoop()  # no loop: nothing, not even the count
    assert D._loop_uses == 0
    D.registerLoop()
    assert D._thread is not thread and D._thread.name == "loop" and D._loop is not loop
    D.unregisterLoop()


def test_a_loop_thread_that_cannot_start_leaves_no_loop(loop_state, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend())
    with threads_refused(), pytest.raises(RuntimeError, match="can't start new thread"):
        D.registerLoop()
    assert (D._loop, D._thread, D._loop_uses) == (None, None, 0)
    D.registerLoop()  # the next user starts a running loop
    wait_running(D._loop)
    assert Device().read(4) == (4, 0)
    D.unregisterLoop()


def test_stop_before_the_loop_runs_keeps_the_loop(loop_state, monkeypatch):
    go = threading.Event()
    real = D._run_event_loop

    def held_back():
        go.wait(5)
        real()

    monkeypatch.setattr(D, "_run_event_loop", staticmethod(held_back))
    D.registerLoop()
    loop, thread = D._loop, D._thread
    D.unregisterLoop()
    assert D._loop is loop and D._loop_uses == 0
    D.unregisterLoop()
    assert D._loop_uses == -1  # lowered whenever a loop exists
    D._loop_uses = 0
    D.registerLoop()
    assert D._thread is thread  # reused, no second thread
    go.set()
    wait_running(loop)
    D.unregisterLoop()
    assert D._loop is None and not thread.is_alive()


def test_hybrid_method_from_plain_thread_and_from_the_loop(loop_state):
    D.registerLoop()
    dev = Device()
    assert dev.read(5) == (5, 0)
    assert dev.read(index=6, subindex=1) == (6, 1)
    assert dev.threads == ["loop", "loop"]
    fut = asyncio.run_coroutine_threadsafe(dev.readTwice(), D._loop)
    assert fut.result(5) == [(1, 0), (2, 3)]
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append(dev.read(i))) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert sorted(results) == [(i, 0) for i in range(8)]


def test_hybrid_method_from_a_thread_running_its_own_loop(loop_state):
    D.registerLoop()
    dev = Device()

    async def own():
        return dev.read(7)  # waits like a plain thread

    assert asyncio.run(own()) == (7, 0)
    assert dev.threads == ["loop"]


def test_error_in_coroutine_reaches_the_caller_unchanged(loop_state):
    D.registerLoop()
    err = T.DriverException("device gone")
    with pytest.raises(T.DriverException) as e:
        Device().read(1, fail=err)
    assert e.value is err
    with pytest.raises(TypeError):
        Device().read()  # func itself refuses: no coroutine at all


def test_hybrid_call_without_a_loop_fails_and_never_runs_the_coroutine(loop_state):
    dev = Device()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "never awaited" warning either
        with pytest.raises(T.DriverException, match="loop"):
            dev.read(1)
    assert dev.threads == []


def test_wrapper_carries_the_methods_identity():
    m = Device.read
    assert m.func is Device._read and m.__wrapped__ is Device._read
    assert (m.__name__, m.__qualname__, m.__doc__) == ("_read", "Device._read", "Read a parameter.")
    assert Device.__dict__["read"] is m and Device().read.__func__ is m


class Stuck:
    """Coroutine methods that wait for an answer that never comes."""

    def __init__(self):
        self.cleanedUp = threading.Event()

    async def _forever(self):
        try:
            await asyncio.Event().wait()
        finally:
            self.cleanedUp.set()

    async def _deaf(self):
        """Keeps waiting through the cancellation."""
        while True:
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                self.cleanedUp.set()

    forever = B.hybrid_method(_forever)
    deaf = B.hybrid_method(_deaf)


@pytest.mark.parametrize("method", ["forever", "deaf"])
def test_last_unregistration_ends_every_waiting_call(loop_state, method):
    """Stopping cancels the unfinished coroutines (their clean-up runs) and
    every plain caller still waiting fails with the stopped loop, also
    when its coroutine ignores the cancellation."""
    D.registerLoop()
    wait_running(D._loop)
    stuck = Stuck()
    errors = ended_by_close(getattr(stuck, method), D.unregisterLoop, callers=3)
    assert D._loop is None and stuck.cleanedUp.is_set()
    assert [str(e) for e in errors] == ["Async event loop stopped while waiting for _%s." % method] * 3
    assert all(isinstance(e, T.DriverException) for e in errors)
    gc.collect()  # the deaf coroutine's task goes, still pending, while the test's log is kept


@pytest.mark.parametrize("user", ["D.registerLoop()", "P.AerwinBleBaseDriver(None, {})"])
def test_a_user_refused_for_lack_of_descriptors_holds_no_use_of_the_loop(user):
    """The descriptor table full when the loop's selector would be made: the
    refused user raises and holds no use, so once descriptors are free again
    the last real user's close stops the loop and its thread."""
    out = run_child(f"""
import faulthandler, os, resource, threading
faulthandler.dump_traceback_later(50, exit=True)
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from fakes import Frontend
D = B.IoddBaseDriver
T.CommonDriverManager.iodd = Frontend()
D.globalStat = T.Statistics(P.driverlist)
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
try:
    {user}
except OSError as e:
    print("refused", type(e).__name__)
for fd in held:
    os.close(fd)
print("after refusal", D._loop, D._loop_uses)
drv = P.AerwinBleBaseDriver(None, {{}})
assert D._loop.is_running() or D._thread.is_alive()
drv.close()
print("after close", D._loop, D._loop_uses, [t.name for t in threading.enumerate() if t.name == "loop"])
""")
    assert out.splitlines() == ["refused OSError", "after refusal None 0", "after close None 0 []"]
