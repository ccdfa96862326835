"""Simulated device driver: plugging with its port events, attaching,
creating and removing devices at a master, the connection, the
communication checks, identification and rendering, and the simulator end to
end (events through the event timer, data storage)."""
import json
import threading
import time

import pytest

from simdev import (B, D, M, T, DsCfg, EventMode, EventSource, EventType, InspLevel, Mode, base, close_all, frontend,  # noqa: F401
                    master, receive_count, sim, stat_count)


def drain(master, port):
    events = []
    while True:
        p, ev, _ = master.readEvent(port)
        if p is None:
            return events
        events.append(ev[:3])


# ---- plugging and its port events

@pytest.mark.parametrize("eventMode", ["TMG", "STD"])
@pytest.mark.parametrize("mode, insp, ids, event", [
    (Mode.INACTIVE, InspLevel.NO_CHECK, None, None),
    (Mode.SIO_INPUT, InspLevel.NO_CHECK, None, None),
    (Mode.STARTUP, InspLevel.NO_CHECK, None, None),
    (Mode.OPERATE, InspLevel.NO_CHECK, None, ("nodev", EventMode.DISAPPEARED)),
    (Mode.PREOPERATE, InspLevel.NO_CHECK, None, ("nodev", EventMode.DISAPPEARED)),
    (Mode.OPERATE, InspLevel.IDENTICAL, (1, 0x1234AB), ("vendor", EventMode.APPEARED)),
    (Mode.OPERATE, InspLevel.IDENTICAL, (0x0398, 2), ("device", EventMode.APPEARED)),
    (Mode.OPERATE, InspLevel.IDENTICAL, (0x0398, 0x1234AB), ("nodev", EventMode.DISAPPEARED)),
])
def test_plugin_port_events(frontend, eventMode, mode, insp, ids, event):
    base = M.SimBaseDriver(options={"masterEventMode": eventMode})
    try:
        master = base.getMaster("sim")
        master.connect(activatePorts=False)
        master.eventCheckPeriod = 0  # the events are read here, not by the timer
        vid, did = ids or (0, 0)
        master.setPortConfig(4, pinCQ=mode, inBytes=None, outBytes=None, inspLevel=insp, vid=vid, did=did)
        drain(master, 4)
        dev = M.Sim(None, None, D.described(), base)
        dev.plugin(master, 4)
        codes = {"nodev": (16, 0x1800), "vendor": (67, 0x1802), "device": (68, 0x1803)}
        expected = [] if event is None else [
            (codes[event[0]][eventMode == "STD"], EventType.ERROR, event[1])]
        assert drain(master, 4) == expected
        assert "INFO: Attached simulation device to master \"sim\"." in dev.iodd._logger.lines
    finally:
        close_all(base)


def test_plugin_takes_the_device_lengths_on_an_operating_port(master):
    master.setPortConfig(6, pinCQ=Mode.INACTIVE, inBytes=7, outBytes=7)
    dev = master.createSimDevice(6, D.described())
    assert (master.core._cfgPdInBytes[6], master.core._cfgPdOutBytes[6]) == (7, 7)
    dev.unplug()
    master.setPortConfig(6, pinCQ=Mode.OPERATE, inBytes=7, outBytes=7)
    dev.plugin()
    assert (master.core._cfgPdInBytes[6], master.core._cfgPdOutBytes[6]) == (3, 2)
    assert master.core.pdOut[6] == bytearray(2)


