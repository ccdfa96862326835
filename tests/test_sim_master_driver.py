"""The simulated master driver: guard, ports, connection, port configuration, devices."""
import json

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
from sim_standin import EV, PD, FrontObject, DeviceCore, attach, base, connected, frontend, make_master, master  # noqa: F401

Mode, Insp = PD.Mode, PD.InspectionLevel
REG = lambda: B.IoddBaseDriver.commonDrivers  # noqa: E731

GUARDED = [
    ("read", (0, 16)), ("write", (0, 16, 0, b"x", None)), ("readProcessData", (0, None)),
    ("writeProcessData", (0, b"x", None)), ("transferProcessData", (0, b"x", None)),
    ("getWriteProcessData", (0, None)), ("getStatusPdInvalid", (0,)), ("readDigitalInput", (0, None)),
    ("writeDigitalOutput", (0, 1, None)), ("getWriteDigitalOutput", (0, None)), ("readSioInput", (0, None)),
    ("writeSioOutput", (0, 1, None)), ("getWriteSioOutput", (0, None)), ("getPortMode", (0,)),
    ("getPortConfig", (0,)), ("setPortConfig", (0, Mode.OPERATE)), ("getPortModes", ()),
    ("setPortModes", (None, Mode.OPERATE)), ("getDevices", ()), ("readEvent", ()),
    ("getStatusEventAvailable", ()), ("getDataStorage", (0,)), ("setDataStorage", (0, 1, 2, 3, [], {}, 0)),
    ("streamProcessDataStartCmd", (0,)), ("parseStreamProcessDataCmd", (None, True)),
    ("streamProcessDataStopCmd", ()),
]
UNGUARDED = [
    ("setReadProcessData", (0, b"\x01\x02")), ("setReadDigitalInput", (0, 1)), ("setReadSioInput", (0, 1)),
    ("setBlobRead", (0, 1, b"b")), ("getBlobWritten", (0, 1)), ("getStreamingSpec", ()),
    ("getPortmastBridge", ()), ("hasConnectionError", ()), ("getSimDevicePorts", ()), ("getSimDevices", ()),
    ("getSimNewPort", ()), ("dataStorageCommand", (0, 3)), ("_hasData", ()), ("getLostDeviceInfo", (0,)),
    ("_getWrongDeviceInfo", (0,)), ("disableEventChecking", ()), ("getMasterEventDef", ()),
]


@pytest.fixture(params=["not connected", "unplugged"])
def refusing(request, master):
    """A master whose communicating operations must fail, with a device at port 0."""
    dev = attach(master, 0)
    if request.param == "unplugged":
        master.connect()
        master.unplug(force=True)
        return master, dev, T.CommunicationFailedError
    return master, dev, T.MasterNotConnectedException


@pytest.mark.parametrize("name, args", GUARDED, ids=[g[0] for g in GUARDED])
def test_guarded_operations_refuse(refusing, name, args):
    m, dev, error = refusing
    before = list(m.core._cfgPortMode)
    with pytest.raises(error):
        getattr(m, name)(*args)
    assert dev._dev.calls == [] and list(m.core._cfgPortMode) == before


@pytest.mark.parametrize("state", ["not connected", "unplugged", "connected"])
@pytest.mark.parametrize("name, args", UNGUARDED, ids=[u[0] for u in UNGUARDED])
def test_unguarded_operations_work_in_every_state(master, state, name, args):
    attach(master, 0)
    if state != "not connected":
        master.connect()
    if state == "unplugged":
        master.unplug(force=True)
    getattr(master, name)(*args)


def test_soft_guard_of_information(master):
    assert master.getMasterInfo() is None and master.getDeviceInfo() is None
    master.connect()
    assert master.getDeviceInfo(3) == {} and len(master.getDeviceInfo()) == 16
    master.unplug(force=True)
    for op in (master.getMasterInfo, master.getDeviceInfo):
        with pytest.raises(T.CommunicationFailedError, match="^Communication failed$"):
            op()
    assert json.loads(repr(master))["SimMasterDriver"]["pluggedin"] is False


def test_read_passes_defaults_to_the_core(connected):
    calls = []

    class Core(M.SimMasterCore):
        def read(self, *args, **kwargs):
            calls.append((args, kwargs))
            return b"!"

    connected.core.__class__ = Core
    assert connected.read(3, 16) == b"!"
    assert calls == [((3, 16, 0, None, None, False), {})]


def test_is_wrong_device(master):
    obj = FrontObject(DeviceCore())
    obj.wrongDev = None
    assert master.isWrongDevice(obj) is None and obj.calls == [("_checkInspectionLevelWrongDev",)]
    obj.wrongDev, obj.lost = True, True
    assert master.isWrongDevice(obj) is False
    obj.lost = False
    assert master.isWrongDevice(obj) is True


