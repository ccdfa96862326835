"""Device drivers: Portdev (construction, identity from page 1, forwarding) and CommonDrv."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from frontend import FrontEnd

PM = B.PortmastDriver
Mode = PM.Mode

GOLDEN = bytes.fromhex("00 0A 64 1B 11 83 02 00 2A 00 01 02 00 00 00 00")
PAGE1 = B.Portdev.parseDirectParameterPage(GOLDEN)


# -- a scripted master and a device family --------------------------------------

MASTER_OPS = [
    "isStreamingActive", "isValid", "getDeviceInfo", "getMasterInfo", "readDigitalInput",
    "writeDigitalOutput", "getWriteDigitalOutput", "readSioInput", "writeSioOutput",
    "getWriteSioOutput", "streamProcessDataStart", "streamProcessDataStop",
    "streamProcessDataEstimatedTime", "streamProcessDataGetNumErrors", "getStreamTable", "readEvent",
    "getStatusEventAvailable", "getStatusPdInvalid", "getEventCallback", "setEventCallback",
    "getEventCollectionSize", "setEventCollectionSize", "getEventCollection", "clearEventCollection",
    "readPage1", "getPortMode", "readProcessData", "writeProcessData", "transferProcessData",
    "getWriteProcessData",
]


def _recorder(name):
    def op(self, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.answers.get(name, ("answer", name))
        if isinstance(answer, BaseException):
            raise answer
        return answer
    op.__name__ = name
    return op


class ScriptedMaster(PM):
    """A master driver that records every call and answers from `answers`."""

    def __init__(self, baseDrv, address="127.0.0.1", numPorts=4):
        self.baseDrv = baseDrv
        self.address = address
        self._portModes = [None] * numPorts
        self.calls = []
        self.answers = {}


for _name in MASTER_OPS:
    setattr(ScriptedMaster, _name, _recorder(_name))


class FakeBase:
    @staticmethod
    def driverName():
        return "FAKE-IP"


class Device(B.CommonDrv):
    """A device driver as a family writes one."""

    @staticmethod
    def getBaseDriverType():
        return FakeBase

    def connected(self):
        return self._connected

    def _updateTimeout(self, minTimeout):
        self.timeouts.append(minTimeout)


@pytest.fixture
def store(monkeypatch):
    store = T.Statistics([Device])
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", store)
    return store


@pytest.fixture
def master(store):
    return ScriptedMaster(FakeBase())


def make_device(master, port=2, connected=True, pd=(4, 1)):
    dev = Device(master, port, FrontEnd())
    dev.timeouts = []
    dev._connected = connected
    dev.pdInByteLength, dev.pdOutByteLength = pd
    return dev


@pytest.fixture
def dev(master):
    return make_device(master)


# -- construction and identity --------------------------------------------------

def test_new_driver(master, store):
    iodd = FrontEnd()
    dev = Device(master=master, port=1, iodd=iodd)
    assert list(vars(dev).items()) == [
        ("baseDrv", master.baseDrv), ("master", master), ("port", 1), ("iodd", iodd),
        ("_connectediodd", None), ("_connected", False), ("_isduSupport", None),
        ("_masterCycleTimeSec", None), ("vendorId", 0), ("deviceId", 0), ("pdInByteLength", None),
        ("pdOutByteLength", None), ("varPdStatus", None), ("_devIdent", None), ("_page1", None),
        ("stat", store.getDevStatistics(dev)),
    ]
    assert type(dev.stat) is T.DevStatistics
    assert Device(master, 1, None).stat is dev.stat
    assert (dev.getCachedPage1(), dev.getCachedDevIdent(), dev.hasIsduSupport()) == (None, None, None)
    assert master.calls == []


def test_base_driver_argument(master, store):
    other = FakeBase()
    assert Device(master, 0, None, baseDrv=other).baseDrv is other
    assert Device(master, 0, None, None).baseDrv is master.baseDrv
    with pytest.raises(AttributeError):
        Device(None, 0, None)


def test_construction_needs_the_statistics_store(master, monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", None)
    with pytest.raises(AttributeError):
        Device(master, 0, None)


def test_driver_name_is_the_family_name(master):
    assert Device.driverName() == "FAKE-IP"
    with pytest.raises(T.NotImplementedAbstract):
        B.CommonDrv.driverName()
    with pytest.raises(T.NotImplementedAbstract):  # the statistics selector asks for the name
        B.CommonDrv(master, 0, None)


# -- forwarding to the master ---------------------------------------------------

PORT = 2
FE_LOGGER = object()
DEFAULT_STREAM = (PORT, None, 100, None, None, "", False, None, None, False, None, None)

# (device operation, args, kwargs) -> (master operation, args, kwargs, device result is the master's)
FORWARDING = [
    ("isStreamingActive", (), {}, "isStreamingActive", (PORT,), {}, True),
    ("isValid", (), {}, "isValid", (), {}, True),
    ("getDeviceInfo", (), {}, "getDeviceInfo", (PORT, range(16, 25), FE_LOGGER), {}, True),
    ("getDeviceInfo", ([16, 17], b"x"), {}, "getDeviceInfo", (PORT, [16, 17], FE_LOGGER), {}, True),
    ("getMasterInfo", (), {}, "getMasterInfo", (), {}, True),
    ("readDigitalInput", (), {}, "readDigitalInput", (PORT, "STAT"), {}, True),
    ("writeDigitalOutput", (1,), {}, "writeDigitalOutput", (PORT, 1, "STAT"), {}, False),
    ("getWriteDigitalOutput", (), {}, "getWriteDigitalOutput", (PORT, "STAT"), {}, True),
    ("readSioInput", (), {}, "readSioInput", (PORT, "STAT"), {}, True),
    ("writeSioOutput", (), {"value": 0}, "writeSioOutput", (PORT, 0, "STAT"), {}, False),
    ("getWriteSioOutput", (), {}, "getWriteSioOutput", (PORT, "STAT"), {}, True),
    ("streamProcessDataStart", (), {}, "streamProcessDataStart", DEFAULT_STREAM, {}, False),
    ("streamProcessDataStart", ("f.txt", 20), {"plot": [["x"]], "figsize": (4, 3), "dpi": 80},
     "streamProcessDataStart",
     (PORT, "f.txt", 20, None, None, "", False, [["x"]], None, False, None, None),
     {"figsize": (4, 3), "dpi": 80}, False),
    ("streamProcessDataStop", (), {}, "streamProcessDataStop", (PORT, 0, 0), {}, True),
    ("streamProcessDataStop", (5,), {"maxDurationSecs": 1.5}, "streamProcessDataStop", (PORT, 5, 1.5),
     {}, True),
    ("streamProcessDataEstimatedTime", (), {"maxNumber": 7}, "streamProcessDataEstimatedTime",
     (PORT, 7, 0), {}, True),
    ("streamProcessDataGetNumErrors", (), {}, "streamProcessDataGetNumErrors", (), {}, True),
    ("getStreamTable", (), {}, "getStreamTable", (), {}, True),
    ("readEvent", (), {}, "readEvent", (PORT,), {}, True),
    ("getStatusEventAvailable", (), {}, "getStatusEventAvailable", (PORT,), {}, True),
    ("getStatusPdInvalid", (), {}, "getStatusPdInvalid", (PORT,), {}, True),
    ("getEventCallback", (), {}, "getEventCallback", (PORT,), {}, True),
    ("setEventCallback", (), {}, "setEventCallback", (PORT, None, None), {}, False),
    ("setEventCallback", (print,), {"iodd": "IODD"}, "setEventCallback", (PORT, print, "IODD"), {}, False),
    ("getEventCollectionSize", (), {}, "getEventCollectionSize", (PORT,), {}, True),
    ("setEventCollectionSize", (), {"size": 3}, "setEventCollectionSize", (PORT, 3), {}, True),
    ("getEventCollection", (), {}, "getEventCollection", (PORT,), {}, True),
    ("clearEventCollection", (), {}, "clearEventCollection", (PORT,), {}, False),
    ("readProcessData", (), {}, "readProcessData", (PORT, "STAT"), {}, True),
    ("writeProcessData", (b"\x01",), {}, "writeProcessData", (PORT, b"\x01", "STAT"), {}, True),
    ("transferProcessData", (), {"pdOut": b"\x02"}, "transferProcessData", (PORT, b"\x02", "STAT"), {},
     True),
    ("getWriteProcessData", (), {}, "getWriteProcessData", (PORT, "STAT"), {}, True),
]


@pytest.mark.parametrize("op,args,kwargs,master_op,master_args,master_kwargs,returns", FORWARDING,
                         ids=[f"{f[0]}-{i}" for i, f in enumerate(FORWARDING)])
def test_forwarding(master, op, args, kwargs, master_op, master_args, master_kwargs, returns):
    dev = make_device(master, port=PORT)
    dev.iodd._logger = FE_LOGGER
    dev.stat = "STAT"
    master._portModes[PORT] = Mode.OPERATE
    result = getattr(dev, op)(*args, **kwargs)
    assert master.calls == [(master_op, master_args, master_kwargs)]
    assert result == (("answer", master_op) if returns else None)


def test_stream_keywords_are_a_copy(dev, master):
    extra = {"figsize": (4, 3)}
    dev.streamProcessDataStart(**extra)
    assert master.calls[0][2] == extra and master.calls[0][2] is not extra


# -- pin guards -----------------------------------------------------------------

PIN_OPS = [("readDigitalInput", ()), ("writeDigitalOutput", (1,)), ("getWriteDigitalOutput", ()),
           ("readSioInput", ()), ("writeSioOutput", (0,)), ("getWriteSioOutput", ())]


@pytest.mark.parametrize("op,args", PIN_OPS)
def test_pin_operations_refuse_a_device_that_is_not_connected(master, op, args):
    dev = make_device(master, connected=False)
    with pytest.raises(T.NotConnectedException) as e:
        getattr(dev, op)(*args)
    assert str(e.value) == "not connected" and master.calls == []
    dev.master = None  # refused before the master is looked at
    with pytest.raises(T.NotConnectedException):
        getattr(dev, op)(*args)


def test_readers_and_master_info_without_a_master(dev):
    dev.master = None
    assert (dev.readDigitalInput(), dev.readSioInput(), dev.getMasterInfo()) == (0, 0, None)


def test_master_errors_pass_unchanged(dev, master):
    error = T.CommException("no answer")
    master.answers["readDigitalInput"] = error
    with pytest.raises(T.CommException) as e:
        dev.readDigitalInput()
    assert e.value is error


# -- identity from direct parameter page 1 --------------------------------------

@pytest.mark.parametrize("cycle_ms,seconds,min_timeout", [
    (1.0, 0.001, 0.232),
    (2.3000000000000003, 0.0023000000000000004, 0.5336000000000001),
    (6.4, 0.0064, 1.4848000000000001),
    (32.0, 0.032, 7.424),
    (132.8, 0.1328, 30.8096),
    (-1, -0.001, -0.232),
])
def test_connect_step_takes_the_identity_and_raises_the_timeout(dev, master, cycle_ms, seconds,
                                                               min_timeout):
    info = PAGE1[0]
    master.answers["readPage1"] = (info, 4, 1, cycle_ms)
    assert dev._connectReadPage1() is None
    assert master.calls == [("readPage1", (2, dev.iodd), {})]
    assert dev.getCachedPage1() is info
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (42, 258, 4, 1)
    assert dev.hasIsduSupport() is True
    assert dev._masterCycleTimeSec == seconds and dev.timeouts == [min_timeout]


def test_connect_step_with_given_values_and_without_cycle_time(dev, master):
    dev._connectReadPage1(PAGE1[0], 2, 0, 6.4)
    dev._connectReadPage1(PAGE1[0], 4, 1, None)
    assert master.calls == []
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (4, 1)
    assert dev._masterCycleTimeSec == 0.0064 and dev.timeouts == [1.4848000000000001]


@pytest.mark.parametrize("args", [(1, 2, 3), (1, 2, 3, 4, 5)])
def test_connect_step_with_another_number_of_values_changes_nothing(master, args):
    dev = make_device(master, pd=(None, None))
    before = dict(vars(dev))
    with pytest.raises(ValueError):
        dev._connectReadPage1(*args)
    assert vars(dev) == before


def test_connect_step_failures(dev, master):
    dev._connectReadPage1(*PAGE1)
    known = dict(vars(dev))
    error = T.DriverException("Device not found: timeout")
    master.answers["readPage1"] = error
    with pytest.raises(T.DriverException) as e:
        dev._connectReadPage1()
    assert e.value is error and vars(dev) == known
    # no page: the lengths are cleared, the identity stays, and the step fails
    master.answers["readPage1"] = (None, None, None, None)
    with pytest.raises(T.DriverException):
        dev._connectReadPage1()
    assert (dev._page1, dev.pdInByteLength, dev.pdOutByteLength) == (None, None, None)
    assert (dev.vendorId, dev.deviceId, dev._masterCycleTimeSec) == (42, 258, 0.001)
    # a record without the capability fails after the identifiers are written
    with pytest.raises(KeyError):
        dev._connectReadPage1({"Vendor ID": 7, "Device ID": 8}, 1, 1, 1.0)
    assert (dev.vendorId, dev.deviceId, dev._isduSupport) == (7, 8, True)


# -- CommonDrv ------------------------------------------------------------------

@pytest.mark.parametrize("mode,level", [
    (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
    (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0), (Mode.STARTUP, 0), (8, 2),
])
def test_has_iolink_from_the_cached_mode(dev, master, mode, level):
    master._portModes[dev.port] = mode
    assert dev.hasIolink() == level and dev.hasIolink(diag=True) == level
    assert master.calls == []


def test_has_iolink_asks_the_master_while_the_mode_is_not_cached(dev, master):
    master.answers["getPortMode"] = Mode.PREOPERATE
    assert dev.hasIolink() == 1 and dev.hasIolink(True) == 1
    assert master.calls == [("getPortMode", (2,), {})] * 2


def test_has_iolink_of_a_device_that_is_not_connected(master):
    dev = make_device(master, connected=False)
    dev.connected = lambda: True  # the flag is read, not the connection test
    master._portModes[dev.port] = Mode.OPERATE
    assert dev.hasIolink() == -1


PD_OPS = [("readProcessData", ()), ("writeProcessData", (b"\x01",)),
          ("transferProcessData", (b"\x01",)), ("getWriteProcessData", ())]


@pytest.mark.parametrize("op,args", PD_OPS)
def test_process_data_refuses_a_device_that_is_not_connected(master, op, args):
    dev = make_device(master, connected=False)
    with pytest.raises(T.NotConnectedException):
        getattr(dev, op)(*args)
    assert master.calls == []


IN, OUT, INOUT = ("Process data in is not available.", "Process data out is not available.",
                  "Process data in/out is not available.")


@pytest.mark.parametrize("op,args,mode,pd,refused", [
    ("readProcessData", (), Mode.OPERATE, (0, 1), IN),
    ("readProcessData", (), Mode.SIO_INPUT, (0, 1), None),
    ("readProcessData", (), Mode.PREOPERATE, (1, 0), None),
    ("writeProcessData", (b"",), Mode.PREOPERATE, (1, 0), OUT),
    ("writeProcessData", (b"",), Mode.INACTIVE, (1, 0), None),
    ("getWriteProcessData", (), Mode.OPERATE_FALLBACK, (1, -1), OUT),
    ("getWriteProcessData", (), Mode.STARTUP, (1, 0), None),
    ("transferProcessData", (b"",), Mode.OPERATE, (2, 0), INOUT),
    ("transferProcessData", (b"",), Mode.SIO_INPUT, (2, 0), INOUT),
    ("transferProcessData", (b"",), Mode.SIO_INPUT, (0, 2), INOUT),
    ("transferProcessData", (b"",), Mode.OPERATE, (1, 1), None),
])
def test_process_data_length_guards(master, op, args, mode, pd, refused):
    dev = make_device(master, pd=pd)
    master._portModes[dev.port] = mode
    if refused:
        with pytest.raises(T.DriverException) as e:
            getattr(dev, op)(*args)
        assert e.value.message == refused and master.calls == []
    else:
        assert getattr(dev, op)(*args) == ("answer", op)
        assert [c[0] for c in master.calls] == [op]


def test_process_data_guard_asks_has_iolink_through_the_object(master):
    class Refining(Device):
        def hasIolink(self, diag=False):
            self.asked = getattr(self, "asked", 0) + 1
            return 2

    dev = Refining(master, 1, FrontEnd())
    dev._connected, dev.pdInByteLength, dev.pdOutByteLength = True, 0, 0
    with pytest.raises(T.DriverException):
        dev.readProcessData()
    assert dev.asked == 1 and master.calls == []


# -- raising the time-out of a family's exchanges --------------------------------

class TimeoutBase(B.IoddBaseDriver):
    """A family base driver that owns the time-out of its devices' exchanges."""

    @staticmethod
    def driverName():
        return "FAKE-IP"

    def __init__(self, options):
        super().__init__(None, options)
        self.refreshed = []
        self.refreshOptions(options)

    def refreshOptions(self, options):
        self.refreshed.append(dict(options or {}))
        self._timeout = (options or {}).get("timeout", 10.0)
        self._retries = (options or {}).get("retries", 3)
        super().refreshOptions(options)


