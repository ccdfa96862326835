"""The rows of the signal tables (tests/test_signals_*.py): the families,
and one case run in a child process by tests/signal_cases.py.  The rows of
a table module run ahead, side by side, each in a child of its own
(tests/in_child.py `ahead`)."""
import pytest

from in_child import ahead

FAMILIES = ["Sim", "TMG-USB", "IQ2-USB", "ifm-USB", "TMG-IP", "Balluff", "aerwin-IP", "Turck-IP", "IQ2-IP",
            "REST-IP", "ifm-IP"]
HELD = FAMILIES[1:]   # whose peer can hold an answer back: the simulator answers at once
UPLOADS = {"Sim", "TMG-USB", "TMG-IP", "Balluff", "REST-IP", "ifm-IP"}   # masters with data storage


# Known gaps, by test and row: the case may fail until they are mended.
TURCK_READ_HOLDS = "the clean-up waits for the stream's read in flight, which holds the master's lock"
REMADE_SOCKET = "a base driver made anew can take an answer its closed predecessor's socket was owed"
TCP_REFUSED_CLOSE = ("on a loaded machine the read that a handler's refused close interrupted can take past "
                     "half its time-out on a TCP master (15-23 s seen, the peer held it 2.5 s)")
GAPS = {
    ("cut", "ifm-USB", "connect"):
        "the next connect on the reopened ifm USB line can take the cut request's late answer",
    **{("cut", "Turck-IP", op): TURCK_READ_HOLDS for op in ("stop", "disconnect", "close")},
    **{("calls", family, "close"): REMADE_SOCKET for family in ("TMG-IP", "Balluff")},
    **{("calls", family, "close"): TCP_REFUSED_CLOSE for family in ("Turck-IP", "IQ2-IP")},
}


def rows(families, ops, kind=None):
    """(family, op) of each family and each operation it has; with `kind`,
    the rows of a known gap marked."""
    out = [(f, op) for op in ops for f in families if op != "upload" or f in UPLOADS]
    return [pytest.param(f, op, marks=pytest.mark.xfail(reason=GAPS[(kind, f, op)], strict=False))
            if (kind, f, op) in GAPS else (f, op) for f, op in out]


_child = ahead(lambda *args: "import signal_cases\nsignal_cases.main(*%r)" % (args,), timeout=150)


def case(*args):
    """Runs one case; its child prints "ok" when it holds."""
    out = _child(*args)
    assert out.strip().endswith("ok"), out


case.runs_ahead = True