def test_unplug_and_plugin_again(frontend, base, master):
    second = base.createSimMasterDriver("second", 8)
    dev = M.Sim(master, None, D.described(), base)
    assert not dev.pluggedin() and dev.master is master
    assert dev.iodd in base.getUnpluggedSimDevices()
    dev.plugin()
    port = dev.port
    assert dev.pluggedin() and port == 0  # the master's first free port
    with pytest.raises(T.LinquoException, match=r"^Simulation device already plugged in: sim port %d\. Unplug first\.$" % port):
        dev.plugin()
    dev.unplug()
    with pytest.raises(T.LinquoException, match="^Simulation device already unplugged$"):
        dev.unplug()
    # the plug-in's no-device event only: unplugging an unconnected device raises none
    assert drain(master, port) == [(16, EventType.ERROR, EventMode.DISAPPEARED)]
    dev.plugin()
    assert (dev.master, dev.port) == (master, port)
    dev.unplug()
    dev.plugin("second")
    assert (dev.master, dev.port, dev.core.master) == (second, 0, second)
    dev.unplug()
    dev.plugin("second", 5)
    assert dev.port == 5 and master.getSimDevicePorts() == []


def test_plugin_master_selection(frontend):
    base = M.SimBaseDriver()
    try:
        dev = M.Sim(None, 1, D.described(), base)
        assert dev.master is base.getSimMasterDrivers("sim") and dev.port == 1
        base.createSimMasterDriver("other", 4)
        with pytest.raises(T.LinquoException, match="^Only one simulation master allowed without specifying address\\.$"):
            M.Sim(None, 2, D.described(), base)
        dev.unplug()
        with pytest.raises(T.LinquoException, match='^Simulation master "nowhere" not found\\.$'):
            dev.plugin("nowhere")
        assert len(base.getUnpluggedSimDevices()) == 2
    finally:
        close_all(base)


def test_content_only_device_is_not_attached_by_plugin(frontend, base, master):
    """A content-only device cannot be plugged in: refused before the port is taken."""
    dev = M.Sim(None, None, D.described(), base, content=True)
    assert dev.iodd not in base.getUnpluggedSimDevices()
    with pytest.raises(T.DriverException, match="^Simulation device not found$"):
        dev.plugin(master, 3)
    assert 3 not in master.getSimDevicePorts() and dev.master is None and not dev.pluggedin()


def test_forced_unplug_of_a_connected_device(master):
    dev = master.createSimDevice(2, D.described())
    dev.connect()
    drain(master, 2)
    with pytest.raises(T.LinquoException, match="has active connection: sim port 2"):
        dev.unplug()
    dev.unplug(force=True)
    assert dev.connected() and not dev.pluggedin() and dev.master is None
    assert drain(master, 2) == [(16, EventType.ERROR, EventMode.APPEARED)]
    assert dev.getMasterInfo() is None
    with pytest.raises(T.CommunicationFailedError):
        dev._checkMasterComm()
    dev._checkMasterComm(unpluggedDevOk=True)
    with pytest.raises(T.CommunicationFailedError):
        dev.read(65)
    with pytest.raises(T.CommunicationFailedError):
        dev.hasIolink()
    dev.disconnect()  # finds the last master's registration
    assert not dev.connected() and 2 not in B_ports(master)


def B_ports(master):
    import velkor.base._PortdevBase as B
    return B.IoddBaseDriver.commonDrivers.getPorts(master.address)


# ---- attach, create, remove

@pytest.mark.parametrize("numbering", [0, 1])
def test_attach_and_create_errors(frontend, numbering):
    base = M.SimBaseDriver(portNumbering=numbering)
    try:
        master = base.getMaster("sim")
        master.createSimDevice(2, D.described())
        with pytest.raises(T.DriverException, match="^Simulation master already connected: sim port 2$"):
            master.createSimDevice(2, D.described())
        with pytest.raises(T.DriverException, match="^Simulation master has no port 16: sim$"):
            master.createSimDevice(16, D.described())
        with pytest.raises(T.DriverException,
                           match=r"^Port out of range: %d \(valid: %d\.\.%d\)$" % (numbering - 1, numbering, 15 + numbering)):
            master.createSimDevice(-1, D.described())
        loose = M.Sim(None, None, D.described(), base)
        with pytest.raises(T.DriverException, match="^Simulation device at port 2 already connected$"):
            master.addSimDevice(loose, 2)
        dev = master.createSimDevice(3, D.described())
        assert (dev.port, dev.master, master.getSimDevicePorts()) == (3, master, [2, 3])
        assert master.getSimDevices(3) is dev.iodd and master.getSimDevices([3]) == [dev.iodd]
        assert master.getSimDevices("3", onlyConnected=False) == [dev.iodd]
        assert dev.iodd._mastercore is master.core and dev.iodd._dev is dev.core and dev.iodd._simdrv is dev
    finally:
        close_all(base)


