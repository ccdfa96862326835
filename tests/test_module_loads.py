"""Each extension module loads once per process, in the main interpreter.
An import in a subinterpreter (a legacy one as well as an isolated one) and
a second load of a module after its entry left sys.modules get a clear
ImportError naming the module; the main interpreter stays as it was: its
imports work and a session opened before or after keeps working.  Each case
runs in a child with a time limit (a load that hung there would dump its
stacks and fail the case)."""
import importlib.util
import json
import textwrap

import pytest

from in_child import run_child

MODULES = ["Toolkin", "_PortdevBase", "_Mimicor", "_Portdev"]

# A session of the main interpreter: opened by `open_session`, checked by
# `check_session` (the statistics store renders, the master reconnects, the
# base driver closes).
SESSION = textwrap.dedent("""
    import faulthandler, json, sys
    faulthandler.dump_traceback_later(50, exit=True)

    def open_session():
        import velkor.base.Toolkin as T, velkor.base._PortdevBase as B
        import velkor.base._Mimicor as M, velkor.base._Portdev as P
        class FrontEnd:
            _logger = T.Logger(0, "loads")
        T.CommonDriverManager.iodd = FrontEnd()
        base = M.SimBaseDriver()
        return base, base.getMaster("sim", connect=True)

    def check_session(base, master):
        import velkor.base._PortdevBase as B
        rendered = "GlobalStatistics" in repr(B.IoddBaseDriver.globalStat)
        master.disconnect()
        master.connect()
        connected = master._connected
        master.disconnect()
        base.close()
        return [rendered, connected]
""")


def sub_import(road, name):
    """Code that imports velkor.base.`name` in a new subinterpreter and
    prints what the import gave there: "imported" or the ImportError."""
    inner = textwrap.dedent(f"""
        try:
            import velkor.base.{name}
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: %s" % e
        print("sub=" + outcome, flush=True)
    """)
    if road == "legacy":
        return f"import _testcapi\n_testcapi.run_in_subinterp({inner!r})\n"
    return textwrap.dedent(f"""
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        interpreters.run_string(sub, {inner!r})
        interpreters.destroy(sub)
    """)


def sub_outcome(out):
    (line,) = [line for line in out.splitlines() if line.startswith("sub=")]
    return line[len("sub="):]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("road", ["legacy", "isolated"])
@pytest.mark.parametrize("order", ["session-first", "subinterpreter-first"])
def test_a_subinterpreter_is_refused_and_the_main_interpreter_unharmed(name, road, order):
    if road == "legacy":
        pytest.importorskip("_testcapi")
    elif not any(importlib.util.find_spec(m) for m in ("_interpreters", "_xxsubinterpreters")):
        pytest.skip("no subinterpreter module")
    first = "session = open_session()\n" if order == "session-first" else "session = None\n"
    out = run_child(SESSION + first + sub_import(road, name) +
                    "session = session or open_session()\nprint(json.dumps(check_session(*session)))\n")
    refused = sub_outcome(out)
    ours = (f"ImportError: velkor.base.{name} cannot be loaded in a subinterpreter: it keeps process-wide state, "
            "so it loads in the main interpreter of a process only")
    if road == "legacy":
        assert refused == ours
    else:   # the host itself may refuse it first, for its slot
        assert refused in (ours, f"ImportError: module velkor.base.{name} does not support loading in subinterpreters")
    assert json.loads(out.splitlines()[-1]) == [True, True]


@pytest.mark.parametrize("name", MODULES)
def test_a_second_load_is_refused_and_the_first_keeps_working(name):
    out = run_child(SESSION + textwrap.dedent(f"""
        import importlib
        session = open_session()
        first = sys.modules.pop("velkor.base.{name}")
        try:
            import velkor.base.{name}
            again = "imported"
        except ImportError as e:
            again = str(e)
        left = "velkor.base.{name}" in sys.modules
        sys.modules["velkor.base.{name}"] = first
        # a reload of the module loaded does nothing
        reloaded = importlib.reload(first) is first
        print(json.dumps([again, left, reloaded] + check_session(*session)))
    """))
    assert json.loads(out.splitlines()[-1]) == [
        f"velkor.base.{name} is already loaded in this process and cannot be loaded again: its process-wide "
        "state belongs to the first load (keep using that module object)", False, True, True, True]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("collector", ["on", "off"])
def test_a_load_leaves_the_collector_as_it_found_it(name, collector):
    # The load pauses the collector for its own length (the modules it
    # loads first included); a second load, refused, leaves it alone too.
    out = run_child(textwrap.dedent(f"""
        import gc, sys
        if {collector == "off"!r}:
            gc.disable()
        import velkor.base.{name}
        print(gc.isenabled())
        gc.enable()
        sys.modules.pop("velkor.base.{name}")
        try:
            import velkor.base.{name}
        except ImportError:
            print(gc.isenabled())
    """))
    assert out.split() == [str(collector == "on"), "True"]
