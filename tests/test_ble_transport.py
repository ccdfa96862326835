"""Bluetooth LE transport against a simulated central: discovery, the adapter
probe, the shared loop, and reconnection of a master."""
import asyncio
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from frontend import FrontEnd, RecordingLogger
from peers.fake_ble_central import Adv, BleakBluetoothNotAvailableError, BleakError, Central

D = B.IoddBaseDriver
PM = B.PortmastDriver


class Logger(RecordingLogger):
    def warning(self, msg, *args):
        self.lines.append("WARNING: " + (msg % args if args else msg))

    def of(self, text):
        return [line for line in self.lines if text in line]


class BleFamilyBase(B.BleBaseDriver):
    infos = {}

    @staticmethod
    def driverName():
        return "test-BLE"

    def __init__(self, options=None):
        B.BleBaseDriver.__init__(self, None, options, 0)
        self.refreshOptions(options)
        self._version, self._build, self._datum = "1.0", "1", "2026-01-01"
        self._active = True
        D.commonDrivers.addBaseDriver(self)
        self.opened = []

    def _processDiscoverAdv(self, adv):
        return adv.service

    async def _getMasterInfo(self, address, options):
        await asyncio.sleep(0)
        self.opened.append((address, options, threading.current_thread().name))
        info = self.infos.get(address)
        if info is None:
            raise T.CouldNotOpenMasterException("cannot open " + address)
        if isinstance(info, BaseException):
            raise info
        return info, "master " + address

    def discover(self, address=None, options=None, match=None):
        return asyncio.run_coroutine_threadsafe(self._bleDiscover(address, options, match), D._loop).result(10)


class BleFamilyMaster(B.BleMasterDriver, B.UsbCommDriver, PM):
    @staticmethod
    def driverName():
        return "test-BLE"

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def __init__(self, baseDrv, address, answers=()):
        B.UsbCommDriver.__init__(self)
        PM.__init__(self, baseDrv, address)
        B.BleMasterDriver.__init__(self, baseDrv, address)
        self.answers = list(answers)      # getMasterInfo answers per attempt
        self.hooks = []
        D.commonDrivers.addMasterDriver(address, self)

    def connect(self):
        self._connected = True
        D.commonDrivers.addActiveMasterDriver(self.address, self)

    async def _disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        self.hooks.append(("disconnect", threading.current_thread().name))
        self._disconnectMaster(options, force, removeDriverOrigin)

    disconnect = B.hybrid_method(_disconnect)

    async def getMasterInfo(self):
        answer = self.answers.pop(0) if self.answers else {}
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def _devDisconnectedCb(self, client):
        self.hooks.append(("dropped", client))

    async def _initAfterConnect(self, client):
        self.hooks.append(("init", client))

    async def _cleanupBeforeDisonnect(self, client):
        self.hooks.append(("cleanup", client))
        raise RuntimeError("cleanup fails, and is ignored")


@pytest.fixture
def central(monkeypatch):
    c = Central()
    c.install(monkeypatch, B)
    logger = Logger()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", FrontEnd(logger))
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.BleBaseDriver, "_discoverTimeout", 15.0)
    monkeypatch.setattr(B.BleMasterDriver, "_minConnectTimeout", 41.0)
    c.logger = logger
    return c


@pytest.fixture
def base(central):
    drv = BleFamilyBase()
    drv.infos = {}
    yield drv
    drv.close()
    assert D._loop is None


INFO = {"Vendor Name": "Aer", "Product Name": "Hub", "Product Code": "XY-1", "Firmware Version": "2.0",
        "Vendor ID": 1, "Device ID": 2, "MAC Address": "m", "Application Tag": "tag", "Serial Number": "S"}


