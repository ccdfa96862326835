import re
import threading
import time

import pytest

import velkor.base.Toolkin as T
from out_of_range import SPANS, ids

JOIN = 5.0


@pytest.fixture(autouse=True)
def no_timer_outlives_its_test():
    yield
    left = [t for t in threading.enumerate() if isinstance(t, T.RepeatTimer)]
    for t in left:
        t.cancel()
        t.join(JOIN)
    assert not left, "timer threads left running: %r" % left


@pytest.fixture
def thread_errors(monkeypatch):
    """Uncaught exceptions of threads, instead of the host's report."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args))
    return seen


class Calls:
    """A timer function that records its calls and can act on each."""

    def __init__(self, action=None):
        self.times = []
        self.args = []
        self.action = action
        self.first = threading.Event()

    def __call__(self, *args, **kwargs):
        self.times.append(time.monotonic())
        self.args.append((args, kwargs))
        self.first.set()
        if self.action:
            self.action(len(self.times))


class Warnings:
    """Stands in for Logger: keeps the rendered overrun warnings."""

    def __init__(self):
        self.lines = []

    def debugPeriodic(self, msg, *args):
        self.lines.append(msg % args)


def test_class_shape():
    assert T.RepeatTimer.__bases__ == (threading.Timer,)
    assert T.RepeatTimer.__doc__ == "Repeat timer class."
    assert T.RepeatTimer.run.__doc__.endswith("Run method calling callback repeatedly")
    with pytest.raises(TypeError):
        T.RepeatTimer("name", 1)


def test_construction_sets_the_fields():
    calls = Calls()
    t = T.RepeatTimer("EventTimer (Sim 1)", 0.5, calls, None, 1, "two", key=3)
    assert t.name == "EventTimer (Sim 1)"
    assert (t.interval, t.function, t.args, t.kwargs) == (0.5, calls, (1, "two"), {"key": 3})
    assert t.cancelled is False and t._logger is None
    assert not t.finished.is_set() and not t.is_alive()
    assert t.daemon is False  # taken from the creating thread


@pytest.mark.parametrize("name", ["", None])
def test_empty_name_keeps_the_default_thread_name(name):
    t = T.RepeatTimer(name, 1, Calls())
    assert re.fullmatch(r"Thread-\d+.*", t.name)


def test_first_call_one_period_after_start_with_the_arguments():
    interval = 0.2
    calls = Calls()
    t = T.RepeatTimer("t", interval, calls, None, 7, k="v")
    started = time.monotonic()
    t.start()
    assert calls.first.wait(JOIN)
    t.cancel()
    t.join(JOIN)
    assert not t.is_alive()
    assert calls.times[0] - started >= interval - 0.01
    assert all(a == ((7,), {"k": "v"}) for a in calls.args)


def test_cancel_before_start_ends_at_once():
    calls = Calls()
    t = T.RepeatTimer("t", 0.05, calls)
    t.cancel()
    t.cancel()  # more than once is fine
    assert t.cancelled is True and t.finished.is_set()
    t.start()
    t.join(JOIN)
    assert not t.is_alive()
    assert calls.times == []


def test_cancel_during_the_wait_ends_without_a_call():
    calls = Calls()
    t = T.RepeatTimer("t", 60, calls)
    t.start()
    t.cancel()
    t.join(JOIN)
    assert not t.is_alive()
    assert calls.times == []


def test_cancel_from_inside_the_function_ends_after_that_call():
    box = {}
    calls = Calls(lambda n: box["t"].cancel())
    t = box["t"] = T.RepeatTimer("t", 0.01, calls)
    t.start()
    t.join(JOIN)
    assert not t.is_alive()
    assert len(calls.times) == 1


def run_until(calls, name, interval, logger=None, pause=0.0):
    """Runs a timer whose calls each take `pause` seconds until it made
    `calls` calls, then cancels it and waits for its thread."""
    done = threading.Event()

    def work(n):
        time.sleep(pause)
        if n == calls:
            done.set()

    record = Calls(work)
    t = T.RepeatTimer(name, interval, record, logger)
    t.start()
    assert done.wait(JOIN)
    t.cancel()
    t.join(JOIN)
    assert not t.is_alive()
    return t, record


def test_runs_repeatedly_until_cancelled():
    t, record = run_until(3, "t", 0.01)
    count = len(record.times)
    assert count >= 3
    time.sleep(0.05)
    assert len(record.times) == count


def test_overrun_warning_goes_to_debug_periodic():
    warnings = Warnings()
    run_until(2, "StreamTimer (x)", 0.01, warnings, pause=0.03)
    assert len(warnings.lines) >= 1
    for line in warnings.lines:
        m = re.fullmatch(r"WARNING: StreamTimer \(x\) callback took longer than timer period: "
                         r"per 0\.01s, dt (\d+\.\d{4})s", line)
        assert m and float(m.group(1)) >= 0.03, line


def test_zero_interval_warns_after_every_call_and_shows_the_default_name():
    warnings = Warnings()
    t, record = run_until(3, None, 0, warnings, pause=0.002)
    assert len(warnings.lines) == len(record.times)
    assert all(l.startswith("WARNING: %s callback" % t.name) and "per 0s" in l
               for l in warnings.lines)


@pytest.mark.parametrize("logger", [None, T.Logger(11)], ids=["no-logger", "locked-debug"])
def test_overrun_prints_nothing_without_a_logger_or_debug_unlock(capsys, logger):
    run_until(2, "quiet", 0.001, logger, pause=0.02)
    assert capsys.readouterr().out == ""


def test_an_exception_ends_the_timer(thread_errors):
    def fail(n):
        raise ValueError("job failed")

    calls = Calls(fail)
    t = T.RepeatTimer("t", 0.01, calls)
    t.start()
    t.join(JOIN)
    assert not t.is_alive()
    assert len(calls.times) == 1
    assert t.cancelled is False and not t.finished.is_set()
    assert len(thread_errors) == 1
    assert thread_errors[0].exc_type is ValueError and thread_errors[0].thread is t


@pytest.mark.parametrize("interval", [v for v, _ in SPANS] + [-1e300], ids=ids(SPANS) + ["-1e300"])
def test_intervals_no_clock_counts_run_or_fail_as_the_hosts_timer(thread_errors, interval):
    """The host's timer waits on its event: NaN and what lies before now
    do not wait, what is too far fails the thread with the event's error."""
    def outcome(make):
        calls = Calls()
        timer = make(calls)
        timer.start()
        called = calls.first.wait(1.0)
        timer.cancel()
        timer.join(JOIN)
        errors = [e.exc_type for e in thread_errors]
        thread_errors.clear()
        return called, errors
    host = outcome(lambda f: threading.Timer(interval, f))
    assert outcome(lambda f: T.RepeatTimer("t", interval, f)) == host


