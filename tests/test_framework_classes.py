"""Class statements of the framework: bases, class tables, declared operations.

Operations whose behaviour is still to come exist with their exact parameters
and raise NotImplementedAbstract; parameters and defaults are read from
nanobind's own record of them, __nb_signature__.
"""
import asyncio
import inspect
import re
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

PM = B.PortmastDriver
MODULE = "velkor.base._PortdevBase"

# class, bases in order (by name, after the class itself), documentation text
CLASSES = [
    ("PortmastDriver", [], "Abstract master driver class."),
    ("Portdev", [], "Abstract IODD device class."),
    ("BaseMaster", ["PortmastDriver"], "Base master driver."),
    ("CommonMasterDriver", ["PortmastDriver"], "Common master communication driver."),
    ("CommonDrv", ["Portdev"], "Common driver."),
    ("TcpListenerBaseDriver", ["IoddBaseDriver"], "TCP listener base driver"),
    ("EthBaseDriver", [], "Ethernet base driver"),
    ("HttpBaseDriver", ["EthBaseDriver", "IoddBaseDriver"], "Http base driver."),
    ("UdpBaseDriver", ["EthBaseDriver"], "UDP base driver"),
    ("BleBaseDriver", ["IoddBaseDriver"], "Bluetooth LE base driver"),
    ("BleMasterDriver", [], "Bluetooth LE master driver"),
    ("CommDriver", [], "Generic communication driver."),
    ("UsbCommDriver", ["CommDriver"], "Generic USB communication driver."),
    ("IpCommDriver", ["CommDriver"], "Generic IP communication driver."),
    ("IpMasterDriver", [], "IP master driver."),
    ("TcpMasterDriver", ["IpMasterDriver", "PortmastDriver"], "TCP master driver"),
    ("SerialBaseDriver", ["IoddBaseDriver"], "USB serial base driver."),
    ("UsbSerialMasterDriver", [], "USB master driver."),
    ("UsbSerial", ["CommonDrv", "Portdev"], "USB IO-Link driver."),
]