def test_one_description_stands_for_one_device(frontend, base, master):
    """The master and the description's own members (identification, page 1,
    BLOB, data storage) reach a device through the description's
    back-references: a description a device of the simulation still holds is
    refused for another, and two sensors of one type take one description
    each, each with its own identity, values and events."""
    desc = D.described()
    left = master.createSimDevice(1, desc)
    held_at_port_1 = r'^Device description already in use by the simulated device at master "sim" port 1: '
    with pytest.raises(T.DriverException, match=held_at_port_1 + "each simulated device needs a description"):
        master.createSimDevice(2, desc)
    with pytest.raises(T.DriverException, match=held_at_port_1):
        M.Sim(None, None, desc, base, content=True)
    assert master.getSimDevicePorts() == [1] and base.getUnpluggedSimDevices() == []
    assert desc._simdrv is left and desc._dev is left.core
    left.unplug()
    with pytest.raises(T.DriverException, match="^Device description already in use by an unplugged simulated"):
        master.createSimDevice(2, desc)
    left.plugin()
    right = master.createSimDevice(2, D.described())
    for dev, tag in ((left, b"LEFT"), (right, b"RIGHT")):
        dev.connect()
        dev.write(24, 0, tag)
    right.setReadProcessData(b"\x00\x07\x00")
    assert [e[2] for e in master.getDevices()] == [1, 2]
    assert [i["applicationSpecificTag"].rstrip(b"\0") for i in master.getDeviceInfo([1, 2])] == [b"LEFT", b"RIGHT"]
    assert right.readProcessData() == b"\x00\x07\x00" != left.readProcessData()
    drain(master, 1), drain(master, 2)
    right.triggerEvent(0x8CA0, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE)
    assert drain(master, 1) == [] and [ev[0] for ev in drain(master, 2)] == [0x8CA0]
    master.removeSimDevice(left, force=True)
    assert master.createSimDevice(3, desc).iodd is desc  # a removed device holds its description no more


class FailingSim(M.Sim):
    def disconnect(self, options=None, iodd=None):
        raise RuntimeError("device %s will not let go" % self.port)


class FailingMaster(M.SimMasterDriver):
    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        raise RuntimeError("master will not let go")


def timer_threads():
    return [t for t in threading.enumerate() if t.name.startswith(("EventTimer", "SimPdStream"))]


@pytest.mark.parametrize("failing", ["devices", "master"])
def test_close_finishes_whatever_fails(frontend, failing):
    """A close takes every master and device down and ends inactive, and
    then raises the first error met, the later ones noted on it."""
    base = M.SimBaseDriver()
    try:
        sim = base.getMaster("sim")
        sim.connect(options={"eventCheckPeriod": 0.1})
        ordinary = sim.createSimDevice(2, D.described())
        ordinary.connect()
        devices = [ordinary]
        if failing == "devices":
            devices += [FailingSim(sim, 1, D.described()), FailingSim(sim, 3, D.described())]
            for dev in devices[1:]:
                dev.connect()
            devices[2].unplug(force=True)  # connected, among the unplugged devices
            first, noted = "^device 1 will not let go", ["also: RuntimeError: device 3 will not let go"]
        else:
            stuck = FailingMaster(base, "stuck", None, False, 4)
            base.addSimMasterDriver(stuck)
            stuck.connect(options={"eventCheckPeriod": 0.1})
            devices.append(stuck.createSimDevice(0, D.described()))
            first, noted = "^master will not let go", None
        assert timer_threads()
        with pytest.raises(RuntimeError, match=first) as caught:
            base.close()
        assert getattr(caught.value, "__notes__", None) == noted
        assert not base.isValid() and base.getSimMasterDrivers() == [] and base.getUnpluggedSimDevices() == []
        assert not any(dev.isValid() for dev in devices)
        assert not B.IoddBaseDriver.commonDrivers.checkMasterDriver("sim")
        deadline = time.monotonic() + 10  # a cancelled timer ends at its next wake-up
        while timer_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert timer_threads() == []
        M.SimBaseDriver(options={"initMaster": ""}).close()  # the family is free again
    finally:
        close_all(base)