class TimeoutDevice(Device):
    def _updateTimeout(self, minTimeout):
        B._raiseTimeout(self.baseDrv, self.baseDrv._timeout, minTimeout)


def test_raised_timeout_keeps_the_other_options_in_force(master):
    base = TimeoutBase({"debugEventTimer": 1, "retries": 5, "timeout": 10.0})
    dev = TimeoutDevice(master, 0, None, baseDrv=base)
    dev._connectReadPage1(PAGE1[0], 4, 1, 132.8)
    assert base.refreshed[-1] == {"debugEventTimer": 1, "retries": 5, "timeout": 30.8096}
    assert (base._timeout, base._retries, base.debugEventTimer) == (30.8096, 5, 1)
    # a shorter or equal time-out changes nothing
    for ms in (1.0, 132.8):
        dev._connectReadPage1(PAGE1[0], 4, 1, ms)
    assert len(base.refreshed) == 2
    # an owner without options in force gets the time-out alone
    fresh = TimeoutBase(None)
    assert B._raiseTimeout(fresh, fresh._timeout, 12.5) is True
    assert fresh.refreshed[-1] == {"timeout": 12.5} and fresh.debugEventTimer == 0
    assert B._raiseTimeout(fresh, fresh._timeout, 12.5) is False


class TimeoutMaster(ScriptedMaster):
    """A master driver that owns the time-out (as the USB masters do)."""

    def refreshOptions(self, options):
        self.refreshed = getattr(self, "refreshed", []) + [dict(options)]
        super().refreshOptions(options)


def test_raised_timeout_of_a_master_keeps_its_other_options(store):
    master = TimeoutMaster(FakeBase())
    master.refreshOptions({"receiveRetries": 2, "timeout": 2.3})
    assert B._raiseTimeout(master, 2.3, minTimeout=30.8096) is True
    assert master.refreshed[-1] == {"receiveRetries": 2, "timeout": 30.8096}
