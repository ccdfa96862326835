"""Python handlers that return, during each driver call of every family:
a no-op handler of SIGALRM every millisecond (an interval timer, as a
statistical profiler sets one), and a handler every 5 ms that calls the
driver itself.  No call fails, none is cut, every value is right; the
handler's own call runs or is refused at once with the driver's own-thread
error; the close leaves nothing running."""
import pytest

from signal_table import FAMILIES, case, rows


@pytest.mark.parametrize("family,op", rows(FAMILIES, ["read", "write", "stream", "connect", "upload"]))
def test_a_returning_handler_at_a_kilohertz_fails_no_call(family, op):
    case("returning", family, "interval-timer", op)


@pytest.mark.parametrize("call", ["other", "same"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_handler_every_5_ms_calls_the_driver_beside_reads(family, call):
    case("calls", family, call, "storm")
