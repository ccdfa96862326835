"""The master driver interface core: construction and identity, the shared
disconnect steps, port arguments, port modes and configuration, page 1 and
the operations the interface leaves to the families."""
import threading
import time

import pytest
import urllib3

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from scripted_master import (D, PM, FrontendDevice, Mode, ScriptedMaster, ScriptedPort,
                             family)  # noqa: F401  (fixture)

ADDR = "127.0.0.5"


class Lines:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level not in ("info", "warning", "debug", "debugPeriodic"):
            raise AttributeError(level)
        return lambda fmt, *args: self.lines.append((level, fmt % args))


@pytest.fixture
def logged(monkeypatch):
    holder = type("Frontend", (), {})()
    holder._logger = Lines()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", holder)
    return holder._logger.lines


@pytest.fixture
def master(family):
    return ScriptedMaster(family, ADDR)


@pytest.fixture
def connected(master):
    master.connect()
    master.calls.clear()
    return master


# ---------------------------------------------------------------- construction

INITIAL = [
    "_connected", "_cachedBridge", "baseDrv", "address", "mac", "numPorts", "_masterInfo",
    "_inspLevels", "_portModes", "_dioModes", "_dioPorts", "_nConnErr", "_reconnectRunning",
    "commands", "_threadLock", "_commThreadLock", "_eventCallback", "_eventCallbacks",
    "_eventCollectionSizes", "_eventCollections", "eventCollectionOrder", "eventCollectionFifo",
    "_eventTimer", "_eventTimerCbActive", "_waitEvents", "_waitEventRets", "eventOrder",
    "_lastEventCheckTime", "_eventCheckPeriod", "_pdTimer", "_pdIodd", "_pdFile", "_pdTimeFormat",
    "_pdWriter", "_pdInitialTime", "_pdStartTime", "_pdSampleTimeMs", "_pdTimedReading",
    "_pdStreamReadNamedValues", "_pdPlot", "_pdCallback", "_pdErrors", "_pdPort", "_pdDelta",
    "_pdTable", "_pdMaxNum", "_plotCanvas", "_plotRoot", "_plotUpdateTimer", "_plotDataAvail",
    "_plotQueues", "_plotCategories", "_plotMutex", "_plotCbAct", "stat"]


def bare(base, address, options=None):
    """A master made by the interface's constructor alone."""
    m = ScriptedMaster.__new__(ScriptedMaster)
    PM.__init__(m, base, address, options)
    return m


def test_initial_state_in_documented_order(family):
    before = time.time()
    m = bare(family, ADDR)
    assert list(vars(m)) == INITIAL
    assert (m._connected, m._cachedBridge, m.baseDrv, m.address, m.mac, m.numPorts) == (
        False, None, family, ADDR, None, 0)
    lists = [m._inspLevels, m._portModes, m._dioModes, m._dioPorts]
    assert lists == [[], [], [], []] and len({id(x) for x in lists}) == 4
    assert type(m.eventOrder).__name__ == "deque" and m.eventOrder is not m.eventCollectionOrder
    assert m._waitEvents == {} and m._waitEventRets == {} and m._eventTimerCbActive is False
    assert before <= m._lastEventCheckTime <= time.time()
    assert (m._eventCollectionSizes, m._eventCheckPeriod) == (10, 0.5)
    assert (m._pdTimeFormat, m._pdErrors, m._pdMaxNum, m._plotCanvas) == ("", 0, 0, {})
    assert m.stat is None and m._commThreadLock is None and not m.connected()
    other = bare(family, "127.0.0.6")
    locks = {id(x) for x in (m._threadLock, m._plotMutex, other._threadLock, other._plotMutex)}
    assert len(locks) == 4 and not m._threadLock.locked()


def test_bridge_gives_address_and_mac(family):
    bridge = family._genMasterBridge("127.0.0.9", "00:11:22", 310, 7, "n", "v", "p", "c", "1.0", "S")
    m = bare(family, bridge)
    assert (m.address, m.mac, m._cachedBridge) == ("127.0.0.9", "00:11:22", bridge)


@pytest.mark.parametrize("address, shown", [(ADDR, ADDR), (5, "5")])
def test_registered_address_is_refused_before_anything_is_assigned(family, address, shown):
    D.commonDrivers.addMasterDriver(address, ScriptedMaster(family, None))
    m = ScriptedMaster.__new__(ScriptedMaster)
    with pytest.raises(T.DriverException) as e:
        PM.__init__(m, family, address, None, False)
    assert e.value.message == f'Scripted master already active for "{shown}"'
    assert vars(m) == {}


