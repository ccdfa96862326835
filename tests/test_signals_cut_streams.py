"""Ctrl-C while a stream's start or stop, a disconnect or a close waits on a
peer that holds its answers back: the call raises KeyboardInterrupt at
once, after the clean-up: the stream no longer active nor counted, its
timer cleared, its recording closed and whole, no thread left; a close
that was cut is finished by the next one."""
import pytest

from signal_table import HELD, case, rows


@pytest.mark.parametrize("family,op", rows(HELD, ["start", "stop", "disconnect", "close"], "cut"))
def test_ctrl_c_in_a_stream_call_cleans_up(family, op):
    case("cut", family, "ctrl-c", op)
