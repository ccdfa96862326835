"""Signals that run no Python code in the calling thread: a handler at the
C level only, SIGCHLD beside a loop of child processes, a signal sent to
every thread but the main one (the worker that makes the calls, the
driver's own threads).  Every family's reads, recorded streams and connects
go on as if no signal came."""
import pytest

from signal_table import FAMILIES, case, rows


@pytest.mark.parametrize("source", ["c-level", "sigchld", "threads"])
@pytest.mark.parametrize("family,op", rows(FAMILIES, ["read", "stream", "connect"]))
def test_a_signal_handled_elsewhere_fails_no_call(family, op, source):
    case("returning", family, source, op)