def test_set_num_ports_limits_and_devices(master):
    master.setNumPorts(1024)
    assert len(master.core._cfgVid) == len(master._portModes) == len(master.events) == 1024
    with pytest.raises(T.LinquoException, match=r"^Max. number of ports exceeded \(max. 1024\)$"):
        master.setNumPorts(1025)
    assert master.numPorts == master.core.numPorts == 1024 and len(master.eventCounters) == 1024
    master.setNumPorts(16)
    attach(master, 8)
    with pytest.raises(T.LinquoException, match="^Cannot remove connected ports. Please disconnect them first.$"):
        master.setNumPorts(8)
    assert len(master.core.pdOut) == len(master._inspLevels) == 16
    master.removeSimDevice(master.core._simDeviceDrivers[8])
    attach(master, 7)
    master.setNumPorts(8)
    assert master.numPorts == master.core.numPorts == 8 and len(master._dioModes) == 8


def test_removed_ports_come_back_new(connected):
    connected.setPortConfig(3, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=1, did=2)
    connected.triggerEvent(3, 51, EV.EventType.NOTIFICATION, EV.EventMode.SINGLE_SHOT)
    connected.setNumPorts(2)
    connected.setNumPorts(4)
    core = connected.core
    assert (core._cfgPortMode[3], core._cfgVid[3], core._iolMode[3]) == (Mode.INACTIVE, 0, -1)
    assert connected.events[3] is None and connected.eventCounters[3] == 0 and connected._inspLevels[3] is None
    connected.setNumPorts(0)
    assert len(core._cfgPortMode) == len(connected._portModes) == 0 and connected.numPorts == 0


def test_num_ports_resize_existing_event_collections(master):
    master.setNumPorts(18)
    assert master._eventCollections is None
    master._eventCollections = [None] * 18
    master.setNumPorts(20)
    assert master._eventCollections == [None] * 20
    master.setNumPorts(4)
    assert len(master._eventCollections) == 4


def test_connect_activates_ports(base):
    m = make_master(base, "c", 4, connect=False)
    m.core.setPortConfig(1, Mode.PREOPERATE)
    m.connect()
    assert m.getPortModes() == [Mode.OPERATE, Mode.PREOPERATE, Mode.OPERATE, Mode.OPERATE]
    assert REG().checkActiveMasterDriver("c") and m.core._connected
    assert base._getStat("Sim").masterConnectDuration.count >= 1
    with pytest.raises(T.DriverException, match="^Master already connected: c$"):
        m.connect()
    m.disconnect()
    assert list(m.core._iolMode) == [-1] * 4 and not m.core._connected
    assert not REG().checkActiveMasterDriver("c")
    with pytest.raises(T.DriverException, match='^Master "c" already disconnected.$'):
        m.disconnect()
    m.disconnect(removeDriverOrigin=True)
    m.core.setPortConfig(0, Mode.INACTIVE)
    m.connect({"portMode": "preOperate"}, check=True)
    assert m.getPortModes(0) == [Mode.PREOPERATE] and m._eventTimer is None
    m.disconnect({"disconnectPortMode": "inactive"})
    assert m.core.getPortModes() == [Mode.INACTIVE] * 4
    m.connect({"activatePorts": "off"}, activatePorts=True)
    assert m.getPortModes() == [Mode.INACTIVE] * 4 and m._eventTimer is not None


def test_connect_failure_leaves_master_disconnected(base):
    m = make_master(base, "f", 2, connect=False)
    with pytest.raises(ValueError, match="not defined"):
        m.connect({"portMode": "warp"})
    assert not m.connected() and not m.core._connected and not REG().checkActiveMasterDriver("f")
    m.unplug()
    with pytest.raises(T.SimNotPluggedinException, match="^Simulation device or master not plugged in$"):
        m.connect()


def test_refused_disconnect_changes_nothing(connected):
    """A disconnect refused for connected devices keeps timer, stream and port modes."""
    dev = attach(connected, 0)
    dev._dev._connected = True
    REG().addPort("sim", 0, dev._simdrv)
    dev._simdrv._connectediodd = None
    connected.eventCheckPeriod = 0.5
    timer = connected._eventTimer
    assert timer is not None
    with pytest.raises(T.LinquoException, match="^Master has active connections to devices: sim. Use force"):
        connected.disconnect({"disconnectPortMode": "inactive"})
    assert connected._eventTimer is timer and timer.is_alive()
    assert connected.connected() and connected.getPortMode(0) == Mode.OPERATE
    connected.disconnect(force=True)
    assert dev._simdrv.disconnects == 1 and not connected.connected() and connected._eventTimer is None