@pytest.mark.parametrize("address", [None, ""])
def test_empty_address_skips_the_registry(family, address):
    D.commonDrivers.addMasterDriver("", ScriptedMaster(family, None))
    assert bare(family, address).address == address


@pytest.mark.parametrize("options, minimum, default, period", [
    (None, 0.1, 0.5, 0.5),
    ({"eventCheckPeriod": 0.05}, 0.1, 0.5, 0.1),
    ({"eventCheckPeriod": -1}, 0.1, 0.5, 0.1),
    ({"eventCheckPeriod": 0}, 0.1, 0.5, 0),
    ({"eventCheckPeriod": 2.0}, 0, 0.5, 0),
    ({"eventCheckPeriod": 2.0}, None, 0.5, None),
    ({}, 0.15, 0.25, 0.25),
    ({"eventCheckPeriod": 0.3}, 0.15, 0.25, 0.3),
])
def test_event_check_period_from_options(family, monkeypatch, options, minimum, default, period):
    monkeypatch.setattr(ScriptedMaster, "MIN_PERIOD", minimum)
    monkeypatch.setattr(ScriptedMaster, "DEFAULT_PERIOD", default)
    assert bare(family, ADDR, options)._eventCheckPeriod == period


def test_collection_size_option_is_kept_unchanged(family):
    sizes = [1, 0, 3]
    assert bare(family, ADDR, {"eventCollectionSize": sizes})._eventCollectionSizes is sizes


def test_identity_operations_ask_the_base_driver(master, family, monkeypatch):
    info = {"name": "Scripted", "version": "2.0", "build": "5", "date": "2024-02-02"}
    assert master.getDriverInfo() == info and master.isValid() is True
    monkeypatch.setattr(ScriptedMaster, "getDriverInfo", lambda self: {"version": "9.9"})
    assert master.getDriverVersion() == "9.9"
    family._active = False
    assert master.isValid() is False
    assert master.refreshOptions({"eventCheckPeriod": 1}) is None
    stat = master._getStat(2)
    assert type(stat) is T.DevStatistics and stat is D.globalStat.getDevStatistics(master, 2)


@pytest.mark.parametrize("cached, asks", [(None, True), ({}, True), ({"Vendor Name": "x"}, False)])
def test_cached_master_info(master, cached, asks):
    master._masterInfo = cached
    result = master.getCachedMasterInfo()
    assert (("getMasterInfo",) in master.calls) is asks
    assert result is (master.info if asks else cached)


# ---------------------------------------------------------------- abstract operations

ABSTRACT = [
    ("getMasterInfo", ()), ("getPortmastBridge", ()), ("hasConnectionError", ()),
    ("connect", ()), ("disconnect", ()), ("_hasData", ()), ("getPortMode", (0,)),
    ("getPortConfig", (0,)), ("setPortConfig", (0,)), ("isWrongDevice", (None,)),
    ("_getWrongDeviceInfo", (0,)), ("getLostDeviceInfo", (0,)), ("read", (0, 16)),
    ("write", (0, 16, 0, b"x", None)), ("readProcessData", (0, None)),
    ("writeProcessData", (0, b"\x01", None)), ("transferProcessData", (0, b"", None)),
    ("getWriteProcessData", (0, None)), ("readDigitalInput", (0, None)),
    ("writeDigitalOutput", (0, 1, None)), ("getWriteDigitalOutput", (0, None)),
    ("readSioInput", (0, None)), ("writeSioOutput", (0, 1, None)), ("getWriteSioOutput", (0, None)),
    ("getDeviceInfo", ()), ("getDevices", ()), ("prepareMultiData", (1, None, "dev")),
    ("readMultiData", ([], None)), ("writeMultiData", ([], None, {}, 0)),
    ("driverName", ()), ("getBaseDriverType", ()), ("getDriverType", ()),
]


@pytest.mark.parametrize("name, args", ABSTRACT, ids=[a[0] for a in ABSTRACT])
def test_family_operations_are_abstract(family, name, args):
    m = bare(family, None)
    with pytest.raises(T.NotImplementedAbstract, match="^Abstract not implemented$"):
        getattr(PM, name)(m, *args) if name not in ("driverName", "getBaseDriverType",
                                                    "getDriverType") else getattr(PM, name)()


