"""A handler that raises SystemExit or an error of its own while a read or
a stream's stop waits on a peer that holds its answers back: the call
raises that very exception at once (never an error of the driver's own),
after the clean-up, and leaves its link as a time-out does."""
import pytest

from signal_table import HELD, case, rows


@pytest.mark.parametrize("how", ["system-exit", "error"])
@pytest.mark.parametrize("family", HELD)
def test_a_raising_handler_ends_a_read_with_its_own_error(family, how):
    case("cut", family, how, "read")


@pytest.mark.parametrize("family,op", rows(HELD, ["stop"], "cut"))
def test_a_handler_error_in_a_stream_stop_cleans_up(family, op):
    case("cut", family, "error", op)


@pytest.mark.parametrize("family", ["TMG-IP", "IQ2-USB"])
def test_ctrl_c_in_a_child_forked_from_a_worker_thread(family):
    case("forked", family, "ctrl-c", "read")