def test_reconnect_follows_the_plug(master):
    master.reconnect()
    master.connect()
    master.reconnect()
    master.unplug(force=True)
    with pytest.raises(T.DriverException, match=r"^Master not found: sim - Simulator \(Echoport\)$"):
        master.reconnect()
    master.plugin()
    master.reconnect()
    assert master.connected()


def test_set_port_config_raises_wrong_device_event(connected):
    attach(connected, 2, vendorId=0x0123, deviceId=7)
    connected.setPortConfig(2, Mode.INACTIVE)
    assert connected.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=0x0124, did=7) is None
    event = connected.events[2][0]
    assert event[:5] == (67, EV.EventType.ERROR, EV.EventMode.APPEARED, EV.EventSource.MASTER, 1)
    assert connected._wrongDevice[2] is True and connected._inspLevels[2] == (0x0124, 7)
    connected.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=0x0124, did=7)
    assert len(connected.events[2]) == 1
    connected.setPortConfig(2, Mode.OPERATE)
    assert connected._inspLevels[2] == ()
    connected.core.setPortConfig(2, inspLevel=Insp.COMPATIBLE, vid=9, did=9)
    connected.getPortConfig(2)
    assert connected._inspLevels[2] == (9, 9)
    with pytest.raises(IndexError):
        connected.getPortConfig(16)


def test_set_port_modes_walks_ports_in_order(connected):
    seen = []

    class Driver(M.SimMasterDriver):
        def setPortConfig(self, port, *args):
            seen.append((port, args[-1]))

    connected.__class__ = Driver
    connected.setPortModes([1, 2, 3], Mode.PREOPERATE)
    assert seen == [(1, False), (2, False), (3, True)]
    seen.clear()
    connected.setPortModes(None, Mode.OPERATE)
    assert len(seen) == 16 and seen[-1] == (15, True)
    connected.__class__ = M.SimMasterDriver


def test_device_attachment(base, frontend):
    m = make_master(base, "a", 16, connect=False)
    base.portNumbering = 1
    obj = FrontObject(DeviceCore())
    for port, text in [(16, r"Port out of range: 17 \(valid: 1..16\)"), (-1, r"Port out of range: 0 \(valid: 1..16\)")]:
        with pytest.raises(T.DriverException, match="^" + text + "$"):
            m.addSimDevice(obj._simdrv, port)
    base.portNumbering = 0
    obj._simdrv.port = 3
    m.addSimDevice(obj._simdrv)
    obj._dev._pluggedin = True  # what the device's own plug-in adds
    assert (obj._simdrv.master, obj._dev.master, obj._simdrv.port, obj._dev.port) == (m, m, 3, 3)
    assert m.getSimDevices(3) is obj
    with pytest.raises(T.DriverException, match="^Simulation device at port 3 already connected$"):
        m.addSimDevice(FrontObject(DeviceCore())._simdrv, 3)
    with pytest.raises(T.DriverException, match="^Simulation master already connected: a port 3$"):
        m.createSimDevice(3, object())
    with pytest.raises(T.DriverException, match="^Simulation master has no port 16: a$"):
        m.createSimDevice(16, object())


def test_remove_device(base, frontend):
    m = make_master(base, "r", 4)
    other = make_master(base, "o", 4)
    dev = attach(m, 1)
    dev._dev._pluggedin = True
    with pytest.raises(T.LinquoException, match="^Simulation device is not attached to this master$"):
        other.removeSimDevice(dev._simdrv)
    dev._dev._connected = True
    with pytest.raises(T.LinquoException, match="has active connection"):
        m.removeSimDevice(dev._simdrv)
    assert dev._dev.connected()

    class Registered:
        def __init__(self):
            self.disconnected = False

        def disconnect(self):
            self.disconnected = True

    registered = Registered()
    REG().addConnectedDev(("r", 1), registered)
    m.writeProcessData(1, b"\x07\x07", None)
    m.removeSimDevice(dev._simdrv, force=True)
    assert registered.disconnected and dev._simdrv.disconnects == 1
    assert not dev._dev._valid and m.getSimNewPort() == 0 and m.core.pdOut[1] == bytearray(b"\x00")
    assert frontend._logger.texts()[-1] == 'Removed simulation device "Dev-IODD1.1.xml" at master "r".'
    with pytest.raises(T.LinquoException, match="not attached to this master"):
        m.removeSimDevice(dev._simdrv)
    nameless = attach(m, 2)
    nameless.ioddFile = None
    m.removeSimDevice(nameless._simdrv)
    assert frontend._logger.texts()[-1] == 'Removed simulation device "<no IODD>" at master "r".'
