"""The rows of the signal tables (tests/test_signals_*.py): the families,
and one case run in a child process by tests/signal_cases.py."""
from in_child import run_child

FAMILIES = ["Sim", "TMG-USB", "IQ2-USB", "ifm-USB", "TMG-IP", "Balluff", "aerwin-IP", "Turck-IP", "IQ2-IP",
            "REST-IP", "ifm-IP"]
HELD = FAMILIES[1:]   # whose peer can hold an answer back: the simulator answers at once
UPLOADS = {"Sim", "TMG-USB", "TMG-IP", "Balluff", "REST-IP", "ifm-IP"}   # masters with data storage


def rows(families, ops):
    """(family, op) of each family and each operation it has."""
    return [(f, op) for op in ops for f in families if op != "upload" or f in UPLOADS]


def case(*args):
    """Runs one case; its child prints "ok" when it holds."""
    out = run_child("import signal_cases\nsignal_cases.main(*%r)" % (args,), timeout=150)
    assert out.strip().endswith("ok"), out
