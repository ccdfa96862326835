"""Aerwin masters over Bluetooth LE against a simulated central: the base
driver, lookup and discovery, connection with link supervision, the command
exchange with late, missing and foreign notifications, process data and
streaming, and the device driver."""
import asyncio
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from aerwin_support import PAGE_BY_ADDRESS, close_drivers, fe, page_subindex_table  # noqa: F401  (fixture)
from peers.aerwin_ble import PD, RW, SERVICE, BleakDeviceNotFoundError, Central, Peripheral
from peers.aerwin_udp import event_full, event_short
from waiters import ended_by_close

D = B.IoddBaseDriver
ADDR = "AA:00:00:00:00:01"


@pytest.fixture
def central(fe, monkeypatch):
    c = Central()
    c.install(monkeypatch, B)
    monkeypatch.setattr(B.BleBaseDriver, "_discoverTimeout", 15.0)
    monkeypatch.setattr(B.BleMasterDriver, "_minConnectTimeout", 41.0)
    return c


@pytest.fixture
def ble(central):
    made = []

    def make(options=None):
        drv = P.AerwinBleBaseDriver(None, dict({"timeout": 0.2}, **(options or {})))
        made.append(drv)
        return drv
    yield make
    close_drivers(made)
    assert D._loop is None


def open_master(ble, central, **kw):
    p = central.add(Peripheral(ADDR, **kw))
    base = ble()
    return p, base, base.getMaster(ADDR, connect=True)


def test_base_driver(ble, central):
    base = ble()
    assert base._bleTimeout == 0.2 and base.getDriverInfo() == {
        "name": "aerwin-BLE", "version": "1.9.2", "build": "0001", "date": "2026/02/01"}
    assert P.AerwinBleBaseDriver.isAsync() is True and P.AerwinBleBaseDriver.driverName() == "aerwin-BLE"
    assert P.AerwinBleBaseDriver.getMasterDriverType() is P.AerwinBleMasterDriver
    with pytest.raises(T.DriverException, match="^aerwin-BLE already active.$"):
        P.AerwinBleBaseDriver()
    base.refreshOptions(None)
    base.refreshOptions({"discoverTimeout": 30})
    assert B.BleBaseDriver._discoverTimeout == 30 and base._bleTimeout == 0.2
    adv = type("Adv", (), {})
    for uuids, ok in (([SERVICE, "x"], True), ([], False), ([SERVICE.upper()], False)):
        a = adv()
        a.service_uuids = uuids
        assert base._processDiscoverAdv(a) is ok
    with pytest.raises(T.NotSupportedError):
        base.discoveryBlink(ADDR)
    base.close()
    assert D._loop is None                                  # the refused one gave its loop use back
    ble().close()


def test_connect_reads_information_and_registers(ble, central):
    p, base, master = open_master(ble, central, appTag="tag-1")
    assert p.written == [bytes.fromhex(h) for h in ("2002", "2102", "2202", "2302", "2402")]
    assert master._masterInfo == {"Address": ADDR, "MAC Address": None, "Vendor ID": None, "Device ID": None,
                                  "Serial Number": "12ab", "Vendor Name": "aer-win", "Product Name": "AW-BLE",
                                  "Product Code": None, "Firmware Version": "1.0.7", "Stack Version": "2.1",
                                  "Hardware-Revision": None, "Application Tag": "tag-1"}
    assert master.connected() and D.commonDrivers.checkActiveMasterDriver(ADDR) and master.eventCheckPeriod == 0
    assert central.clients[0].timeout == 41.0 and master._getStat(-1).sendReceiveDuration.count == 5
    with pytest.raises(T.DriverException, match="already connected"):
        master.connect()
    master.disconnect()
    assert not master.connected() and master._client is None and central.live(ADDR) == []
    assert ("stop_notify", RW) in central.clients[0].calls


