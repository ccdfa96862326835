"""Start and stop cycles of a timed stream on a master whose reads share the
link's lock with the stop: the stop waits for the timer thread without that
lock (holding it, it would leave a tick waiting for it and wait out its bound
for that tick, which then ran after it), no tick runs after the stop (no
tick error), and the recording holds every row; and the stop of a timed
stream whose tick is held."""
import contextlib
import threading
import time


class WatchedLock:
    """The master's lock, which tells whether the calling thread holds it."""

    def __init__(self, lock):
        self._lock = lock
        self._holder = None

    def acquire(self, blocking=True, timeout=-1):
        got = self._lock.acquire(blocking, timeout)
        if got:
            self._holder = threading.current_thread()
        return got

    def release(self):
        self._holder = None
        self._lock.release()

    def held_here(self):
        return self._holder is threading.current_thread()

    def locked(self):
        return self._lock.locked()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def watch_waits(timer, lock, waits):
    """Each look at the timer thread (is_alive, join) from another thread
    adds to `waits` whether the looking thread held `lock` then."""
    for name in ("is_alive", "join"):
        def look(*args, own=getattr(timer, name)):
            if threading.current_thread() is not timer:
                waits.append(lock.held_here())
            return own(*args)
        setattr(timer, name, look)


def timed_stream_cycles(master, port, tmp_path, cycles=4):
    lock = master._threadLock
    watched = master._threadLock = WatchedLock(lock)
    try:
        for i in range(cycles):
            path = tmp_path / ("cycle%d.csv" % i)
            master.streamProcessDataStart(port, str(path), 10, True)
            time.sleep(0.25)
            timer, waits = master._pdTimer, []
            watch_waits(timer, watched, waits)
            table = master.streamProcessDataStop()
            del timer.is_alive, timer.join
            assert waits and not any(waits), "stop %d waited for the timer thread holding the lock" % i
            timer.join(5)  # a tick left behind would run into the closed file now
            assert not timer.is_alive()
            assert master.streamProcessDataGetNumErrors() == 0
            rows = len(table)
            assert rows >= 1
            assert len(path.read_text().splitlines()) == 1 + rows  # header and every row
    finally:
        master._threadLock = lock


# Far above the stop's bound (ten waits of 0.1 s for the timer thread, then
# at most 0.1 s for a tick's step in progress) on a loaded machine, and far
# below the ten seconds and more of a stop that waits for the tick.
STOP_RETURNS = 5.0
BUSY = 8.0  # how long a busy tick keeps its thread


def stop_beside_a_held_tick(master, port, tmp_path, block, hold_read=None, record=True):
    """A timed stream whose tick is held when the stop comes, in its callback
    (or, with `hold_read`, in its read): waiting for a lock that the stopping
    thread holds ("lock", a front-end's GUI or data lock) or busy for seconds
    ("busy").  The stop returns within its bound; once the held tick has
    ended, nothing was recorded, written or called back after the stop (the
    sample it was taking is dropped) and no error was counted.  `hold_read`
    is given the hold and makes the master's timed read call it first.
    `record` false: no recording file (its closing would stop a late
    sample's row by an error of its own)."""
    gui = threading.Lock()
    release, held, stopping = threading.Event(), threading.Event(), threading.Event()
    calls, samples, seen = [], [], {}
    path = tmp_path / "held.csv" if record else None

    def hold():
        samples.append(None)
        if len(samples) != 3:
            return
        held.set()
        if block == "busy":
            release.wait(BUSY)
        else:
            with gui:
                pass

    def callback(series):
        calls.append(series["index"])
        if hold_read is None:
            hold()

    if hold_read is not None:
        hold_read(hold)

    def scenario():
        try:
            with gui if block == "lock" else contextlib.nullcontext():
                master.streamProcessDataStart(port, path and str(path), 10, True, callback=callback)
                seen["timer"] = master._pdTimer
                if not held.wait(STOP_RETURNS):
                    raise AssertionError("no tick was held")
                stopping.set()
                table = master.streamProcessDataStop()
                seen.update(table=table, rows=len(table), calls=len(calls),
                            errors=master.streamProcessDataGetNumErrors())
        except BaseException as e:  # reported by the test's thread
            seen["error"] = e
            stopping.set()

    stopper = threading.Thread(target=scenario, name="stopper")
    stopper.start()
    try:
        assert stopping.wait(STOP_RETURNS + BUSY)
        stopper.join(STOP_RETURNS)
        assert not stopper.is_alive(), "the stop waited for the held tick"
        if "error" in seen:
            raise seen["error"]
    finally:
        release.set()
        stopper.join(4 * STOP_RETURNS)
        if "timer" in seen:
            seen["timer"].join(STOP_RETURNS)
    assert not seen["timer"].is_alive()
    table, rows = seen["table"], seen["rows"]
    assert rows >= 2 and seen["errors"] == 0
    assert len(table) == rows and len(calls) == seen["calls"]
    assert master.streamProcessDataGetNumErrors() == 0 and master._pdTimer is None
    if record:
        assert len(path.read_text().splitlines()) == 1 + rows  # header and every row
