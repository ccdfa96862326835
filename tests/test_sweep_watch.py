"""The sweep's watch over its children (tests/sweep_support.py): a call
that waits on itself, or works without end, is reported with the calling
thread's stack, however many threads the child has; a call that works past
the per-call bound is not a hang."""
import textwrap

import pytest

import sweep_support

# The child: one call, after which it says DONE.  The call waits on a lock
# it holds itself beside many idle threads, works without end, or works for
# three bounds.
CHILD = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, %(here)r)
    import sweep_support

    def waits_on_its_own_lock():
        idle = threading.Event()
        for _ in range(120):
            threading.Thread(target=idle.wait, daemon=True).start()
        lock = threading.Lock()
        lock.acquire()
        lock.acquire()

    def works_without_end():
        while True:
            sum(range(1000))

    def computes():
        end = time.monotonic() + 3 * %(bound)r
        while time.monotonic() < end:
            sum(range(1000))

    CALLS = {"waits": waits_on_its_own_lock, "spins": works_without_end, "computes": computes}
    group, start, progress = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sweep_support.watched()
    with open(progress, "a") as out:
        out.write("N 1\\n")
        if start == 0:
            out.write("B 0 %%s()\\n" %% group)
            out.flush()
            CALLS[group]()
        out.write("DONE\\n")
""")

BOUND = 2


@pytest.fixture
def watch(tmp_path, monkeypatch):
    child = tmp_path / "child.py"
    child.write_text(CHILD % {"here": sweep_support.HERE, "bound": BOUND})
    monkeypatch.setattr(sweep_support, "SUPPORT", str(child))
    monkeypatch.setattr(sweep_support, "PER_CALL", BOUND)
    # Above what "computes" can use in its three bounds.
    monkeypatch.setattr(sweep_support, "PER_CALL_WORK", 4 * BOUND)
    return tmp_path


@pytest.mark.parametrize("group, death, frame, threads", [
    ("waits", "no answer within %s s" % BOUND, "in waits_on_its_own_lock", "threads: 121; calling thread: S"),
    ("spins", "working without an answer for %s s of CPU time" % (4 * BOUND), "in works_without_end",
     "threads: 1; calling thread: R"),
])
def test_a_hung_call_is_reported_with_the_calling_threads_stack(watch, group, death, frame, threads):
    failures = sweep_support.sweep(group, watch)
    assert len(failures) == 1, failures
    report = failures[0]
    assert report.startswith("%s(): %s" % (group, death)), report
    # The calling thread's own frame, also where the dump of every thread
    # stops after a hundred idle ones.
    assert frame in report, report
    assert threads in report, report


def test_a_call_computing_past_the_bound_is_no_hang(watch):
    assert sweep_support.sweep("computes", watch) == []
