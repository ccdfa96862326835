"""Family drivers given wrong arguments or attributes replaced by other
objects: the caller gets the exception Python would raise (never a
SystemError, never an error left pending behind a normal return), and a
mapping that is not a dict works as one."""
from collections import UserDict

import pytest
import urllib3

import ifm_support
import velkor.base._Portdev as P
from rest_support import base, frontend, no_events, peer  # noqa: F401

TMG, TMG_IP = P.TmgMasterDriver, P.TmgIpMasterDriver


def tmg_ip_master():
    m = TMG_IP.__new__(TMG_IP)
    m.numPorts = 4
    return m


def call_unpacked(f, args):
    # Called as f(*a, **kw) a function that returned with an error set
    # seemed to succeed, and the next statement raised the stale error.
    f(*args, **{})
    return "returned"


@pytest.mark.parametrize("f, args, error", [
    (TMG.isMasterEventCode, ([1],), TypeError),
    (TMG._processDataStorageData, (1, True), TypeError),
    (lambda *a: tmg_ip_master()._processDioEvent(*a), ("x", (1, 2, 3)), TypeError),
])
@pytest.mark.parametrize("how", ["direct", "unpacked"])
def test_failed_check_raises_its_own_error(f, args, error, how):
    with pytest.raises(error):
        f(*args) if how == "direct" else call_unpacked(f, args)


ADDRESS = "127.0.0.61"


@pytest.fixture
def rest_base(base):
    return base()


def test_rest_gateway_event_with_a_number_for_ports(rest_base):
    rest_base._statusEvents = {ADDRESS: {}}
    with pytest.raises(TypeError, match="len"):
        rest_base.readGatewayEvent(ADDRESS, None, port=1, parsePorts=lambda port: 5)


@pytest.mark.parametrize("locks, pending", [
    (UserDict, dict),
    (dict, UserDict),
])
def test_rest_gateway_event_from_mappings(rest_base, locks, pending):
    rest_base._eventLocks = locks()
    rest_base._statusEvents = {ADDRESS: pending({1: ["older", "newest"]})}
    # No port asked: the port of the first pending records, newest first.
    assert rest_base.readGatewayEvent(ADDRESS, None, parsePorts=lambda p: [p]) == (1, "newest", False)
    assert rest_base.readGatewayEvent(ADDRESS, None, port=1, parsePorts=lambda p: [p]) == (1, "older", False)
    assert ADDRESS in rest_base._eventLocks and 1 not in rest_base._statusEvents[ADDRESS]


@pytest.mark.parametrize("locks, error", [
    ([], AttributeError),
    (None, TypeError),
])
def test_rest_event_locks_not_a_mapping(rest_base, locks, error):
    rest_base._eventLocks = locks
    with pytest.raises(error):
        rest_base.readGatewayEvent(ADDRESS, None, port=1, parsePorts=lambda p: [p])


def test_rest_mode_maps_read_through_the_mapping_protocol(rest_base, peer):
    m = rest_base.getMaster(peer.address, no_events(), True)
    try:
        plain = m.getPortConfig(1)
        for name in ("_modeCQmap", "_modeDIOmap", "_dsmodeMap"):
            setattr(m, name, UserDict(getattr(m, name)))
        assert m.getPortConfig(1) == plain
    finally:
        m.disconnect(force=True)


@pytest.fixture
def ifm_base(frontend):
    b = P.IfmIpBaseDriver(None, ifm_support.base_options(timeout=0.5))
    yield b
    b.close()


@pytest.mark.parametrize("locks", [[], None])
def test_ifm_master_locks_not_a_mapping(ifm_base, locks):
    ifm_base._masterThreadLocks = locks
    with pytest.raises(TypeError):
        ifm_base._sendRcv(ifm_support.MASTER_IP, "{}")


def test_ifm_master_locks_in_a_mapping(ifm_base):
    ifm_base._masterThreadLocks = UserDict()
    with pytest.raises(urllib3.exceptions.HTTPError):
        ifm_base._sendRcv(ifm_support.MASTER_IP, "{}")   # nobody answers there
    assert ifm_support.MASTER_IP in ifm_base._masterThreadLocks