def test_multi_data_capabilities_raise_the_host_error():
    with pytest.raises(NotImplementedError) as e:
        try:
            PM.multiDataCapabilities()
        except T.NotImplementedAbstract:
            pytest.fail("caught as NotImplementedAbstract")
    assert type(e.value) is NotImplementedError and str(e.value) == ""


def test_documented_texts_of_the_port_operations():
    assert PM.getPortMode.__doc__.endswith("Get port mode.")
    assert PM.setPortConfig.__doc__.endswith("Set port mode.")
    assert PM.hasIolink.__doc__.endswith("Get IO-Link mode")
    assert PM._getPorts.__doc__.endswith("Get list of master port ids.")
    assert "Empty tuple, if no inspection level set." in PM.getCachedInspectionLevel.__doc__


# ---------------------------------------------------------------- connection and disconnect

def test_connection_state_follows_connect_and_disconnect(master):
    assert master.connected() is False
    master.connect()
    assert master.connected() is True and D.commonDrivers.checkActiveMasterDriver(ADDR)
    master.disconnect()
    assert master.connected() is False and not D.commonDrivers.checkActiveMasterDriver(ADDR)
    assert [c[0] for c in master.calls] == ["open", "getMasterInfo", "stopEventTimer", "close"]


def test_connect_statistic(master):
    master.connect()
    view = master.stat
    assert type(view) is T.MasterStatistics and view is D.globalStat.getMasterStatistics(master)
    master._connectStat(0.25)
    assert master.stat is view and view.masterConnectDuration.count == 2
    assert not master._threadLock.locked()


def test_disconnect_master_outside_the_registry_changes_nothing(master):
    master._connected = True
    assert master._disconnectMaster(force=True) is None
    assert master._connected is True


def test_refused_disconnect_leaves_everything(connected):
    ScriptedPort(connected, 1)
    with pytest.raises(T.LinquoException) as e:
        connected.disconnect()
    assert e.value.message == ("Master has active connections to devices: 127.0.0.5. "
                               "Use force to disconnect anyway.")
    assert connected._connected and D.commonDrivers.checkActiveMasterDriver(ADDR)
    assert connected.calls == []
    assert connected._disconnectMaster(force=True, checkOnly=True) is None
    assert connected._connected and list(D.commonDrivers.getPorts(ADDR)) == [1]


def test_forced_disconnect_disconnects_front_end_then_device(connected):
    calls = connected.calls
    ScriptedPort(connected, 2, FrontendDevice(calls))
    ScriptedPort(connected, 0)
    opts = {"x": 1}
    connected.disconnect(options=opts, force=True)
    assert calls == [("stopEventTimer", True, True), ("close",), ("frontend.disconnect",),
                     ("device.disconnect", 2, opts), ("device.disconnect", 0, opts)]
    assert not connected._connected and not D.commonDrivers.checkActiveMasterDriver(ADDR)


def test_registry_origin_keeps_the_entry(connected):
    connected._disconnectMaster(removeDriverOrigin=True)
    assert connected._connected is False and D.commonDrivers.checkActiveMasterDriver(ADDR)


def port_modes_set(m):
    return [(c[1], c[2], c[11]) for c in m.calls if c[0] == "setPortConfig"]


@pytest.mark.parametrize("mode", ["operate", "OPERATE", Mode.OPERATE, 8])
def test_disconnect_port_mode_sets_all_ports(connected, mode):
    connected.disconnect({"disconnectPortMode": mode})
    assert port_modes_set(connected) == [(0, 8, False), (1, 8, False), (2, 8, False), (3, 8, True)]
    assert all(type(c[2]) is Mode for c in connected.calls if c[0] == "setPortConfig") or mode == 8


def test_unknown_port_mode_is_logged_and_the_disconnect_goes_on(connected, logged):
    connected.disconnect({"disconnectPortMode": "bogus"})
    assert port_modes_set(connected) == [] and ("info", "Mode 'bogus' not defined") in logged
    assert not connected.connected()


def test_failing_port_mode_is_logged(connected, logged, monkeypatch):
    def refuse(*args, **kwargs):
        raise T.NotSupportedError("Port mode not supported")
    monkeypatch.setattr(connected, "setPortConfig", refuse)
    connected.disconnect({"disconnectPortMode": "inactive"})
    assert ("info", "Port mode not supported") in logged and not connected.connected()


