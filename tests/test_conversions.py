"""Values the binding layer cannot convert get the host's own errors: text
with lone surrogates (names decoded with "surrogateescape") is any other
text, integers beyond 64 bits raise OverflowError or what the host would
raise for them, never a RuntimeError from the conversion."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from sim_standin import base, frontend, master  # noqa: F401

S = "a\udcffb"
BIG, SMALL = 2**64, -2**63 - 1
PM = B.PortmastDriver


@pytest.mark.parametrize("make, message", [
    (lambda: T.InvalidIoddException(S), 'Not a valid IODD: "a\udcffb"'),
    (lambda: T.NotSupportedError(None, S), '"a\udcffb" is not supported by this master'),
    (lambda: T.NotSupportedError(S), S),
    (lambda: T.MasterException(S, b"\x01\xfe"), "Master Error (a\udcffb): 01.fe"),
])
def test_error_texts_carry_any_text_unchanged(make, message):
    assert make().message == message


@pytest.mark.parametrize("call, error, text", [
    (lambda: PM.Mode.fromStr(S), ValueError, "Mode 'a\udcffb' not defined"),
    (lambda: B.Portdev.EventType.fromStr(S), ValueError, "EventType 'a\udcffb' not defined"),
    (lambda: B.Portdev.EventMode.fromStr(S), ValueError, "EventMode 'a\udcffb' not defined"),
    # key[prefixlen:] slices with any integer, as the host's slicing does
    (lambda: P.IfmMasterDriver._parseAdrPort("/iolinkmaster/port[2]", BIG), ValueError, None),
    (lambda: P.IfmMasterDriver._parseAdrPort("port[2]", SMALL), ValueError, None),
    (lambda: P.IfmMasterDriver._parseAdrPort("/iolinkmaster/port[2]", "19"), TypeError, None),
    (lambda: P.IfmCommDriver._getTlg("m", lambda *a: "{}", "/a", None, cid=BIG), OverflowError, None),
    (lambda: P.IfmCommDriver._getTlg("m", lambda *a: "{}", "/a", None, cid="x"), ValueError, None),
])
def test_unconvertible_arguments(call, error, text):
    with pytest.raises(error) as e:
        call()
    if text is not None:
        assert str(e.value) == text


def test_parse_adr_port_slices_as_the_host_does():
    assert P.IfmMasterDriver._parseAdrPort("/iolinkmaster/port[2]/x", 19) == 1
    assert P.IfmMasterDriver._parseAdrPort("port[12]", -3) == 11


@pytest.mark.parametrize("numPorts, error", [
    (SMALL, ValueError), (-5, ValueError), (BIG, T.LinquoException), ("four", ValueError), (None, TypeError),
])
def test_set_num_ports_refuses_as_for_any_number(master, numPorts, error):
    before = master.numPorts
    with pytest.raises(error):
        master.setNumPorts(numPorts)
    assert master.numPorts == before