def test_probe_without_connect(ble, central):
    p = central.add(Peripheral(ADDR))
    base = ble()
    master = base.getMaster(ADDR)
    assert not master.connected() and D.commonDrivers.checkMasterDriver(ADDR)
    assert not D.commonDrivers.checkActiveMasterDriver(ADDR)
    assert central.live(ADDR) == [] and master._masterInfo["Application Tag"] == "AW-BLE"
    assert base.getMasterInfo(ADDR, None)["Product Name"] == "AW-BLE"    # connects for the check again
    assert central.live(ADDR) == []


class Broken:
    """A client whose services cannot be looked up."""

    def __get__(self, obj, cls):
        raise RuntimeError("no services")

    def __set__(self, obj, value):
        pass


@pytest.mark.parametrize("setup,error", [
    (lambda p, c: setattr(p, "hasPd", False), "aerwin-BLE master not found at " + ADDR),
    (lambda p, c: p.plan.extend(["never"]), "timed out|^$"),
    (lambda p, c: setattr(c.client, "services", Broken()), "no services"),
])
def test_a_failed_connect_closes_the_link(ble, central, setup, error):
    p = central.add(Peripheral(ADDR))
    setup(p, central)
    base = ble()
    with pytest.raises((T.DriverException, T.CouldNotOpenMasterException, RuntimeError), match=error):
        base.getMaster(ADDR, connect=True)
    assert central.live(ADDR) == [] and not D.commonDrivers.checkMasterDriver(ADDR)
    assert not D.commonDrivers.checkActiveMasterDriver(ADDR)


@pytest.mark.parametrize("outcome", [asyncio.TimeoutError(), None])
def test_unreachable_masters(ble, central, outcome):
    if outcome is not None:
        central.add(Peripheral(ADDR)).connects.extend([outcome, outcome])
    base = ble()
    with pytest.raises(T.CouldNotOpenMasterException):
        base.getMaster(ADDR, connect=True)
    assert base.discover(ADDR) == []


def test_an_address_of_another_family_is_occupied(ble, central):
    central.add(Peripheral(ADDR))
    ip = P.AerwinIpBaseDriver(None, {"timeout": 0.2})
    try:
        other = type("Other", (), {"baseDrv": ip, "connected": lambda self: False,
                                   "driverName": staticmethod(lambda: "aerwin-IP"),
                                   "getBaseDriverType": staticmethod(lambda: P.AerwinIpBaseDriver)})()
        D.commonDrivers.addMasterDriver(ADDR, other)
        base = ble()
        assert base.discover(ADDR) == []
        with pytest.raises(T.CouldNotOpenMasterException, match="^Occupied by another driver$"):
            base.getMasterInfo(ADDR, None)
    finally:
        ip.close()


def test_discovery(ble, central):
    central.add(Peripheral(ADDR))
    central.add(Peripheral("AA:00:00:00:00:02"), uuids=["other"])
    base = ble()
    found = base.discover()
    assert [b.address for b in found] == [ADDR] and found[0].name == "AW-BLE"
    assert base.discover(ADDR).address == ADDR


def test_page_subindex_k_reads_address_k_minus_one(ble, central):
    p, base, master = open_master(ble, central, page=PAGE_BY_ADDRESS)
    got, want = page_subindex_table(lambda k: master.read(0, 0, k))
    assert got == want
    assert p.written[-16:] == [bytes([1, 3, k - 1]) for k in range(1, 17)]


