"""A signal handler that calls the driver never deadlocks with another
thread: while the main thread's read holds the lock of the link two masters
share, a worker waits for that lock holding the other master's, and the
handler calls the other master.  Each family whose masters share a lock,
every worker operation and handler call, in one child per family
(tests/handler_lock_cases.py)."""
import pytest

from in_child import run_child

# The families whose masters on one base driver share a lock.
FAMILIES = ["TMG-IP", "Balluff", "aerwin-IP", "ifm-IP", "REST-IP"]


@pytest.mark.parametrize("family", FAMILIES)
def test_a_handler_call_never_waits_for_a_thread_that_waits_for_its_own(family):
    out = run_child("import handler_lock_cases\nhandler_lock_cases.main(%r)" % family, timeout=150)
    assert out.strip().endswith("ok"), out