def test_discovery_scans_and_opens_accepted_devices_in_order(base, central):
    central.devices = {"AA:01": Adv(-40, 4), "AA:02": Adv(-50, service=False), "BB:03": Adv(-60),
                       "AA:04": Adv(-70)}
    base.infos = {"AA:01": INFO, "BB:03": dict(INFO, **{"Product Code": None})}  # AA:04 does not open
    found = base.discover()
    assert central.scans == [(15.0, True)]
    assert [b.address for b in found] == ["AA:01", "BB:03"]
    assert [a for a, _, _ in base.opened] == ["AA:01", "BB:03", "AA:04"]
    assert {t for _, _, t in base.opened} == {"loop"} and {o for _, o, _ in base.opened} == {None}
    b = found[0]
    assert (b.mac, b.vendorId, b.deviceId, b.name, b.vendor, b.productName, b.productCode, b.fwVersion,
            b.serial, b.special, b._master) == ("m", 1, 2, "tag", "Aer", "Hub", "XY-1", "2.0", "S",
                                               {"rssi": -40, "txPower": 4}, "master AA:01")
    assert central.logger.of("discover:") == [
        "DEBUG: test-BLE discover: AA:01, Aer Hub (XY-1), fw 2.0, rssi -40, txPower 4",
        "DEBUG: test-BLE discover: BB:03, Aer Hub, fw 2.0, rssi -60, txPower None"]
    assert [b.address for b in base.discover(match="BB")] == ["BB:03"]


def test_discovery_by_address_and_empty_scans(base, central, monkeypatch):
    base.infos = {"CC:01": {"Product Name": "Only"}}
    one = base.discover("CC:01")
    assert isinstance(one, B.PortmastBridge) and one.special is None and one.vendor is None
    assert central.scans == [] and base.discover("CC:02") == []
    assert base.discover("CC:01", match="DD") == [] and len(base.opened) == 2
    assert central.logger.of("discover:") == ["DEBUG: test-BLE discover: CC:01, None Only, fw None, rssi None, txPower None"]
    base.infos = {"CC:01": T.DriverException("broken")}
    with pytest.raises(T.DriverException, match="broken"):
        base.discover("CC:01")
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)   # an empty scan reads no logger
    assert base.discover() == []


@pytest.mark.parametrize("error,text", [
    (None, None),
    (BleakBluetoothNotAvailableError("off"), "Bluetooth is turned off or no adapter was found."),
    (BleakError("adapter busy"), "adapter busy"),
    (OSError("dbus"), "Bluetooth: an unexpected error occurred: dbus"),
])
def test_exist_probes_the_adapter(central, error, text):
    central.scanError = error
    assert B.BleBaseDriver.exist("ignored") == (error is None, None, text)
    assert central.scans == [(0.1, False)] and D._loop is None


def test_exist_without_central_and_from_a_running_loop(central, monkeypatch):
    async def probe_inside_a_loop():
        return B.BleBaseDriver.exist()

    assert asyncio.run(probe_inside_a_loop()) == (True, None, None)
    assert D._loop is None                              # started for the probe and stopped again
    monkeypatch.setattr(B, "BleakBluetoothNotAvailableError", None)
    central.scanError = BleakError("gone")
    assert B.BleBaseDriver.exist() == (False, None, "gone")
    monkeypatch.setattr(B, "BleakScanner", None)
    assert B.BleBaseDriver.exist() == (False, None, "Bleak not installed")


def test_refresh_options(base, central):
    other = BleFamilyBase.__new__(BleFamilyBase)
    base.refreshOptions(None)
    base.refreshOptions({})
    assert base.debugEventTimer == 0 and base._bleTimeout == 2.0
    base.refreshOptions({"timeout": 4, "discoverTimeout": 5, "connectTimeout": 60, "debugEventTimer": 1})
    assert (base._bleTimeout, base.debugEventTimer) == (4, 1)
    assert other._discoverTimeout == 5 and B.BleMasterDriver._minConnectTimeout == 60


def test_close_disconnects_masters_before_giving_back_the_loop(central):
    base = BleFamilyBase()
    master = BleFamilyMaster(base, "AA:01")
    master.connect()
    base.close()
    assert master.hooks == [("disconnect", "loop")]
    assert D._loop is None
    base.close()                                        # the loop use is given back once
    assert D._loop is None and D._loop_uses == 0


# -- reconnect ------------------------------------------------------------------

@pytest.fixture
def master(base, central):
    m = BleFamilyMaster(base, "AA:01")
    m.connect()
    yield m
    m._connected = False
    D.commonDrivers.removeActiveMasterDriver("AA:01")


