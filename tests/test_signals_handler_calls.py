"""A signal handler that calls the driver while the main thread's read
waits on a peer that holds its answer back: another master's read, a read
of the same master, the base driver's close beside a recorded stream.  The
handler's call runs or is refused at once with the driver's own-thread
error; no call waits for a lock its own thread holds; the read the handler
returned to waits on and gets its own value; a close that was refused is
done by the next.  The same while the main thread's read waits in the line
of a lock that another thread holds."""
import pytest

from signal_table import HELD, case, rows

# The families whose masters take their lock for every exchange, the
# simulator's held by a thread of the program.
IN_LINE = ["Sim", "TMG-IP", "Balluff", "Turck-IP", "IQ2-IP", "ifm-IP", "aerwin-IP"]


@pytest.mark.parametrize("family,call", rows(HELD, ["other", "same", "close"], "calls"))
def test_a_handler_calls_the_driver_while_a_read_waits(family, call):
    case("calls", family, call, "held")


@pytest.mark.parametrize("family,call", rows(HELD, ["other", "same"], "calls"))
def test_a_handler_calls_the_driver_with_debug_locks(family, call):
    """The debug locks refuse their own thread as the plain ones do (and
    log)."""
    case("calls", family, call, "held", "debug-locks")


@pytest.mark.parametrize("family,call", rows(IN_LINE, ["same", "events", "disconnect", "close"]))
def test_a_handler_calls_the_driver_while_its_thread_waits_in_a_locks_line(family, call):
    """The main thread's read waits for the master's lock, which a worker
    holds; the handler's call runs or is refused at once, never waits
    behind its own thread."""
    case("in-line", family, call)