def test_parameter_access_and_notifications(ble, central):
    p, base, master = open_master(ble, central, isdu={(16, 0): b"aer", (20, 0): 0x8023})
    assert master.read(0, 16) == b"aer" and p.written[-1] == bytes.fromhex("0408100000010000")
    assert master._getStat(0).receiveDuration.count == 1
    assert master.write(0, 17, 0, b"\x01\x02", None) == 0 and p.written[-1] == bytes.fromhex("040a110000000002 0102".replace(" ", ""))
    with pytest.raises(T.IOLinkException) as e:
        master.read(0, 20)
    assert e.value.code == 0x8023
    with pytest.raises(OverflowError):
        master.write(0, 16, 0, bytes(248), None)
    p.wholePage = False
    n = len(p.written)
    assert master.read(0, 0) == p.page and p.written[n:] == [bytes([1, 3, a]) for a in range(16)]
    assert master.read(0, 0, 5) == p.page[4:5]
    p.plan = [[("events", [event_short(5), event_full(1, 3, 3, 0x4321)])]]
    assert master.read(0, 16) == b"aer"                     # events mid-wait, the reply still taken
    assert master.getLostDeviceInfo(0) is True and master.eventCounters[0] == 2
    p.plan = ["never"]
    with pytest.raises(TimeoutError):
        master.read(0, 16)
    assert master.hasConnectionError()

    def late_reply_out(replied):
        deadline = time.monotonic() + 5
        while p.replied == replied and time.monotonic() < deadline:
            time.sleep(0.01)                                # out before the next request

    p.plan = ["held", ("late", 0.15)]
    with pytest.raises(TimeoutError):
        master.read(0, 16)
    replied = p.replied
    with pytest.raises(T.DriverException, match="^Device not found: Invalid data index: 0x4. Expected 0x1$"):
        master.readPage1(0)                                 # the late ISDU reply arrives during it
    assert not master.hasConnectionError()
    late_reply_out(replied)
    p.plan = [("late", 0.3)]                               # after the wait of 0.2 s, or in time on a slow machine
    replied = p.replied
    page1 = master.readPage1(0, noneIfException=True)
    assert page1 == (None, None, None, None) or page1[0]["Vendor ID"] == 0x0123
    late_reply_out(replied)
    assert master.readPage1(0)[0]["Vendor ID"] == 0x0123


@pytest.mark.parametrize("cut", [event_short(5)[:4], event_full(1, 3, 3, 0x4321)[:10], b"\x07\x00"],
                         ids=["short form", "full record", "head only"])
def test_a_cut_event_notification_is_dropped_quietly(ble, central, fe, caplog, cut):
    # The notification callback runs inside the Bluetooth library's loop:
    # a failure there would be printed by asyncio ("Exception in callback").
    p, base, master = open_master(ble, central, isdu={(16, 0): b"aer"})
    caplog.set_level("DEBUG", logger="asyncio")
    p.plan = [[("events", [cut, event_full(1, 3, 3, 0x4321)])]]
    assert master.read(0, 16) == b"aer"
    assert master.eventCounters[0] == 1                     # the whole event that follows
    assert [r.getMessage() for r in caplog.records if r.levelno >= 30] == []
    assert any("dropped short event: " + cut.hex() in t.lower()
               for t in fe._logger.texts("debug"))