@pytest.mark.parametrize("options, check", [({"disconnectPortMode": "operate"}, True), (None, False),
                                            ({}, False)])
def test_port_modes_untouched(connected, options, check):
    connected._disconnectDefault(None, options, check, defMode=Mode.INACTIVE)
    assert port_modes_set(connected) == []


def test_default_mode_applies_when_options_name_none(connected):
    connected._disconnectDefault(2, {"other": 1}, defMode=Mode.INACTIVE)
    assert port_modes_set(connected) == [(2, Mode.INACTIVE, True)]


def test_device_disconnect_stops_its_stream_only(connected, logged):
    connected.streamingPort = 1
    connected._disconnectDefault(3)
    assert connected.calls == []
    connected._disconnectDefault(1)
    assert connected.calls == [("streamProcessDataStop", 1)]
    assert logged == [("warning", "127.0.0.5: Disconnecting while streaming active. Stopping it.")]


def test_disconnect_meets_a_running_tick(connected):
    """A tick holds _threadLock only while it marks itself and handles an
    event; the disconnect must let it finish before it stops the timer, and
    must not hold the lock while it waits."""
    calls, lock = connected.calls, connected._threadLock
    started = threading.Event()

    def tick():
        with lock:
            connected._eventTimerCbActive = True
        started.set()
        time.sleep(0.2)              # reading from the master, without the lock
        with lock:                   # handling the event
            calls.append(("tick handled",))
        with lock:
            connected._eventTimerCbActive = False
            calls.append(("tick end",))

    timer = T.RepeatTimer("EventTimer (Scripted: 127.0.0.5)", 0.01, tick)
    connected._eventTimer = timer
    timer.start()
    assert started.wait(5)
    connected.disconnect()
    names = [c[0] for c in calls]
    assert names[-4:] == ["tick handled", "tick end", "stopEventTimer", "close"]
    assert names.count("tick end") == names.count("tick handled")
    assert calls[-2] == ("stopEventTimer", True, True)
    assert not timer.is_alive() and connected._eventTimer is None


def test_stop_all_threads(connected):
    connected.streamingPort = 2
    connected.stopAllThreads()
    assert connected.calls == [("streamProcessDataStop", None), ("eventCheckPeriod", 0)]
    connected.calls.clear()
    connected.stopAllThreads()
    assert connected.calls == []


def test_stop_all_threads_ends_polling_when_the_stream_stop_fails(connected, monkeypatch):
    connected.streamingPort = 0

    def broken(*args):
        raise T.LinquoException("No stream data found")
    monkeypatch.setattr(connected, "streamProcessDataStop", broken)
    with pytest.raises(T.LinquoException, match="No stream data found"):
        connected.stopAllThreads()
    assert connected.calls == [("eventCheckPeriod", 0)]


def test_refresh_hook_does_nothing(master):
    assert master._checkRefreshConnection() is None and master.calls == []


# ---------------------------------------------------------------- port arguments

PARSE = [
    (None, None, [0, 1, 2, 3]), (None, 7, [0, 1, 2, 3]), (None, [9, 9], [0, 1]),
    (None, [0] * 6, [0, 1, 2, 3, 4, 5]), (None, (9, 9), [0, 1, 2, 3]), (2, None, [2]),
    (-1, None, [3]), (-4, None, [0]), (-5, None, [-5]), (4, None, [4]), (7, None, [7]),
    ([0, 2], None, [0, 2]), ([3, -1, 3], None, [3, 3, 3]), ((1, 3), None, [1, 3]), ({2}, None, [2]),
    (range(1, 3), None, [1, 2]), (2.9, None, [2]), (-1.5, None, [3]), (True, None, [1]),
    ("2", None, [2]), ([], None, []), ([1, 1], None, [1, 1]),
]


@pytest.mark.parametrize("ports, data, parsed", PARSE)
def test_parse_ports(master, ports, data, parsed):
    result = master._parsePorts(ports, data)
    assert result == parsed and all(type(p) is int for p in result)


def test_parse_ports_with_unknown_port_count_and_argument_untouched(master):
    ports = [3, -1]
    assert master._parsePorts(ports) == [3, 3] and ports == [3, -1]
    master.numPorts = 0
    assert master._parsePorts(None) == [] and master._parsePorts([-1, 2]) == [-1, 2]


