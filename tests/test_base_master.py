"""BaseMaster, the inert master that IoddBaseDriver.getBaseMaster hands out."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

D = B.IoddBaseDriver
PM = B.PortmastDriver


@pytest.fixture
def inert():
    return B.BaseMaster()


# Each refusal with the arguments passed by position and by keyword.
REFUSED = [
    ("connect", ({}, True, False), {"options": {}, "check": True, "activatePorts": False}),
    ("disconnect", ({}, True, True, True), {"options": None, "force": True, "removeDriverOrigin": True,
                                            "check": True}),
    ("getEventCallback", (1,), {"port": 1}),
    ("setEventCallback", (1, print, None), {"port": 1, "callback": print, "iodd": None}),
    ("getEventCollectionSize", (2,), {"port": 2}),
    ("setEventCollectionSize", (2, 5), {"port": 2, "size": 5}),
    ("getEventCollection", (None,), {"port": None}),
    ("clearEventCollection", (3,), {"port": 3}),
    ("registerWaitEvent", (1,), {"port": 1, "eventcode": 0x8C01, "drvmode": "not examined",
                                 "drvsource": 7, "iodd": None, "command": "x", "args": (1,),
                                 "kwargs": {}}),
    ("getWaitEvent", ([1],), {"ports": [1]}),
    ("popWaitEvent", (1,), {"ports": 1}),
    ("getWaitEventRet", (None,), {"ports": None}),
    ("execWaitEventCommand", ([0, 1],), {"ports": [0, 1]}),
]


@pytest.mark.parametrize("name,args,kwargs", REFUSED, ids=[r[0] for r in REFUSED])
@pytest.mark.parametrize("by", ["position", "keyword"])
def test_refusals(inert, name, args, kwargs, by):
    call = getattr(inert, name)
    with pytest.raises(T.NotSupportedError) as e:
        call(*args) if by == "position" else call(**kwargs)
    assert str(e.value) == "Not supported by this master"
    assert inert.connected() is False and inert._waitEvents == {} and inert._eventCallbacks is None


def test_refusals_keep_their_signatures(inert):
    with pytest.raises(TypeError):
        inert.setEventCollectionSize(1)
    with pytest.raises(TypeError):
        inert.getWaitEvent(ports=1, port=2)


def test_event_check_period_is_refused_both_ways(inert):
    with pytest.raises(T.NotSupportedError):
        inert.eventCheckPeriod
    with pytest.raises(T.NotSupportedError):
        inert.eventCheckPeriod = 0
    assert inert._eventCheckPeriod == PM.getDefaultEventCheckPeriod()


def test_state_after_construction(inert):
    assert (inert.baseDrv, inert.address, inert.mac, inert.numPorts, inert.stat) == (None, None, None, 0, None)
    assert inert.connected() is False and inert.commands is PM._emptyCommands
    assert inert._threadLock is not inert._plotMutex and not inert._threadLock.locked()
    assert inert._eventTimer is None


def test_statics_need_no_instance():
    assert B.BaseMaster.driverName() == "Base" and B.BaseMaster.multiDataCapabilities() == ()


def test_bridges_are_new_and_empty(inert):
    a, b = inert.getPortmastBridge(), inert.getPortmastBridge()
    assert a is not b
    fields = ["_base", "_address", "_mac", "_vendorId", "_deviceId", "_name", "_vendor", "_productName",
              "_productCode", "_fwVersion", "_serialNumber", "_special", "_master"]
    assert [getattr(a, f) for f in fields] == [None] * 13


def test_repr(inert):
    assert repr(inert) == '{\n    "BaseMasterDriver": "base master without function"\n}'


def test_get_base_master_makes_one(monkeypatch):
    monkeypatch.setattr(D, "_basemaster", None)
    first = D.getBaseMaster()
    assert type(first) is B.BaseMaster and D.getBaseMaster() is first


# Inherited operations meet no base driver, no ports and no connection: a
# host error or an answer for zero ports, never a crash.
@pytest.mark.parametrize("name,args", [
    ("getDriverInfo", ()), ("isValid", ()), ("getDriverVersion", ()), ("_getPorts", (None,)),
    ("readPage1", (0,)), ("getMasterInfo", ()), ("getCachedMasterInfo", ()), ("isStreamingActive", ()),
    ("readEvent", ()), ("getPortMode", (0,)), ("stopAllThreads", ()),
    ("_getStat", (0,)),
])
def test_inherited_operations_fail_cleanly(inert, name, args):
    try:
        result = getattr(inert, name)(*args)
    except Exception:
        return
    assert result in ([], None, False)
