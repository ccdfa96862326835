"""Signals that run no Python code in the calling thread: a handler at the
C level only, SIGCHLD beside a loop of child processes, a signal sent to
every thread but the main one (the worker that makes the calls, the
driver's own threads).  Every family's reads, recorded streams and connects
go on as if no signal came."""
import pytest

from signal_table import FAMILIES, case, rows

# A connect of these families makes its base driver again, which binds the
# fixed local port 2000 anew right after the close of the one before: a
# child process that the SIGCHLD loop forked while that socket was open
# holds a copy of it until it runs its program, so the bind can meet
# "Address already in use" whatever the signals do (the same holds for any
# socket of the process that lives through a fork).
FIXED_PORT_FAMILIES = ("TMG-IP", "Balluff")

CASES = [(family, op, source) for source in ("c-level", "sigchld", "threads")
         for family, op in rows(FAMILIES, ["read", "stream", "connect"])
         if not (source == "sigchld" and op == "connect" and family in FIXED_PORT_FAMILIES)]


@pytest.mark.parametrize("family,op,source", CASES)
def test_a_signal_handled_elsewhere_fails_no_call(family, op, source):
    case("returning", family, source, op)