def test_a_python_subclass_extends_cancel():
    class Counting(T.RepeatTimer):
        cancels = 0

        def cancel(self):
            type(self).cancels += 1
            super().cancel()

    t = Counting("sub", 60, Calls())
    t.start()
    t.cancel()
    t.join(JOIN)
    assert Counting.cancels == 1 and t.cancelled and not t.is_alive()


class Seconds(float):
    """A period of a number type of its own (as numpy's float64 is)."""


def replace_finished(t):
    t.finished = threading.Event()


@pytest.mark.parametrize("prepare, end", [
    (None, T.RepeatTimer.cancel),
    (None, lambda t: t.finished.set()),
    (replace_finished, T.RepeatTimer.cancel),
    (replace_finished, lambda t: t.finished.set()),
], ids=["cancel", "set-finished", "replaced-cancel", "replaced-set"])
@pytest.mark.parametrize("interval", [60, 60.0, Seconds(60), None], ids=["int", "float", "float-subclass", "none"])
def test_a_long_wait_ends_at_once_however_it_is_ended(interval, prepare, end):
    calls = Calls()
    t = T.RepeatTimer("t", interval, calls)
    if prepare:
        prepare(t)
    t.start()
    time.sleep(0.02)  # into the wait
    end(t)
    t.join(JOIN)
    assert not t.is_alive()
    assert calls.times == []


def test_finished_is_an_event_that_can_be_cleared_again():
    calls = Calls()
    t = T.RepeatTimer("t", 0.01, calls)
    assert isinstance(t.finished, threading.Event)
    t.finished.set()
    assert t.finished.wait(0) is True
    t.finished.clear()
    t.start()
    assert calls.first.wait(JOIN)
    t.cancel()
    t.join(JOIN)
    assert not t.is_alive() and t.finished.is_set()