def test_device_lists_filter_by_connection_and_activation(master):
    a = master.createSimDevice(1, D.described())
    b = master.createSimDevice(2, D.without_description())
    b.connect()
    master.setPortConfig(2, pinCQ=Mode.SIO_INPUT, inBytes=None, outBytes=None)
    assert master.getSimDevicePorts(onlyConnected=True) == [2]
    assert master.getSimDevicePorts(onlyConnected=False) == [1]
    assert master.getSimDevices(onlyActive=True) == [a.iodd]
    assert master.getSimDevices(onlyConnected=True, onlyActive=False) == [b.iodd]
    assert master.getSimNewPort() == 0


def test_master_lists_and_identifies_real_devices(master):
    sensor = master.createSimDevice(1, D.described())
    plain = master.createSimDevice(2, D.without_description())
    plain.connect()
    entries = master.getDevices(options={"onlyActive": None})
    assert [(e[2], e[3], e[4]) for e in entries] == [(1, "Simulator", "Echoport"), (2, "Simulator", "Echoport")]
    assert entries[0][0] is master.core and entries[1][5]["productId"].rstrip(b"\0") == b"simNoIODD"
    assert (entries[0][6]["Vendor ID"], entries[0][6]["Device ID"]) == (0x398, 0x1234AB)
    assert master.getDevices(options={"onlyConnected": True, "onlyActive": None})[0][2] == 2
    infos = master.getDeviceInfo([1, 2, 3])
    assert infos[0]["productName"].rstrip(b"\0") == b"Sample Sensor" and infos[2] == {}
    assert infos[1] == plain.getDeviceInfo() and sensor.getDeviceInfo() is None  # not connected


def test_remove_sim_device(frontend, base, master):
    other = base.createSimMasterDriver("other", 4)
    dev = master.createSimDevice(2, D.described())
    elsewhere = other.createSimDevice(0, D.described(ioddFile=None))
    loose = M.Sim(None, None, D.described(), base)
    for d in (elsewhere, loose):
        with pytest.raises(T.LinquoException, match="^Simulation device is not attached to this master$"):
            master.removeSimDevice(d)
    dev.connect()
    import velkor.base._PortdevBase as B
    registry = B.IoddBaseDriver.commonDrivers
    handle = FrontDevice(dev)
    registry.addConnectedDev(("sim", 2), handle)
    with pytest.raises(T.LinquoException, match="^Simulation device has active connection: sim port 2"):
        master.removeSimDevice(dev)
    assert dev.connected()
    master.removeSimDevice(dev, force=True)
    assert not dev.connected() and not dev.isValid() and 2 not in master.getSimDevicePorts()
    assert master.getSimNewPort() == 0
    with pytest.raises(T.DriverException, match="^Simulation device is invalid$"):
        dev.connect()
    with pytest.raises(T.LinquoException, match="^Simulation device is not attached to this master$"):
        master.removeSimDevice(dev)
    other.removeSimDevice(elsewhere)
    lines = frontend._logger.lines
    assert 'INFO: Removed simulation device "Velkor-Sample-IODD1.1.xml" at master "sim".' in lines
    assert 'INFO: Removed simulation device "<no IODD>" at master "other".' in lines
    assert handle.disconnects == 1  # the front-end's device object was disconnected first
    registry.removeConnectedDev(("sim", 2))


