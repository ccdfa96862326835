"""An address a network master's driver cannot use (IPv6, a bracketed
form, a name that does not resolve) fails with the
resolver's own error, `socket.gaierror` (an OSError), on every family that
takes one, never with a RuntimeError or an HTTP client's error: opening a
master, and the exchanges of the base drivers that take an address (the
HTTP families' requests before anything is sent), with the
connection-error flag set where the family sets it for an error of its
send."""
import contextlib
import socket

import pytest

import velkor.base.Toolkin as T
from family_masters import served

BAD = ["::1", "[::1]", "no-such-host.invalid", "300.1.1.1"]

# What opening a master there raises: the Aerwin master lets the error of
# its first exchange through; the others report an OS error of the opening
# as a master they could not open.
OPEN = {
    "TMG-IP": T.CouldNotOpenMasterException,
    "ifm-IP": T.CouldNotOpenMasterException,
    "IQ2-IP": T.CouldNotOpenMasterException,
    "Turck-IP": T.CouldNotOpenMasterException,
    "REST-IP": T.CouldNotOpenMasterException,
    "aerwin-IP": socket.gaierror,
}

SETTLE = b"\x05\x00\x02\x67\x00"



def connected_exchange(b, a):
    b.addConnected(a)
    return b._sendRcv(a, "/x", None)


# The base drivers' exchanges that take an address: (family, the call,
# whether the connection-error flag of the address is set).  The REST
# driver marks a master's connection error once the master is connected,
# the ifm driver at any address; a plain request marks none.
SENDS = {
    "REST-IP exchange": ("REST-IP", lambda b, a: b._sendRcv(a, "/x", None), False),
    "REST-IP exchange of a connected master": ("REST-IP", connected_exchange, True),
    "REST-IP master information": ("REST-IP", lambda b, a: b.getMasterInfo(a, None), False),
    "REST-IP request": ("REST-IP", lambda b, a: b.getHttp(a + "/x", None), False),
    "REST-IP request to a port": ("REST-IP", lambda b, a: b.deleteHttp(a + ":8080/x", b"{}", None), False),
    "ifm-IP exchange": ("ifm-IP", lambda b, a: b._sendRcv(a, "{}"), True),
    "ifm-IP master information": ("ifm-IP", lambda b, a: b.getMasterInfo(a, None), True),
    "ifm-IP request": ("ifm-IP", lambda b, a: b.postHttp(a + "/x", b"{}", None), False),
    "TMG-IP exchange": ("TMG-IP", lambda b, a: b._sendTMG(a, SETTLE, None), False),
    "TMG-IP send": ("TMG-IP", lambda b, a: b._sendTMGdata(a, SETTLE), False),
    "aerwin-IP exchange": ("aerwin-IP", lambda b, a: b._writeCmdEx(a, 32, None), True),
    "aerwin-IP master information": ("aerwin-IP", lambda b, a: b.getMasterInfo(a), True),
    "aerwin-IP send": ("aerwin-IP", lambda b, a: b._send(a, b"\x20\x02"), True),
}


@pytest.fixture
def base_of(monkeypatch):
    """A new base driver of a family, its peer serving."""
    with contextlib.ExitStack() as stack:
        def make(family):
            make_base, _ = stack.enter_context(served(monkeypatch, family))
            base = make_base()
            stack.callback(base.close)
            return base
        yield make


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("family", sorted(OPEN))
def test_a_master_at_an_unusable_address_fails_as_the_resolver_says(base_of, family, bad):
    base = base_of(family)
    with pytest.raises(OPEN[family]) as e:
        base.getMaster(bad, {}, connect=True)
    if family == "aerwin-IP":
        assert base._hasConnErr[bad] is True
        assert e.value.errno in (socket.EAI_NONAME, socket.EAI_ADDRFAMILY, socket.EAI_AGAIN, socket.EAI_FAIL)


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("road", sorted(SENDS))
def test_an_exchange_with_an_unusable_address_raises_the_resolvers_error(base_of, road, bad):
    family, call, flagged = SENDS[road]
    base = base_of(family)
    with pytest.raises(socket.gaierror):
        call(base, bad)
    assert base._hasConnErr.get(bad, False) is flagged
