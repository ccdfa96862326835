"""The port activation sequence of CommonMasterDriver (_activatePortsEx),
against the scripted family of scripted_master.py with time.sleep counted."""
import time

import pytest

import velkor.base.Toolkin as T

from scripted_master import (PAGE1, Mode, PM, ScriptedCommonMaster, frontend_log,  # noqa: F401
                             pauses)

DS = PM.DataStorageCfg
REAL_SLEEP = time.sleep
ALL = object()  # all ports answer from the first poll


def scripted(numPorts=4, answer=None, flagged=(), dio=(), portModes=None, modes=None, **kw):
    m = ScriptedCommonMaster(numPorts=numPorts, **kw)
    m.answerFrom = {p: 1 for p in range(numPorts)} if answer is ALL else dict(answer or {})
    m.pages = {p: PAGE1 for p in range(numPorts)}
    for p in flagged:
        m._portsActivated[p] = True
    m._dioPorts.extend(dio)
    if portModes is not None:
        m._portModes = list(portModes)
    if modes is not None:
        m.modes = list(modes)
    return m


def set_ports(m, mode=Mode.OPERATE):
    return [c[1] for c in m.calls if c[0] == "setPortConfig" and c[2] == mode]


RECORDED = [Mode.OPERATE, Mode.INACTIVE, Mode.PREOPERATE, Mode.OPERATE_FALLBACK]
OP, IN = Mode.OPERATE, Mode.INACTIVE


# Runs that end without touching the master, or after reading its modes only:
# (master script, ports, options, default mode) -> (result, getPortMode calls, flags after).
@pytest.mark.parametrize("script,ports,options,default,result,reads", [
    (dict(portModes=RECORDED), [3, 2, 0, 1], {"activatePorts": "off"}, "auto", [0, 2], 0),
    (dict(portModes=RECORDED), [3, 2, 0, 1], {"activatePorts": "OFF"}, "auto", [0, 2], 0),
    (dict(portModes=RECORDED), [1, 2], None, "off", [2], 0),
    (dict(portModes=RECORDED), 2, {}, "Off", [2], 0),
    (dict(portModes=RECORDED, flagged=[1]), None, {}, "auto", [0, 2], 0),
    (dict(modes=[IN, IN, OP, IN]), None, None, "auto", [2], 4),
    (dict(modes=[IN, IN, IN, Mode.PREOPERATE], flagged=[1], dio=[1]), None, None, "auto", [3], 4),
], ids=["off", "OFF", "off-by-default", "one-port", "auto-flagged", "auto-reread", "auto-flagged-dio"])
def test_runs_that_configure_nothing(frontend_log, pauses, script, ports, options, default, result, reads):
    m = scripted(**script)
    assert m._activatePortsEx(ports, options, default) == result
    assert m.calls == [("getPortMode", p, False) for p in range(reads)] and pauses == []
    if reads:
        assert m._portsActivated == [mode.activated() for mode in m.modes]


def test_auto_without_iolink_port_sets_every_port_but_reads_only_the_given(frontend_log, pauses):
    m = scripted(answer=ALL)
    assert m._activatePortsEx([1]) == [1]
    assert set_ports(m) == [0, 1, 2, 3]
    assert m.ops("read") == [("read", 1)] and m.ops("_isPortActive") == [("_isPortActive", p) for p in range(4)]
    assert pauses == [0.7]
    assert frontend_log.of("debug") == [
        "127.0.0.7: activate ports", "127.0.0.7: check actual mode", "127.0.0.7: check ports",
        "127.0.0.7: deactivate ports", "127.0.0.7: read page1 and setup ports"]