class FrontDevice:
    def __init__(self, dev):
        self.dev = dev
        self.disconnects = 0

    def disconnect(self):
        self.disconnects += 1
        self.dev.disconnect()


# ---- connection and checks

@pytest.mark.parametrize("options, mode", [
    (None, Mode.OPERATE),
    ({}, Mode.OPERATE),
    ({"portMode": "preoperate"}, Mode.PREOPERATE),
    ({"activatePorts": "off", "portMode": "operate"}, Mode.PREOPERATE),  # the port stays as it was
])
def test_connect_options(master, options, mode):
    master.setPortConfig(2, pinCQ=Mode.PREOPERATE, inBytes=None, outBytes=None)
    dev = master.createSimDevice(2, D.described())
    before = stat_count(dev.stat.drvConnectDuration)
    assert dev.connect(options) is True
    assert master.getPortMode(2) == mode
    assert stat_count(dev.stat.drvConnectDuration) == before + 1
    assert (dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength) == (0x398, 0x1234AB, 3, 2)
    assert dev.hasIolink() == {Mode.OPERATE: 2, Mode.PREOPERATE: 1}[mode]


def test_each_device_counts_on_its_own_port(master, base):
    d1, d3 = master.createSimDevice(1, D.described()), master.createSimDevice(3, D.described())
    loose = M.Sim(None, None, D.described(), base)
    loose.plugin(master, 5)
    for dev in (d1, d3, loose):
        dev.connect()
    counts = {dev.port: receive_count(dev) for dev in (d1, d3, loose)}
    for dev, reads in ((d1, 1), (d3, 2), (loose, 3)):
        for _ in range(reads):
            dev.read(16)
    assert {dev.port: receive_count(dev) - counts[dev.port] for dev in (d1, d3, loose)} == {1: 1, 3: 2, 5: 3}
    assert loose.stat is loose.core.stat and d1.stat is not d3.stat
    per_port = B.IoddBaseDriver.globalStat.receiveDuration[("Sim", "sim")]
    assert {1, 3, 5} <= set(per_port) and per_port[5] is loose.stat.receiveDuration


def test_connect_refusals(master, base):
    dev = master.createSimDevice(2, D.described())
    with pytest.raises(ValueError, match="not defined"):
        dev.connect({"portMode": "nonsense"})
    assert not dev.connected() and 2 not in B_ports(master)
    dev.connect()
    before = stat_count(dev.stat.drvConnectDuration)
    with pytest.raises(T.DriverException, match=r"^Master sim has already active port 2\.$"):
        dev.connect()
    assert stat_count(dev.stat.drvConnectDuration) == before
    dev.disconnect()
    dev.disconnect()  # not connected: nothing
    loose = M.Sim(None, None, D.described(), base)
    with pytest.raises(T.SimNotPluggedinException):
        loose.connect()


def test_connect_at_a_master_that_is_not_active_raises_the_registrys_error(frontend):
    base = M.SimBaseDriver()
    try:
        master = base.getMaster("sim")  # not connected: no active entry in the registry
        dev = master.createSimDevice(2, D.described())
        with pytest.raises(T.DriverException, match=r"^No active master registered for sim\.$"):
            dev.connect()
        assert not dev.connected()
    finally:
        close_all(base)


def connected_world():
    base = M.SimBaseDriver()
    master = base.getMaster("sim")
    master.connect()
    master.eventCheckPeriod = 0
    dev = master.createSimDevice(2, D.described())
    dev.connect()
    return base, master, dev


# What a stale simulator (left open under a registry that was replaced since,
# as a test or a front-end starting over does) may still do to the registry.
STALE_STEPS = {
    "device disconnects": lambda base, master, dev: dev.disconnect(),
    "master disconnects": lambda base, master, dev: master.disconnect(force=True),
    "base driver closes": lambda base, master, dev: base.close(),
}


