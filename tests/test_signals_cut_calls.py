"""Ctrl-C while a call waits on a peer that holds its answer back (time-out
30 s): the call raises KeyboardInterrupt at once, and leaves its link as a
time-out does (the held answer is nobody's, every later value is right,
two closes leave nothing behind); also when another thread took the
Ctrl-C, which interrupts no system call of the waiting one."""
import pytest

from signal_table import HELD, case, rows


@pytest.mark.parametrize("family,op", rows(HELD, ["read", "write", "connect", "upload"], "cut"))
def test_ctrl_c_ends_the_wait_of_a_call(family, op):
    case("cut", family, "ctrl-c", op)


@pytest.mark.parametrize("family,op", rows(HELD, ["read"], "elsewhere"))
def test_ctrl_c_another_thread_took_ends_the_wait_of_a_read(family, op):
    case("cut", family, "ctrl-c-elsewhere", op)