@pytest.mark.parametrize("name,mro,doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_statement(name, mro, doc):
    cls = getattr(B, name)
    assert cls.__mro__ == tuple([cls] + [getattr(B, n) for n in mro] + [object])
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (MODULE, name, doc)
    assert type(cls) is type


def test_classes_stand_in_build_order():
    names = [n for n in vars(B) if n in {c[0] for c in CLASSES}]
    order = ["PortmastDriver", "Portdev", "BaseMaster", "CommonMasterDriver", "CommonDrv",
             "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "UdpBaseDriver",
             "BleBaseDriver", "BleMasterDriver", "CommDriver", "UsbCommDriver", "IpCommDriver",
             "IpMasterDriver", "TcpMasterDriver", "SerialBaseDriver", "UsbSerialMasterDriver",
             "UsbSerial"]
    assert names == order
    assert not hasattr(B, "ReqMode") and not hasattr(B, "_AbstractCoroutine")


# -- class tables ---------------------------------------------------------------

def test_isdu_error_tables():
    errors = PM._isduErrors
    assert list(errors) == ["STD", "IQ2"]
    assert PM.isduErrorsDef is errors["STD"]
    assert {c: e["name"] for c, e in errors["STD"].items()} == {
        0x1000: "Master - communication error",
        0x1100: "Master - ISDU error / timeout",
        0x5600: "Master - ISDU checksum error",
        0x5700: "Master - ISDU illegal service primitive",
    }
    assert errors["STD"][0x1100]["descr"] == (
        "The Master generates a negative service response with this ErrorType, if a Read or Write "
        "service is pending longer than the specified I-Service timeout in the Master")
    assert errors["IQ2"] == {
        0x7E00: {"name": "Index and/or subindex discrepancy in start and get ISDU services response"},
        0x7F00: {"name": "On-request data write access in process"},
        0x7F01: {"name": "On-request data read access in process"},
    }
    texts = [t for table in errors.values() for e in table.values() for t in e.values()]
    assert all(e.keys() == {"name", "descr"} for e in errors["STD"].values())
    assert not any(t.endswith(".") for t in texts)


def test_master_driver_tables_and_nested_classes():
    assert PM._identNames[0] == "vendorName" and PM._identNames[-1] == "applicationSpecificTag"
    assert len(PM._identNames) == 9
    assert PM._userDir is None
    assert PM._vendorUrl.startswith("https://")
    assert PM._vendorUrl.endswith("/share/Downloads/Vendor_ID_Table.xml")
    assert PM._vendors == {} and PM._vendorsVersion == 0
    cmds = PM._emptyCommands
    assert type(cmds) is T.MasterCommands and cmds._master is None and cmds.getNames() == ()
    assert B.BaseMaster._emptyCommands is cmds and B.CommonMasterDriver._emptyCommands is cmds

    names = list(vars(PM))
    tables = ["_isduErrors", "isduErrorsDef", "_identNames", "_userDir", "_vendorUrl", "_vendors",
              "_vendorsVersion", "_emptyCommands"]
    nested = ["IpMasterCommands", "MultiDataCapabilities", "MultiDataWriteMode", "BaudRate", "Mode",
              "DioMode", "DataStorageCfg", "DataStorageCmd", "IolVersion", "InspectionLevel"]
    start = names.index("_isduErrors")
    assert names[start:start + 19] == tables + nested + ["__init__"]
    assert names[-1] == "_updateVendorList"
    pd = list(vars(B.Portdev))
    start = pd.index("EventInstance")
    assert pd[start:start + 5] == ["EventInstance", "EventType", "EventMode", "EventSource", "__init__"]


@pytest.mark.parametrize("cls,attr,value", [
    (B.BleBaseDriver, "_discoverTimeout", 15.0),
    (B.BleBaseDriver, "_checkSta", False),
    (B.BleMasterDriver, "_minConnectTimeout", 41.0),
])
def test_transport_class_attributes(cls, attr, value):
    assert type(vars(cls)[attr]) is type(value) and vars(cls)[attr] == value


def test_master_event_tables():
    events = B.CommonMasterDriver._masterEvents
    assert list(events) == ["TMG", "IFM", "STD", "aerwin"]
    tmg, ifm = events["TMG"], events["IFM"]
    assert len(tmg) == 28 and tmg[16] == ("Device has been disconnected: ", "line break",
                                          "device is in operate")
    assert tmg[34] == "an event is send if a port has been resetted"
    assert tmg[72] == "cycle time not matching" and list(tmg)[-1] == 72
    assert events["STD"] == {
        0x1800: "No Device communication (COMLOST)",
        0x1802: "Incorrect VendorID \u2013 Inspection Level mismatch",
        0x1803: "Incorrect DeviceID \u2013 Inspection Level mismatch",
        0x180A: "Backup inconsistency \u2013 identity fault",
        0x180C: "Backup inconsistency \u2013 upload fault",
        0x180D: "Parameter inconsistency \u2013 download fault",
        0x6001: "Revision fault \u2013 incompatible protocol version",
        0xFF22: "No Device communication (COMLOST)",
        0xFF27: "Data Storage upload completed and new data object available",
    }
    assert list(events["aerwin"].items()) == [
        (5, "Device has been disconnected: line break"),
        (154, "Device has been disconnected: device is in operate"),
        (153, "Device ready"),
    ]
    # The module's last statement puts every TMG entry behind ifm's own fourteen.
    assert len(ifm) == 42 and list(ifm)[14:] == list(tmg)
    assert ifm[0x1600] == ("Overvoltage US", "US error message")
    assert ifm[0x180F] == ("Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
                           "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B "
                           "supply and pin 2 + 5")
    assert ifm[2] == "a frame with a CRC error has been received" and ifm[16] is tmg[16]
    assert 0x1600 not in tmg


# -- declared operations --------------------------------------------------------

REQUIRED = object()


def parameters(func):
    """[(name, default or REQUIRED)] of a declared operation; "*"/"**" prefix variadics."""
    (sig, _doc, defaults), = func.__nb_signature__
    defaults = list(defaults or ())
    out = []
    for part in re.search(r"\((.*)\)", sig).group(1).split(", "):
        name = re.match(r"[*\w]+", part).group(0)
        if name in ("self", "cls"):
            continue
        if name == "*":
            out.append((name, None))
            continue
        out.append((name, defaults.pop(0) if " = \\" in part else REQUIRED))
    return out


def unwrap(cls, name):
    member = vars(cls)[name]
    return member.__func__ if isinstance(member, (staticmethod, classmethod)) else member


def same(a, b):
    return a is b or (type(a) is type(b) and a == b)


RANGE = range(16, 25)

SIGNATURES = [
    (PM, "setPortConfig", [("port", REQUIRED), ("pinCQ", None), ("pinDIO", None), ("inBytes", 32),
                           ("outBytes", 32), ("dsCfg", PM.DataStorageCfg.DISABLED),
                           ("iolVer", PM.IolVersion.IOL_11), ("inspLevel", PM.InspectionLevel.NO_CHECK),
                           ("vid", 0), ("did", 0), ("lastPort", True), ("noLock", False), ("check", True)]),
    (PM, "setPortModes", [("ports", REQUIRED), ("pinCQ", None), ("pinDIO", None),
                          ("dsCfg", PM.DataStorageCfg.DISABLED), ("iolVer", PM.IolVersion.IOL_11),
                          ("inspLevel", PM.InspectionLevel.NO_CHECK), ("vid", 0), ("did", 0),
                          ("inBytes", 32), ("outBytes", 32)]),
    (PM, "getDeviceInfo", [("ports", None), ("identIndexes", RANGE), ("logger", None)]),
    (PM, "prepareMultiData", [("func", REQUIRED), ("globalColl", REQUIRED), ("*args", REQUIRED)]),
    (PM, "streamProcessDataStart", [("port", REQUIRED), ("filename", None), ("sampleTimeMs", 100),
                                    ("timedSampling", None), ("iodd", None), ("format", ""),
                                    ("append", False), ("plot", None), ("callback", None),
                                    ("matlabFieldNaming", False), ("readNamedValues", None),
                                    ("maxPlotRows", None), ("**plotFigKwArgs", REQUIRED)]),
    (PM, "registerWaitEvent", [("port", REQUIRED), ("eventcode", None), ("drvmode", None),
                               ("drvsource", None), ("iodd", None), ("command", None), ("args", None),
                               ("kwargs", None)]),
    (PM, "_readVendorListEx", [("file", None), ("path", None)]),
    (B.BaseMaster, "__init__", []),
    (B.CommonMasterDriver, "__init__", [(n, REQUIRED) for n in
                                        ("baseDrv", "address", "options", "connect", "numPorts")]),
    (B.CommonMasterDriver, "_checkAndReactivateIolinkMode",
     [("port", REQUIRED), ("portMode", REQUIRED), ("dsCfg", PM.DataStorageCfg.DISABLED),
      ("outBytes", 32), ("checkConn", False), ("noLock", False)]),
    (B.CommonMasterDriver, "_activatePortsEx", [("ports", None), ("options", None),
                                                ("activatePortsDef", "auto"), ("noLock", False)]),
    (B.Portdev, "getDeviceInfo", [("identIndexes", RANGE), ("data", None)]),
    (B.Portdev, "write", [("index", REQUIRED), ("subIdx", REQUIRED), ("data", REQUIRED),
                          ("simAccessRightsCheck", True), ("simWriteValueCheck", True)]),
    (B.TcpListenerBaseDriver, "__init__", [("driverPaths", None), ("options", None),
                                           ("portNumbering", 0), ("timeout", 5.0)]),
    (B.TcpListenerBaseDriver, "_startListener",
     [(n, REQUIRED) for n in ("address", "port", "netAddr", "name", "threadList", "portAdr",
                              "portList", "subscribedPorts", "listener")]
     + [("dtMs", None), ("dtMsAdr", None), ("listenerDtMs", None), ("shared", False)]),
    (B.TcpListenerBaseDriver, "_stopListener",
     [(n, REQUIRED) for n in ("address", "port", "netAddr", "name", "threadList", "portAdr",
                              "portList", "subscribedPorts")]
     + [("dtMsAdr", None), ("listenerDtMs", None), ("shared", None)]),
    (B.HttpBaseDriver, "_sendRcv", [("address", REQUIRED), ("adr", REQUIRED), ("data", REQUIRED),
                                    ("stat", None), ("auth", None), ("noLock", False), ("timeout", 0),
                                    ("wait", 0), ("req", None)]),
    (B.UdpBaseDriver, "__init__", [("udpPort", REQUIRED), ("driverPaths", None), ("options", None),
                                   ("portNumbering", 0), ("timeout", 2.3)]),
    (B.BleMasterDriver, "reconnect", [("options", None), ("*", None), ("retries", 0), ("delay", 3.0)]),
    (B.TcpMasterDriver, "__init__", [("baseDrv", REQUIRED), ("address", REQUIRED), ("port", REQUIRED),
                                     ("options", None), ("connect", False), ("defTimeout", 2.0),
                                     ("defRecvRetries", 30)]),
    (B.UsbSerialMasterDriver, "__init__", [("baseDrv", REQUIRED), ("address", REQUIRED),
                                           ("options", None), ("connect", False), ("defTimeout", 2.3),
                                           ("defRecvRetries", 3)]),
    (B.UsbSerial, "__init__", [("master", REQUIRED), ("port", REQUIRED), ("iodd", REQUIRED)]),
]


@pytest.mark.parametrize("cls,name,expected", SIGNATURES,
                         ids=[f"{c.__name__}.{n}" for c, n, _ in SIGNATURES])
def test_parameters_and_defaults(cls, name, expected):
    func = unwrap(cls, name)
    if not hasattr(func, "__nb_signature__"):  # wrapped by hybrid_method
        func = getattr(func, "__wrapped__", None) or func.func
    got = parameters(func)
    assert [n for n, _ in got] == [n for n, _ in expected]
    for (n, value), (_, want) in zip(got, expected):
        assert same(value, want), n
    assert func.__qualname__ == f"{cls.__qualname__}.{name}" and func.__module__ == MODULE


def test_defaults_are_made_once():
    pm_range = parameters(PM.getDeviceInfo)[1][1]
    assert list(pm_range) == list(range(16, 25))
    assert parameters(PM.getDeviceInfo)[1][1] is pm_range
    assert parameters(B.Portdev.getDeviceInfo)[0][1] == pm_range


@pytest.mark.parametrize("cls,name,kind", [
    (PM, "_minutesFormat", staticmethod),
    (PM, "getIdentName", staticmethod),
    (PM, "_updateVendorList", staticmethod),
    (B.Portdev, "driverName", classmethod),
    (B.Portdev, "getBaseDriverType", staticmethod),
    (B.Portdev, "parseDirectParameterPage", staticmethod),
    (B.BaseMaster, "driverName", staticmethod),
    (B.CommonMasterDriver, "_evTypeFromRaw", staticmethod),
    (B.CommDriver, "_processEventEx", staticmethod),
    (B.BleBaseDriver, "checkBluetooth", staticmethod),
    (B.HttpBaseDriver, "_checkMacs", staticmethod),
    (B.SerialBaseDriver, "_usbToNameCode", staticmethod),
    (PM, "eventCheckPeriod", property),
    (B.BaseMaster, "eventCheckPeriod", property),
])
def test_operation_kinds(cls, name, kind):
    assert type(vars(cls)[name]) is kind


def test_inherited_operations_are_shared():
    assert B.TcpMasterDriver.reconnect is PM.reconnect
    assert B.HttpBaseDriver.exist is B.EthBaseDriver.exist
    assert "exist" not in vars(B.HttpBaseDriver)
    assert B.TcpMasterDriver.hasConnectionError is B.IpMasterDriver.hasConnectionError
    assert B.UsbSerial.hasIolink is B.CommonDrv.hasIolink


def test_dunder_docs_of_declared_operations():
    assert B.HttpBaseDriver.initHttp.__doc__.endswith(
        "Initialize http manager.\n\nArgs:\n    maxsize (int): max number of concurrent connections")
    assert B.TcpMasterDriver.tcpReconnect.__doc__.endswith("Reconnect TCP socket")
    assert B.UsbSerial.__repr__.__doc__.endswith("Returns the object data in JSON format")


# -- calling declared operations ------------------------------------------------

def minimal(cls):
    """A subclass as a family would write one, made without running any base constructor."""
    return type("Minimal" + cls.__name__, (cls,), {"__init__": lambda self: None})()


def outcome(result):
    """Runs a coroutine object to its end; other results are returned as they are."""
    return asyncio.run(result) if inspect.isawaitable(result) else result


ABSTRACT_CALLS = [
    (B.Portdev, "connected", {}),
    (B.Portdev, "hasIolink", {"diag": True}),
    (B.Portdev, "disconnect", {"options": None, "iodd": None}),
    (B.Portdev, "connect", {"options": {}, "iodd": None}),
    (B.Portdev, "read", {"index": 16, "subIdx": 0, "simAccessRightsCheck": False, "data": None}),
    (B.Portdev, "write", {"index": 24, "subIdx": 0, "data": b"x"}),
    (B.Portdev, "readProcessData", {}),
    (B.Portdev, "writeProcessData", {"pdOut": b"\x01"}),
    (B.Portdev, "transferProcessData", {"pdOut": b"\x01"}),
    (B.Portdev, "getWriteProcessData", {}),
    (B.Portdev, "setWriteProcessDataValid", {"pdValid": True}),
    (B.Portdev, "_updateTimeout", {"minTimeout": 1.0}),
    (B.Portdev, "getBaseDriverType", {}),
    (B.Portdev, "getMasterDriverType", {}),
    (B.Portdev, "driverName", {}),
    (PM, "readEvent", {"port": 1, "timeout": 0}),
    (PM, "setPortConfig", {"port": 0, "inspLevel": PM.InspectionLevel.IDENTICAL, "check": False}),
    (PM, "prepareMultiData", {"func": 1, "globalColl": None}),
    (PM, "getPortMode", {"port": 0, "noLock": True}),
    (B.CommonMasterDriver, "_activatePorts", {"ports": [1], "options": {}, "noLock": True}),
    (B.CommonMasterDriver, "_isPortActive", {"port": 1, "noLock": True}),
    (B.CommonMasterDriver, "_checkAndReactivateIolinkMode", {"port": 1, "portMode": 8, "checkConn": True}),
    (B.CommonDrv, "writeProcessData", {"pdOut": b""}),
    (B.UdpBaseDriver, "_processDiscoverRet", {"data": b"", "addr": ("127.0.0.1", 2000)}),
    (B.UdpBaseDriver, "_processDiscoverData", {"data": b"", "addr": ("127.0.0.1", 2000)}),
    (B.CommDriver, "_processEvent", {"port": 1, "ret": b"", "address": "127.0.0.1",
                                     "parseRawEvent": None}),
    (B.CommDriver, "_processMasterEventsState", {"mode": 1, "code": 2, "instance": 3,
                                                 "address": None, "port": 1}),
    (B.CommDriver, "_checkUpdateEvents", {"address": "127.0.0.1"}),
    (B.BleMasterDriver, "_devDisconnectedCb", {"client": None}),
    (B.BleMasterDriver, "_initAfterConnect", {"client": None}),
    (B.BleMasterDriver, "_cleanupBeforeDisonnect", {"client": None}),
    (B.IpCommDriver, "_getStatusEventAvailableFromBuffer", {"address": "127.0.0.1", "numPorts": 4}),
]


@pytest.mark.parametrize("cls,name,kwargs", ABSTRACT_CALLS,
                         ids=[f"{c.__name__}.{n}" for c, n, _ in ABSTRACT_CALLS])
def test_declared_operations_raise_not_implemented(cls, name, kwargs):
    with pytest.raises(T.NotImplementedAbstract) as e:
        outcome(getattr(minimal(cls), name)(**kwargs))
    assert str(e.value) == "Abstract not implemented"


def test_static_operations_need_no_object():
    with pytest.raises(T.NotImplementedAbstract):
        B.IoddBaseDriver.exist()
    with pytest.raises(T.NotImplementedAbstract):
        B.Portdev.getBaseDriverType()


def test_inert_master_property_refuses_get_and_set():
    obj = minimal(B.BaseMaster)
    with pytest.raises(T.NotSupportedError):
        obj.eventCheckPeriod
    with pytest.raises(T.NotSupportedError):
        obj.eventCheckPeriod = 0.5


@pytest.mark.parametrize("cls,args,kwargs", [
    (B.CommonMasterDriver, (1, "127.0.0.1", None, False), {}),
    (B.UsbSerial, (object(), 1), {}),
    (B.CommDriver, (1,), {}),
    (B.Portdev, (), {"master": None, "port": 1, "iod": None}),
])
def test_constructor_argument_errors(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


def test_argument_errors_are_type_errors():
    obj = minimal(B.UsbCommDriver)
    with pytest.raises(TypeError, match="_processEvent"):
        obj._processEvent(1, b"\x00", "127.0.0.1")
    with pytest.raises(TypeError, match="reconnect"):
        minimal(B.BleMasterDriver).reconnect(None, 1, 2.0)


def test_coroutine_object_protocol():
    coro = minimal(B.BleMasterDriver)._initAfterConnect(None)
    assert asyncio.iscoroutine(coro) and coro.__await__() is coro
    with pytest.raises(T.NotImplementedAbstract):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    closed = minimal(B.BleMasterDriver)._cleanupBeforeDisonnect(None)
    assert closed.close() is None
    with pytest.raises(KeyError):
        minimal(B.BleMasterDriver)._cleanupBeforeDisonnect(None).throw(KeyError("x"))


async def _python_coroutine():
    pass


class _Odd(Exception):
    def __init__(self, *args):
        super().__init__(*args)


@pytest.mark.parametrize("args", [
    (1,), ("x", None), (b"\x01",), (None,), (KeyError("k"), "v"), (KeyError, None, 5), (int,),
    (KeyError,), (KeyError, "v"), (_Odd, (1, 2)), (KeyError, KeyError("same")), (KeyError("k"),),
])
@pytest.mark.parametrize("make", [
    lambda: minimal(B.BleMasterDriver)._cleanupBeforeDisonnect(None),
    lambda: B.BleBaseDriver.checkBluetooth(),
], ids=["declared", "host"])
def test_coroutine_throw_as_the_host_does(make, args):
    # Wrong arguments give the host's TypeError, never a SystemError; an
    # exception thrown into a coroutine that did not start ends it with it.
    def outcome(coro):
        with pytest.raises(BaseException) as got:
            coro.throw(*args)
        coro.close()
        return type(got.value), got.value.args

    assert outcome(make()) == outcome(_python_coroutine())


def test_coroutine_runs_on_another_threads_loop():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="test-loop", daemon=True)
    thread.start()
    try:
        future = asyncio.run_coroutine_threadsafe(minimal(B.BleMasterDriver)._initAfterConnect(None), loop)
        with pytest.raises(T.NotImplementedAbstract):
            future.result(timeout=5)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5)
        loop.close()


# -- constructors that only set up state ----------------------------------------

def test_comm_driver_constructors():
    base = {"events": {}, "eventCounters": {}, "eventOrder": None, "_eventBufferSize": 10,
            "_wrongDevice": {}, "_lostDevice": {}}
    assert vars(B.CommDriver()) == base
    assert vars(B.UsbCommDriver()) == {**base, "_pdStreamBuffer": None}
    ip = B.IpCommDriver()
    assert vars(ip) == {**base, "eventOrder": {}, "_pdStreamBuffer": {}, "_pdUnknownStreams": {}}
    assert ip.events is not B.IpCommDriver().events


def test_ble_master_constructor_takes_its_lock_from_the_factory(monkeypatch):
    locks = []

    def factory():
        locks.append(threading.Lock())
        return locks[-1]

    monkeypatch.setattr(B.IoddBaseDriver, "getThreadingLock", staticmethod(factory), raising=False)
    master = B.BleMasterDriver(None, "AA:BB:CC:DD:EE:FF")
    assert vars(master) == {"_client": None, "_commThreadLock": locks[0], "_hasConnErr": False}
    assert master.hasConnectionError() is False
    master._hasConnErr = True
    assert master.hasConnectionError() is True