@pytest.mark.parametrize("step", sorted(STALE_STEPS))
def test_a_stale_driver_leaves_the_newer_ones_at_its_address_registered(frontend, step):
    before = B.IoddBaseDriver.commonDrivers
    stale_registry, registry = T.CommonDriverManager(), T.CommonDriverManager()
    try:
        B.IoddBaseDriver.commonDrivers = stale_registry
        stale = connected_world()
        B.IoddBaseDriver.commonDrivers = registry
        base, master, dev = connected_world()
        try:
            STALE_STEPS[step](*stale)
            assert registry.getBaseDriver(M.SimBaseDriver) is base and base.isValid()
            assert registry.getMasterDriver("sim") is master and registry.getActiveMasterDriver("sim") is master
            assert registry.getPortDriver("sim", 2) is dev and dev.connected() and master.connected()
            dev.disconnect()  # its own entry, from the registry it registered with
            assert not registry.checkActivePorts("sim", 2)
        finally:
            close_all(base)
        B.IoddBaseDriver.commonDrivers = stale_registry
        close_all(stale[0])
    finally:
        B.IoddBaseDriver.commonDrivers = before


def test_failing_page1_read_leaves_the_device_disconnected(master):
    """connect raises and the device can be connected again afterwards."""
    dev = master.createSimDevice(2, D.described())
    page = dev.core.data.pop(0)
    dev.core.readDefaultIfEmpty = dev.core.readZeroIfEmpty = False  # page 1 reads as nothing
    with pytest.raises(T.DriverException):
        dev.connect()
    assert not dev.connected() and 2 not in B_ports(master)
    dev.core.data[0] = page
    assert dev.connect() is True


def test_communication_checks(master):
    dev = master.createSimDevice(2, D.described())
    with pytest.raises(T.NotConnectedException, match="^not connected$"):
        dev.read(65)
    assert dev.getDeviceInfo() is None and dev.getMasterInfo() is None
    dev.connect()
    master.setPortConfig(2, pinCQ=Mode.SIO_INPUT, inBytes=None, outBytes=None)
    dev._checkComm()
    assert dev.hasIolink() == 0
    with pytest.raises(T.IOLinkException) as e:
        dev.read(65)
    assert (e.value.code, e.value.message) == (1, "No IO-Link communication")
    master.setPortConfig(2, pinCQ=Mode.OPERATE, inBytes=None, outBytes=None)
    assert dev.read(65) == b"\x07"
    master.unplug(force=True)
    for op in (dev.getMasterInfo, dev.getDeviceInfo, lambda: dev.read(65), dev.getStatusPdInvalid):
        with pytest.raises(T.CommunicationFailedError, match="^Communication failed$"):
            op()
    master.plugin()
    dev.disconnect()
    master.unplug(force=True)
    with pytest.raises(T.NotConnectedException):
        dev._checkMasterComm()  # the connection test comes first
    master.plugin()


# ---- identification and rendering

def test_identification_and_matching(master):
    dev = master.createSimDevice(2, D.without_description())
    dev.connect()
    info = dev.getDeviceInfo()
    assert list(info) == ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
                          "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
    assert info["productName"].rstrip(b"\0") == b"IODD-less Simulator"
    assert dev.getDeviceInfo(18) == {"productName": info["productName"]}
    assert master.getDeviceInfo(2) == info
    assert dev.matchIdentifier("velk.*") and not dev.matchIdentifier("velk")
    assert dev.matchIdentifier("SIMNOIODD", [19]) and not dev.matchIdentifier("sim", [99])
    dev.core.data[19] = b"\xff\xfe" + b"\0" * 30
    assert dev.matchIdentifier("\ufffd\ufffd", [19])  # invalid bytes are replaced