def test_two_threads_on_one_master(ble, central):
    p, base, master = open_master(ble, central, isdu={(16, 0): b"a", (17, 0): b"b"})
    p.delay = 0.002
    errors = []

    def work(index, want):
        try:
            for _ in range(30):
                assert master.read(0, index) == want
        except Exception as e:   # noqa: BLE001
            errors.append(e)
    ts = [threading.Thread(target=work, args=a) for a in ((16, b"a"), (17, b"b"))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []


def test_close_while_a_read_waits_on_a_silent_peripheral(ble, central):
    """The read fails with the stopped loop, not after its time-outs, and
    a call after the close fails at once."""
    p, base, master = open_master(ble, central)
    base.refreshOptions({"timeout": 600})
    p.plan = ["never"] * 10
    error = ended_by_close(lambda: master.read(0, 16), base.close)
    assert isinstance(error, T.DriverException)
    assert str(error) == "Async event loop stopped while waiting for read."
    assert D._loop is None
    with pytest.raises(T.DriverException, match="^Async event loop not running.$"):
        master.read(0, 16)


def test_link_drop_reconnects_and_resumes_the_stream(ble, central, fe):
    p, base, master = open_master(ble, central)
    master.streamProcessDataStartCmd(0, 250)
    first = central.live(ADDR)[0]
    master.isStreamingActive = lambda port=None: True
    loop = D._loop
    loop.call_soon_threadsafe(first.drop)
    for _ in range(100):
        if len(central.live(ADDR)) == 1 and central.live(ADDR)[0] is not first and not master._reconnectRunning:
            break
        time.sleep(0.05)
    second = central.live(ADDR)[0]
    assert second is not first and master.connected() and ("start_notify", PD) in second.calls
    warnings = fe._logger.texts("warning")
    assert any("Connection lost" in w for w in warnings) and any("Connection back again" in w for w in warnings)
    del master.isStreamingActive


def test_process_data_and_hardware_stream(ble, central):
    p, base, master = open_master(ble, central)
    stat = master._getStat(0)
    assert master.readProcessData(0, None) == b"\x10\x20"
    assert master.readProcessData([0], stat) == b"\x10\x20" and stat.sendReceiveDuration.count >= 1
    assert master.writeProcessData(0, b"", None) == 0 and p.written[-1] == bytes.fromhex("06040000")
    p.pdReply = b"\x01"
    assert master.writeProcessData(0, b"\xaa\xbb", None) == 1 and p.written[-1] == bytes.fromhex("060600 02aabb".replace(" ", ""))
    assert master.setWriteProcessDataValid(0, True) == 1 and p.written[-1] == bytes.fromhex("080398")
    master.setWriteProcessDataValid(0, None)
    assert p.written[-1] == bytes.fromhex("080399")
    assert master.transferProcessData(0, b"\x01", None) == b"\x10\x20"
    assert master.streamProcessDataStartCmd(0) == (-1, 100)
    assert master.streamProcessDataStartCmd(0, 1000) == (0, 1000)
    client = central.live(ADDR)[0]
    handler = client.notify[PD]
    handled = threading.Event()
    for i in range(1, 10):
        D._loop.call_soon_threadsafe(handler, None, bytearray([i]))
    D._loop.call_soon_threadsafe(handled.set)          # the loop runs its callbacks in order
    assert handled.wait(10)
    got = []
    while True:
        n, data = master._hasData()
        if not n:
            break
        got.append(data[0])
    assert got == [1, 5, 9]
    master.streamProcessDataStopCmd()
    assert PD not in client.notify


def test_device_driver(ble, central, fe):
    p, base, master = open_master(ble, central, isdu={(16, 0): b"aer"})
    base.refreshOptions({"timeout": 0.2, "debugEventTimer": 1})
    dev = P.AerwinBle(master, 0, fe)
    with pytest.raises(T.NotConnectedException):
        dev.read(16)
    assert dev.connect() is True and dev._connectediodd is None
    assert (dev.vendorId, dev.deviceId) == (0x0123, 0x045678)
    assert dev.read(16) == b"aer" and dev.write(17, 0, b"x") == 0
    assert dev.readProcessData() == b"\x10\x20" and dev.setWriteProcessDataValid(True) == 0
    with pytest.raises(T.NotImplementedYet):
        dev.readEvent()
    dev._updateTimeout(0.5)
    assert base._bleTimeout == 0.5 and base.debugEventTimer == 1
    dev._updateTimeout(0.1)
    assert base._bleTimeout == 0.5
    dev.pdOutByteLength = 0
    with pytest.raises(T.DriverException, match="^Process data in/out is not available.$"):
        dev.transferProcessData(b"\x01")
    assert '"mode": "OPERATE"' in repr(dev)
    dev.disconnect()
    assert not master.connected() and not dev.connected()
    with pytest.raises(T.MasterNotConnectedException):
        dev.connect()
    assert P.AerwinBle.driverName() == "aerwin-BLE" and P.AerwinBle.getBaseDriverType() is P.AerwinBleBaseDriver


@pytest.mark.parametrize("options,timeout", [({"discoverTimeout": 60}, 60), ({"discoverTimeout": 15}, 41.0),
                                             ({"connectTimeout": 50}, 50)])
def test_connect_timeout_is_the_larger_of_scan_and_least_connect_time(ble, central, options, timeout):
    central.add(Peripheral(ADDR))
    base = ble(options)
    base.getMaster(ADDR, connect=True)
    assert central.clients[-1].timeout == timeout