@pytest.mark.parametrize("ports, error", [("x", ValueError), ([1, None], TypeError), (object(), TypeError)])
def test_parse_ports_conversion_errors(master, ports, error):
    with pytest.raises(error):
        master._parsePorts(ports)


def test_get_ports(connected):
    assert connected._getPorts() == [0, 1, 2, 3]
    assert connected._getPorts(True) == [] and connected._getPorts(False) == [0, 1, 2, 3]
    ScriptedPort(connected, 3)
    ScriptedPort(connected, 1)
    assert connected._getPorts(True) == [3, 1]
    assert connected._getPorts(0) == [0, 2]


@pytest.mark.parametrize("num, ports, multi", [
    (4, None, True), (4, 2, False), (4, [2], False), (4, [0, 1], True), (4, (0,), False),
    (4, [3, 3], True), (4, [-1], False), (1, None, False), (1, [0, 1], False), (0, None, False),
])
def test_is_multi_ports(master, num, ports, multi):
    master.numPorts = num
    assert bool(master._isMultiPorts(ports)) is multi


@pytest.mark.parametrize("ret, ports, single", [
    ([5], 2, True), ([5], 2.0, True), ([5], True, True), ([5], [2], False), ([5], None, False),
    ([5], "2", False), ([], 2, False), ([5, 6], 2, False),
])
def test_is_single_port_ret(ret, ports, single):
    assert PM.isSinglePortRet(ret, ports) is single


@pytest.mark.parametrize("data, index, islist, length, value", [
    (["a", "b"], 0, True, 2, "a"), (["a", "b"], 5, True, 2, "b"), (b"xy", 3, False, 0, b"xy"),
])
def test_extract_data(data, index, islist, length, value):
    assert PM.extractData(data, index, islist, length) == value


def test_extract_data_of_an_empty_list():
    with pytest.raises(IndexError):
        PM.extractData([], 0, True, 0)


F = B.MultiDataFunc


class DeviceObject:
    def __init__(self, address, port):
        self.port = (address, port)


def test_multi_data_port_of_master_and_device_entries():
    dev = DeviceObject("127.0.0.77", 3)
    assert PM._getMultiDataPort(F.DEVICE | F.READ, (dev, 16, 0)) == ([3], dev)
    assert PM._getMultiDataPort(F.READ, (None, 16)) == (None, None)
    assert PM._getMultiDataPort(F.READ_PROCESS_DATA, ([0, 2],)) == ([0, 2], None)
    with pytest.raises(AttributeError):
        PM._getMultiDataPort(F.DEVICE, (object(),))


@pytest.mark.parametrize("numbering, port", [(0, 2), (1, 2)])
def test_device_entries_address_the_device_port(family, numbering, port):
    """The device record shows the port as users count it; the entry must
    name the master's own port whatever the base driver's numbering."""
    family.portNumbering = numbering
    m = ScriptedMaster(family, ADDR)
    record = T.IoddDev(m, ADDR, port, "Hub", "H-4")
    assert record.port == (ADDR, port + numbering)
    assert PM._getMultiDataPort(F.DEVICE | F.READ, (record, 16)) == ([port], record)
    # A front-end object that carries only the pair: the registry names the master.
    assert PM._getMultiDataPort(F.DEVICE | F.READ, (DeviceObject(ADDR, port + numbering), 16))[0] == [port]


@pytest.mark.parametrize("coll, multi", [
    ([(F.DEVICE | F.READ, None, DeviceObject("a", 1)), (F.DEVICE | F.WRITE, None, DeviceObject("a", 2))],
     False),
    ([(F.DEVICE | F.READ, None, DeviceObject("a", 1)), (F.READ, None, 2)], True),
    ([(F.READ_PROCESS_DATA, None, 1), (F.READ_PROCESS_DATA, None, 2)], False),
    ([(F.READ, None, 2), (F.WRITE, None, 2)], False),
    ([(F.READ, None, 1), (F.WRITE | F.RAW, None, 3)], True),
    ([], False),
])
def test_is_multi_port_var(coll, multi):
    assert PM._isMultiPortVar(coll) is multi


@pytest.mark.parametrize("coll, error", [([(F.READ,)], ValueError), ([(F.READ, None)], IndexError)])
def test_is_multi_port_var_short_entries(coll, error):
    with pytest.raises(error):
        PM._isMultiPortVar(coll)