def test_identification_skips_failed_and_missing_indexes(master):
    desc = D.described()
    desc._variables[20]["rw"] = "wo"
    del desc._variables[22]
    dev = master.createSimDevice(2, desc)
    dev.connect()
    info = dev.getDeviceInfo()
    assert info["productText"] is None and "hardwareRevision" not in info
    assert desc._errorHandler.errors[0][1] == 0
    assert dev.getDeviceInfo([20]) is None


def test_rendering(master, base):
    dev = master.createSimDevice(2, D.without_description())
    dev.connect()
    text = repr(dev)  # identification bytes of its own reads render as text
    body = json.loads(text)["SimDriver"]
    assert text.startswith('{\n    "SimDriver": {\n        "address": "sim"')
    assert body["deviceInfo"]["productName"] == "IODD-less Simulator"
    assert body["masterInfo"]["Vendor ID"] == master.getMasterInfo()["Vendor ID"]
    assert (body["mode"], body["connected"], body["pluggedin"]) == ("Simulation", True, True)
    loose = M.Sim(None, None, D.without_description(), base)
    core = json.loads(repr(loose.core))["SimCore"]
    assert (core["address"], core["port"], core["masterInfo"]) == ("undefined", "undefined", "undefined")
    master.removeSimDevice(dev, force=True)
    assert repr(dev) == json.dumps({"SimDriver": "invalid"}, indent=4)


# ---- end to end

def codes(dev):
    """Codes of the device's event collection: (event, pin-2 flag) entries."""
    return [event[0] for event, _ in dev.getEventCollection()]


def test_events_through_the_event_timer(frontend):
    base = M.SimBaseDriver()
    try:
        master = base.getMaster("sim")
        master.connect(options={"eventCheckPeriod": 0.02})
        dev = master.createSimDevice(2, D.described())
        dev.connect()
        dev.clearEventCollection()
        dev.triggerEvent(0x8CA0, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE)
        deadline = time.monotonic() + 5
        while 0x8CA0 not in codes(dev) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert 0x8CA0 in codes(dev)
    finally:
        close_all(base)


@pytest.mark.parametrize("timedSampling", [None, True])   # the master's own stream, the reader's reads
def test_a_raw_stream_plots_its_samples_as_numbers(master, monkeypatch, timedSampling):
    Figure = pytest.importorskip("matplotlib.figure").Figure
    if B.matplotlib is None:
        pytest.skip("plotting library not loaded")
    monkeypatch.setattr(B.IoddBaseDriver, "setPlotBackend", lambda *a: None)
    dev = master.createSimDevice(2, D.described())
    dev.connect()
    dev.setReadProcessData(b"\x00\x07\x01")
    fig = Figure()
    dev.streamProcessDataStart(sampleTimeMs=10, iodd=None, plot=fig, timedSampling=timedSampling)
    try:
        deadline = time.monotonic() + 10
        while not master._plotDataAvail and time.monotonic() < deadline:
            time.sleep(0.01)
        master._updatePlots()                # the refresh, as the GUI's timer runs it
    finally:
        dev.streamProcessDataStop()
    (line,) = fig.axes[0].lines
    assert len(line.get_ydata()) > 0 and set(line.get_ydata()) == {0x000701}


def test_data_storage_upload_and_download(master):
    dev = master.createSimDevice(2, D.described())
    dev.connect()
    master.setPortConfig(2, dsCfg=DsCfg.UPLOAD_DOWNLOAD, inBytes=None, outBytes=None)
    dev.write(65, 0, b"\x21")
    dev.write(2, 0, b"\x05")  # ParamDownloadStore: upload request
    image = master.getDataStorage(2)
    assert image is not None
    assert [c[0] for c in dev.iodd.dataStorage.calls] == ["readDevice"]
    dev.write(65, 0, b"\x22")
    master.dataStorageCommand(2, master.DataStorageCmd.DOWNLOAD)
    assert [c[0] for c in dev.iodd.dataStorage.calls][1:] == ["_genDs", "writeDevice"]
    assert dev.read(65) == b"\x21"