def test_once_twice_then_on(frontend_log, pauses):
    m = scripted(answer={0: 1})
    once = {"activatePorts": "once"}
    assert m._activatePortsEx(None, once) == [0]
    assert set_ports(m) == [0, 1, 2, 3] and set_ports(m, Mode.INACTIVE) == [1, 2, 3]
    assert m.polls == {0: 1, 1: 7, 2: 7, 3: 7} and m.ops("read") == [("read", 0)]
    assert m._portsActivated == [True] * 4 and pauses == [0.7] + [0.333] * 6 + [0.7]

    # The switched-off ports count as handled: nothing is set or asked again,
    # and page 1 is tried on every flagged port.
    m.calls.clear(), pauses.clear()
    assert m._activatePortsEx(None, once) == [0]
    assert m.ops("setPortConfig", "_checkAndReactivateIolinkMode", "_isPortActive") == []
    assert m.ops("read") == [("read", p) for p in range(4)] and pauses == []

    m.calls.clear()
    assert m._activatePortsEx(None, {"activatePorts": "on"}) == [0, 1, 2, 3]
    assert set_ports(m) == [0, 1, 2, 3] and m.ops("_isPortActive") == [] and pauses == [0.7]


def test_another_mode_text_sets_no_port_but_runs_the_checks(frontend_log, pauses):
    m = scripted(answer={1: 1})
    assert m._activatePortsEx(None, {"activatePorts": "sometimes"}) == []
    assert set_ports(m) == [] and set_ports(m, Mode.INACTIVE) == [0, 2, 3]
    assert m.ops("_checkAndReactivateIolinkMode") == [("_checkAndReactivateIolinkMode", p) for p in range(4)]
    assert m.ops("read") == [("read", 1)]


@pytest.mark.parametrize("ports", [[], None])
def test_on_without_any_answer_is_a_malfunction(frontend_log, pauses, ports):
    m = scripted(dio=[0, 1, 2, 3] if ports is None else ())
    with pytest.raises(T.MasterMalfunctionException) as e:
        m._activatePortsEx(ports, {"activatePorts": "on"})
    assert str(e.value) == ('Scripted: master malfunction detected: "Hub 4" (127.0.0.7). '
                            "Please restart the master.")
    assert m.ops("setPortConfig", "read") == [] and pauses == []


def test_silent_ports_are_switched_off_before_the_malfunction(frontend_log, pauses):
    m = scripted(numPorts=2)
    with pytest.raises(T.MasterMalfunctionException):
        m._activatePortsEx(None, {"activatePorts": "once"})
    assert set_ports(m, Mode.INACTIVE) == [0, 1] and m._portsActivated == [True, True]
    assert m.ops("read") == []


# Polling over ports 1 and 2 while port 0 runs IO-Link (so the master counts
# as working): (first answering poll per port, reactivation count) ->
# (polls per port, pauses, ports with a status line).
@pytest.mark.parametrize("answer,changed,polls,pauses_,status", [
    ({}, 0, {1: 7, 2: 7}, [0.7] + [0.333] * 6 + [0.7], []),
    ({2: 3}, 0, {1: 7, 2: 3}, [0.7] + [0.333] * 6 + [0.7], []),
    ({1: 3, 2: 3}, 0, {1: 3, 2: 3}, [0.7] + [0.333] * 2, []),
    ({}, 1, {1: 15, 2: 15}, [0.7, 0.7] + [0.333] * 15 + [0.7], [1, 2]),
    ({1: 9}, 2, {1: 9, 2: 15}, [0.7, 0.7] + [0.333] * 15 + [0.7], [2]),
    ({1: 9, 2: 9}, 1, {1: 9, 2: 9}, [0.7, 0.7] + [0.333] * 8, []),
], ids=["silent", "one-in-pass-3", "all-in-pass-3", "reactivated-silent", "reactivated-one",
        "reactivated-pass-9"])
def test_polling(frontend_log, pauses, answer, changed, polls, pauses_, status):
    m = scripted(numPorts=3, answer=answer, flagged=[0])
    m.reactivate = {1: changed}
    assert m._activatePortsEx(None, {"activatePorts": "once"}) == sorted(p for p in [1, 2] if p in answer)
    assert m.polls == polls and pauses == pauses_
    assert [line for line in frontend_log.of("debug") if "status" in line] == [
        "127.0.0.7, port %d: activated port check: status = status %d" % (p, p) for p in status]
    deactivated = [p for p in (1, 2) if polls[p] < answer.get(p, 99)]
    assert set_ports(m, Mode.INACTIVE) == deactivated