# ---------------------------------------------------------------- port modes and caches

@pytest.mark.parametrize("mode, level", [
    (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
    (Mode.SIO_INPUT, 0), (Mode.STARTUP, 0), (Mode.UNKNOWN, 0), (None, 0), (8, 2), (7, 1), (42, 0),
    (8.0, 2), ("8", 0), (2**70, 0),
])
def test_iolink_level_of_a_mode(mode, level):
    assert PM._hasIolink(mode) == level


def test_has_iolink(master):
    master._portModes[1] = Mode.OPERATE
    assert master.hasIolink(1) == -1 and master.calls == []
    master._connected = True
    assert master.hasIolink(1) == 2 and master.calls == []
    master.modes[2] = Mode.PREOPERATE
    assert master.hasIolink(2) == 1 and master.calls == [("getPortMode", 2)]
    assert master._portModes[2] is None
    with pytest.raises(IndexError):
        master.hasIolink(4)


@pytest.mark.parametrize("getter, cache", [("getCachedPortMode", "_portModes"),
                                           ("getCachedDioMode", "_dioModes"),
                                           ("getCachedInspectionLevel", "_inspLevels")])
def test_cached_getters(master, getter, cache):
    get = getattr(master, getter)
    assert get(0) is None and master.calls == [("getPortConfig", 0)]
    getattr(master, cache)[3] = "known"
    assert get(-1) == "known" and len(master.calls) == 1
    with pytest.raises(IndexError):
        get(4)


def test_cached_getter_reads_what_get_port_config_stored(master, monkeypatch):
    def config(port):
        master._dioModes[port] = PM.DioMode.INPUT
    monkeypatch.setattr(master, "getPortConfig", config)
    assert master.getCachedDioMode(2) is PM.DioMode.INPUT


NC, IDENT = PM.InspectionLevel.NO_CHECK, PM.InspectionLevel.IDENTICAL


@pytest.mark.parametrize("level, vid, did, entry", [
    (NC, 1, 2, ()), (IDENT, 0x123, 0x456, (0x123, 0x456)), (IDENT, None, 2, "old"), (None, 1, 2, "old"),
])
def test_set_cached_insp_level(master, level, vid, did, entry):
    master._inspLevels[1] = "old"
    master._setCachedInspLevel(1, level, vid, did)
    assert master.getCachedInspectionLevel(1) == entry


@pytest.mark.parametrize("level, vid, did, ok", [
    (NC, 0, 0, True), (NC, None, None, True), (IDENT, 0x123, 0x456, True), (IDENT, 0x123, 0, False),
    (PM.InspectionLevel.COMPATIBLE, None, 1, False), (PM.InspectionLevel.FAMILY_COMPATIBLE, 0, 0, False),
])
def test_check_validation_cfg(level, vid, did, ok):
    if ok:
        assert PM.checkValidationCfg(level, vid, did) is None
    else:
        with pytest.raises(ValueError) as e:
            PM.checkValidationCfg(level, vid, did)
        assert str(e.value) == 'No vendor and device ID specified along with "compatible" inspection level'


@pytest.mark.parametrize("entry, vid, did, wrong", [
    ((0x123, 0x456), 0x123, 0x456, False), ((0x123, 0x456), 0x123, 0x457, True),
    ((0x123, 0x456), 0x124, 0x456, True), ((), 1, 2, False),
])
def test_check_wrong_device_by_identity(master, entry, vid, did, wrong):
    master._inspLevels[2] = entry
    assert master.checkWrongDevice(2, vid, did) is wrong


def test_check_wrong_device_by_event_reads_no_cache(master):
    master.wrongEvents[2] = True
    assert master.checkWrongDevice(2, 1, 1) is True and master.calls == []
    master.wrongEvents[2] = False
    assert master.checkWrongDevice(2, 1, 1) is False and master.calls == [("getPortConfig", 2)]


@pytest.mark.parametrize("error, wrong", [
    (urllib3.exceptions.ReadTimeoutError(None, "/", "read timed out"), False),
    (urllib3.exceptions.MaxRetryError(None, "/"), False),
    (ConnectionRefusedError(111, "refused"), False),
    (KeyError("port"), KeyError),
])
def test_check_wrong_device_when_the_master_cannot_answer(master, monkeypatch, error, wrong):
    def config(port):
        raise error
    monkeypatch.setattr(master, "getPortConfig", config)
    if wrong is KeyError:
        with pytest.raises(KeyError):
            master.checkWrongDevice(0, 1, 1)
    else:
        assert master.checkWrongDevice(0, 1, 1) is wrong


@pytest.mark.parametrize("ports, modes", [
    (None, [0, 1, 2, 3]), ([2], [2]), ([], []), (2, 2), (-2, 2), ((1, 3), 1),
])
def test_get_port_modes(master, ports, modes):
    master.modes = [Mode(m) for m in (0, 1, 2, 3)]
    assert master.getPortModes(ports) == modes


def test_get_port_modes_of_an_empty_tuple(master):
    with pytest.raises(IndexError):
        master.getPortModes(())


def test_set_port_modes_configures_the_last_parsed_port_last(master):
    master.setPortModes([3, 1], Mode.SIO_OUTPUT, PM.DioMode.INPUT, vid=0x12, did=0x34, inBytes=2)
    common = (Mode.SIO_OUTPUT, PM.DioMode.INPUT, 2, 32, PM.DataStorageCfg.DISABLED,
              PM.IolVersion.IOL_11, NC, 0x12, 0x34)
    assert master.calls == [("setPortConfig", 3, *common, False, False, True),
                            ("setPortConfig", 1, *common, True, False, True)]
    master.calls.clear()
    master.setPortModes(-1)
    assert [c[1:3] + c[11:] for c in master.calls] == [(3, None, True, False, True)]


def test_set_port_modes_without_ports(master):
    with pytest.raises(IndexError):
        master.setPortModes([])
    master.numPorts = 0
    with pytest.raises(IndexError):
        master.setPortModes(None)
    assert master.calls == []


def test_is_streaming_active(master):
    assert PM.isStreamingActive(master) is None and PM.isStreamingActive(master, 2) is None
    master._pdTimer, master._pdPort = object(), 2
    assert [PM.isStreamingActive(master, p) for p in (None, 2, 1)] == [True, True, False]


# ---------------------------------------------------------------- page 1, names, pin values

@pytest.fixture
def parser(monkeypatch):
    seen = []

    def parse(page, subIdx=0):
        seen.append(page)
        if len(page) < 16:
            raise ValueError("page too short")
        return ("info", 2, 1, 2.0)
    monkeypatch.setattr(B.Portdev, "parseDirectParameterPage", staticmethod(parse))
    return seen


def test_read_page1_reads_the_whole_page(master, parser):
    master.pages[1] = bytes(16)
    assert master.readPage1(1, iodd="dd", noLock=True) == ("info", 2, 1, 2.0)
    assert master.calls == [("read", 1, 0, 0, master._getStat(1), "dd", True)]
    assert parser == [bytes(16)]


@pytest.mark.parametrize("none_if_exception", [False, True])
def test_read_page1_without_data(master, parser, none_if_exception):
    assert master.readPage1(0, noneIfException=none_if_exception) == (None, None, None, None)
    assert parser == []


def test_read_page1_failure(master, parser):
    master.pages[2] = T.CommException("no answer")
    with pytest.raises(T.DriverException) as e:
        master.readPage1(2)
    assert e.value.message == "Device not found: no answer"
    assert master.readPage1(2, noneIfException=True) == (None, None, None, None)


def test_read_page1_parser_errors_pass_through(master, parser):
    master.pages[3] = b"\x00\x01"
    with pytest.raises(ValueError, match="page too short"):
        master.readPage1(3, noneIfException=True)


@pytest.mark.parametrize("index, var, name", [
    (16, None, "vendorName"), (24, None, "applicationSpecificTag"), (21, {"name": "x"}, "serialNumber"),
    (25, None, "Index 25"), (15, None, "Index 15"), (64, {"name": "Custom"}, "Custom"), (64, {}, "Index 64"),
])
def test_ident_names(index, var, name):
    assert PM.getIdentName(index, var) == name


def test_ident_name_without_name_entry():
    with pytest.raises(KeyError):
        PM.getIdentName(64, {"index": 64})


@pytest.mark.parametrize("val, truth", [
    (b"\x00\x00", False), (b"", False), (b"\x00\x01", True), (bytearray(b"\x80"), True), (0, False),
    (None, False), (2, True), ("", False), ("0", True),
])
def test_bool_value(val, truth):
    assert PM.getBoolValue(val) is truth