def test_reconnect_until_the_master_answers(master, central):
    old = central.client("AA:01")
    old.is_connected = True
    master._client = old
    central.connectable["AA:01"] = [False, True, True]
    master.answers = [{}, INFO]
    master.reconnect(retries=2, delay=0)
    first, second, third = central.clients[1:]
    assert [c.timeout for c in (first, second, third)] == [41.0] * 3
    assert first.callback == master._devDisconnectedCb
    assert master._client is third and not master._reconnectRunning
    assert master.hooks == [("cleanup", old), ("init", second), ("cleanup", second), ("init", third)]
    assert old.calls == ["disconnect"] and second.calls == ["connect", "disconnect"]
    assert central.logger.of("WARNING") == ["WARNING: AA:01: Connection back again"]


@pytest.mark.parametrize("discover,minimum,timeout", [(60, 41, 60), (15, 90, 90)])
def test_connect_timeout_is_the_larger_of_scan_time_and_minimum(master, central, discover, minimum, timeout):
    master.baseDrv.refreshOptions({"discoverTimeout": discover, "connectTimeout": minimum})
    central.connectable["AA:01"] = [True]
    master.answers = [INFO]
    master.reconnect()
    assert central.clients[0].timeout == timeout


def test_reconnect_gives_up_with_master_not_found(master, central):
    master._masterInfo = INFO
    central.connectable["AA:01"] = [True, RuntimeError("init"), True]
    master.answers = [T.DriverException("no reply")]
    with pytest.raises(T.DriverException, match=r"^Master not found: AA:01 - Aer Hub \(XY-1\)$"):
        master.reconnect(retries=2, delay=0.01)
    assert len(central.clients) == 3 and master._client is None and not master._reconnectRunning
    assert central.logger.of("WARNING") == []


def test_reconnect_stops_when_the_master_is_disconnected(master, central):
    old = central.client("AA:01")
    master._client = old
    master._connected = False
    master.reconnect(retries=-1)
    assert master._client is None and central.clients == [old] and not master._reconnectRunning

    master._connected = True
    central.connectable["AA:01"] = []

    async def disconnect_later():
        await asyncio.sleep(0.05)
        master._connected = False

    asyncio.run_coroutine_threadsafe(disconnect_later(), D._loop)
    master.reconnect(retries=-1, delay=0.02)          # unlimited attempts end with the disconnect
    assert len(central.clients) > 2 and not master._reconnectRunning


def test_second_reconnect_waits_for_the_first(master, central, monkeypatch):
    monkeypatch.setattr(B.BleMasterDriver, "_minConnectTimeout", 2.0)
    monkeypatch.setattr(B.BleBaseDriver, "_discoverTimeout", 1.0)   # periods of 2 steps of 1 s
    master._reconnectRunning = True

    def finish_first():
        master._client = "client of the first"
        master._reconnectRunning = False

    D._loop.call_soon_threadsafe(D._loop.call_later, 1.2, finish_first)
    master.reconnect()
    assert central.clients == [] and master._client == "client of the first"

    master._reconnectRunning = True
    master._client = None
    with pytest.raises(T.DriverException, match="^Master not found: AA:01$"):
        master.reconnect()                             # waited 2 s, nobody left a client
    assert master._reconnectRunning                     # left to the other reconnect
    master._reconnectRunning = False


def test_reconnect_on_the_loop_returns_a_coroutine(master, central):
    central.connectable["AA:01"] = [True]
    master.answers = [INFO]

    async def on_loop():
        coro = master.reconnect()
        assert asyncio.iscoroutine(coro)
        await coro

    asyncio.run_coroutine_threadsafe(on_loop(), D._loop).result(5)
    assert master._client is central.clients[0]


def test_failing_client_creation_clears_the_running_flag(master, central, monkeypatch):
    def broken(*a, **k):
        raise BleakError("no client")

    monkeypatch.setattr(B, "BleakClient", broken)
    with pytest.raises(BleakError):
        master.reconnect()
    assert not master._reconnectRunning


def test_cancelled_reconnect_clears_the_running_flag(master, central):
    async def run():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(master.reconnect(retries=-1, delay=0.5), 0.1)

    asyncio.run_coroutine_threadsafe(run(), D._loop).result(5)
    assert not master._reconnectRunning and master._client is None
    assert central.clients and central.clients[0].calls == ["connect"]
