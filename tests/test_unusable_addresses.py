"""An address a network master's driver cannot use (IPv6, a bracketed
form, a name that does not resolve) fails with the
resolver's own error, `socket.gaierror` (an OSError), on every family that
takes one, never with a RuntimeError or an HTTP client's error: opening a
master, and the exchanges of the base drivers that take an address (the
HTTP families' requests before anything is sent), with the
connection-error flag set where the family sets it for an error of its
send.  A discovery aimed at such an address finds nothing and raises
nothing, as a discovery of an address where no master answers."""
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


# The discoveries that take an address: (family, the call with the address
# and the options).  The UDP families drop an entry they cannot send to;
# the HTTP families end the attempts at an address whose master information
# fails; the address check (`addrCheck`, on by default) skips every address
# that is no IP address before either.
DISCOVERIES = {
    "TMG-IP discovery": ("TMG-IP", lambda b, a, o: b.discover(a, o)),
    "IQ2-IP discovery": ("IQ2-IP", lambda b, a, o: b.discover(a, o)),
    "Turck-IP discovery": ("Turck-IP", lambda b, a, o: b.discover(a, o)),
    "Turck-IP UDP discovery": ("Turck-IP", lambda b, a, o: b.discoverUdp(a, o)),
    "Turck-IP HTTP discovery": ("Turck-IP", lambda b, a, o: b.discoverHttp(a, o)),
    "aerwin-IP discovery": ("aerwin-IP", lambda b, a, o: b.discover(a, o)),
    "REST-IP discovery": ("REST-IP", lambda b, a, o: b.discover(a, o)),
    "ifm-IP discovery": ("ifm-IP", lambda b, a, o: b.discover(a, o)),
}
CHECKS = {"checked": None, "unchecked": {"addrCheck": False}}


@pytest.mark.parametrize("check", sorted(CHECKS))
@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("road", sorted(DISCOVERIES))
def test_a_discovery_of_an_unusable_address_finds_nothing(base_of, road, bad, check):
    family, call = DISCOVERIES[road]
    base = base_of(family)
    assert call(base, bad, CHECKS[check]) == []
    # The ifm exchange marks an address it asked, as at any address.
    asked = check == "unchecked" or bad == "::1"
    assert base._hasConnErr.get(bad, False) is (family == "ifm-IP" and asked)


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("family", ["TMG-IP", "aerwin-IP", "REST-IP", "ifm-IP"])
def test_an_unusable_address_beside_a_master_leaves_its_discovery(monkeypatch, family, bad):
    with served(monkeypatch, family) as (make_base, address):
        base = make_base()
        try:
            found = base.discover([bad, address], CHECKS["unchecked"])
        finally:
            base.close()
    assert [m.address for m in found] == [address]