def test_polling_ends_after_two_and_a_half_seconds(frontend_log, pauses):
    m = scripted(numPorts=2, flagged=[0])
    ask = m._isPortActive

    def slow(port, noLock=False):
        REAL_SLEEP(2.6)
        return ask(port, noLock)
    m._isPortActive = slow
    m._activatePortsEx(None, {"activatePorts": "once"})
    assert m.polls == {1: 1} and pauses == [0.7, 0.7]


def test_dio_ports_found_by_the_check_are_logged(frontend_log, pauses):
    m = scripted(answer=ALL)
    m.turnDio = {3}
    m._activatePortsEx(None, {"activatePorts": "once"})
    assert "DIO ports detected for 127.0.0.7: [3]" in frontend_log.of("debug")
    m.calls.clear()
    m._portsActivated = [False] * 4
    m._activatePortsEx(None, {"activatePorts": "on"})
    assert set_ports(m) == [0, 1, 2] and ("_isPortActive", 3) not in m.ops("_isPortActive")


ERR = RuntimeError("boom")


@pytest.mark.parametrize("answers,reads,warning", [
    ([ERR] * 6 + [PAGE1], 7, None),
    ([ERR] * 7, 7, "127.0.0.7: read page 1 of port 0: boom"),
    ([None], 1, None),
    ([ERR, b""], 2, None),
])
def test_page1_attempts(frontend_log, pauses, answers, reads, warning):
    m = scripted(numPorts=1, flagged=[0])
    m._pdByteLenSupport = True
    m.pages[0] = list(answers)
    m._activatePortsEx(None, {"activatePorts": "once"})
    assert m.ops("read") == [("read", 0)] * reads and pauses == [0.25] * (reads - 1)
    assert frontend_log.of("warning") == ([warning] if warning else [])
    assert m.ops("setPortConfig") == ([("setPortConfig", 0)] if answers[-1] == PAGE1 else [])


@pytest.mark.parametrize("support", [True, False])
def test_output_length_from_page1(frontend_log, pauses, support):
    m = scripted(numPorts=2, flagged=[0, 1])
    m.pages[1] = None
    m._pdByteLenSupport = support
    options = {"activatePorts": "once", "DSconfig": "Upload_Download", "portMode": "preoperate"}
    m._activatePortsEx(None, options, noLock=True)
    expected = [("setPortConfig", 0, Mode.PREOPERATE, 3, DS.UPLOAD_DOWNLOAD, False, True),
                ("_checkAndReactivateIolinkMode", 0, Mode.PREOPERATE, DS.UPLOAD_DOWNLOAD, 3, True, True)]
    assert [c for c in m.calls if c[0] != "read"] == (expected if support else [])
    assert m.ops("read") == [("read", 0), ("read", 1)]


def test_fewer_ports_found_during_polling(frontend_log, pauses):
    m = scripted(numPorts=8, answer=ALL)
    m.lowerPortsTo = 4
    assert m._activatePortsEx(None, {"activatePorts": "once"}) == [0, 1, 2, 3]
    assert len(m._portModes) == len(m._dioModes) == len(m._portsActivated) == 4


def test_missing_recorded_modes_count_as_not_activated(frontend_log, pauses):
    m = scripted(portModes=[Mode.OPERATE, None])
    assert m._activatePortsEx(None, {"activatePorts": "off"}) == [0]


def test_no_lock_is_handed_on_while_the_caller_holds_the_lock(frontend_log, pauses):
    m = scripted(answer={0: 2, 1: 1}, portModes=[Mode.INACTIVE] * 4)
    m._pdByteLenSupport = True
    with m._threadLock:
        assert m._activatePortsEx(None, {}, noLock=True) == [0, 1]
    assert {c[-1] for c in m.calls if c[0] not in ("clearStatus",)} == {True}


@pytest.mark.parametrize("options", [{"DSconfig": "sometimes"}, {"portMode": "fast"}])
def test_bad_option_fails_before_the_master_is_touched(frontend_log, pauses, options):
    m = scripted()
    with pytest.raises(ValueError, match="not defined"):
        m._activatePortsEx(None, options)
    assert m.calls == []


def test_hook_answering_two_values_fails(frontend_log, pauses):
    m = scripted(numPorts=1)
    m._isPortActive = lambda port, noLock=False: (True, "dev")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        m._activatePortsEx(None, {"activatePorts": "once"})
