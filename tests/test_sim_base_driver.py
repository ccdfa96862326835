"""The simulation base driver and the simulator module's classes."""
import os
import subprocess
import sys
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
from sim_standin import PD, attach, base, connected, frontend, make_master, master  # noqa: F401


def test_module_classes_bases_and_statics():
    assert M.SimBaseDriver.__bases__ == (B.IoddBaseDriver,)
    assert M.SimMasterCommon.__bases__ == (B.PortmastDriver,)
    assert M.SimMasterCore.__bases__ == (M.SimMasterCommon,)
    assert M.SimMasterDriver.__bases__ == (M.SimMasterCommon,)
    assert M.SimMasterDriver.__doc__ == "IODD simulation master."
    assert M.SimMasterCore.__module__ == "velkor.base._Mimicor"
    assert M.SimMasterCommon.isduErrorsDef is B.PortmastDriver.isduErrorsDef
    assert sorted(M.SimMasterCommon.isduErrorsDef) == [0x1000, 0x1100, 0x5600, 0x5700]
    assert M.SimBaseDriver.exist(["x"]) == ("sim", None, None)
    assert M.SimBaseDriver.driverName() == M.SimMasterCommon.driverName() == "Sim"
    assert M.SimBaseDriver.getMasterDriverType() is M.SimMasterDriver
    assert M.SimMasterCommon.getBaseDriverType() is M.SimBaseDriver
    caps = PD.MultiDataCapabilities
    assert M.SimMasterCommon.multiDataCapabilities() == (
        caps.READ, caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT, caps.WRITE, caps.WRITE_PROCESSDATA,
        caps.WRITE_DIGITAL_OUTPUT, caps.MULTI_PORT)
    assert M.SimMasterCore._intVal(3.9) == 3 and M.SimMasterCore._intBytesVal(255) == b"\xff"
    with pytest.raises(OverflowError):
        M.SimMasterCore._intBytesVal(256)


def test_serial_numbers_count_per_process():
    code = """
import velkor.base.Toolkin as T, velkor.base._PortdevBase as B, velkor.base._Mimicor as M
assert M.SimBaseDriver._masterSerial == 0
drv = M.SimBaseDriver(options={"initMaster": ""})
serials = [drv.createSimMasterDriver(a, 1).core.serial for a in ("a", "b", "c")]
drv.removeSimMasterDriver("b")
serials.append(drv.createSimMasterDriver("d", 1).core.serial)
M.SimBaseDriver._masterSerial = 123456788
serials.append(drv.createSimMasterDriver("e", 1).core.serial)
drv.close()
print(serials)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['00000001', '00000002', '00000003', '00000004', '123456789']"


def test_lifecycle_with_default_options(frontend):
    drv = M.SimBaseDriver()
    try:
        assert drv.getSimMasterAddresses() == ["sim"]
        m = drv.getMaster("sim")
        assert (m.numPorts, m.core._masterEventMode, m.connected(), m.pluggedin()) == (16, "TMG", False, True)
        assert drv.getDriverInfo() == {"name": "Sim", "version": "1.8.0", "build": "0010", "date": "2025/09/05"}
        with pytest.raises(T.DriverException, match="^Sim already active.$"):
            M.SimBaseDriver()
        logs = frontend._logger.texts()
        assert logs.index('Created simulation master "sim".') < logs.index('Attached simulation master "sim".')
    finally:
        drv.close()
    assert drv.getSimMasterDrivers() == [] and drv.getUnpluggedSimDevices() == []
    with pytest.raises(T.DriverException, match="Please create new simulation components!"):
        drv.checkValid()
    with pytest.raises(T.DriverException, match="Simulation master instance is invalid"):
        m.checkValid()
    assert repr(m) == '{\n    "SimMasterDriver": "invalid"\n}'
    M.SimBaseDriver(options={"initMaster": None}).close()  # the family is free again


@pytest.mark.parametrize("options, error", [
    ({"masterEventMode": "XYZ"}, "Invalid simulation master event mode: XYZ"),
    ({"initMaster": 5}, "Simulation master address has to be a string."),
])
def test_construction_failures_leave_no_driver(frontend, options, error):
    with pytest.raises((ValueError, T.LinquoException), match=error):
        M.SimBaseDriver(options=options)
    assert not B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(M.SimBaseDriver)


def test_std_event_mode_and_no_initial_master(frontend):
    drv = M.SimBaseDriver(options={"masterEventMode": "std"})
    assert drv.getMaster("sim").core._masterEventMode == "STD"
    drv.close()
    drv = M.SimBaseDriver(options={"initMaster": ""})
    assert drv.discover() == [] and drv.getSimMasterAddresses() == []
    drv.close()


def test_discovery_and_lookup(base):
    m2 = make_master(base, "m2", 4, connect=False)
    stat = base._getStat("Sim")
    bridge = base.discover("sim")
    assert isinstance(bridge, B.PortmastBridge) and bridge.address == "sim"
    assert (bridge.serial, bridge.productName, bridge.fwVersion) == (
        base.getMaster("sim").core.serial, "Simulator", "1.8.0")
    assert [b.address for b in base.discover()] == ["sim", "m2"] == [b.address for b in base.discover("")]
    assert base.discover("nope") == []
    assert (stat.discoveryAddrDuration.count, stat.discoveryAllDuration.count) == (2, 2)
    assert base.getMaster(bridge) is base.getMaster("sim")
    assert base.getSimMasterDrivers("m2") is m2 is base.getSimMasterDrivers(["m2"])
    assert base.getSimMasterDrivers(["sim", "m2"]) == [base.getMaster("sim"), m2]
    with pytest.raises(T.LinquoException, match='^Simulation master "x" not found.$'):
        base.getSimMasterDrivers(["m2", "x"])
    with pytest.raises(T.CouldNotOpenMasterException, match='^Simulation master "x" not found.$'):
        base.getMaster("x")
    with pytest.raises(T.CouldNotOpenMasterException):
        base.getMaster(None, connect=True)
    with pytest.raises(T.DriverException, match="does not support discovery blinking"):
        base.discoveryBlink("sim")


def test_connect_through_the_base_driver(base):
    m = base.connect("sim")
    assert m.connected() and B.IoddBaseDriver.commonDrivers.checkActiveMasterDriver("sim")


def test_create_and_remove_masters(base, frontend):
    m2 = base.createSimMasterDriver("m2", 4)
    assert (m2.numPorts, m2.core._masterEventMode, m2.connected()) == (4, "TMG", False)
    with pytest.raises(T.LinquoException, match="^Simulation master is already existing: m2$"):
        base.createSimMasterDriver("m2", 4)
    with pytest.raises(T.LinquoException, match="^Simulation master not found: zz$"):
        base.removeSimMasterDriver("zz")
    m2.connect()
    dev = attach(m2, 1)
    with pytest.raises(T.LinquoException, match="has attached devices: m2. Use force"):
        base.removeSimMasterDriver("m2")
    assert m2.getSimDevices() == [dev] and m2.isValid()
    base.removeSimMasterDriver("m2", force=True)
    assert not m2.isValid() and not m2.connected() and not m2.pluggedin()
    assert base.getSimMasterAddresses() == ["sim"] and not dev._dev._valid
    assert not B.IoddBaseDriver.commonDrivers.checkMasterDriver("m2")
    assert frontend._logger.texts()[-1] == 'Removed simulation master "m2".'


def test_unplugged_device_registry_and_close(base):
    make_master(base, "m2", 2, connect=False)
    a, b = attach(base.getMaster("sim"), 0), attach(base.getMaster("sim"), 1)
    loose = attach(base.getMaster("sim"), 2)
    base.getMaster("sim").core._unplugSimDevice(loose._simdrv)
    base.addUnpluggedSimDevice(loose._simdrv)
    with pytest.raises(T.DriverException, match="^Simulation device already registered$"):
        base.addUnpluggedSimDevice(loose._simdrv)
    loose._dev._connected = True
    assert base.getUnpluggedSimDevices(True) == [loose] and base.getUnpluggedSimDevices(False) == []
    with pytest.raises(T.LinquoException, match="has active connection"):
        base.removeUnpluggedSimDevice(loose._simdrv)
    base.close()
    assert base.getSimMasterDrivers() == [] and base.getUnpluggedSimDevices() == []
    assert loose._simdrv.disconnects == 1 and not any(d._dev._valid for d in (a, b, loose))
    with pytest.raises(T.DriverException, match="^Simulation device not found$"):
        base._deleteUnpluggedSimDevice(loose._simdrv)


def os_threads():
    return set(os.listdir("/proc/self/task"))


def test_close_leaves_no_simulator_thread(base):
    before = os_threads()  # a thread of an earlier test may still be ending: only new ones count
    m = make_master(base, "m2", 4)
    m.triggerEvent(0, 51, B.Portdev.EventType.NOTIFICATION, B.Portdev.EventMode.SINGLE_SHOT, delay=30)
    base.getMaster("sim").connect()
    base.close()
    names = [t.name for t in threading.enumerate()]
    assert not [n for n in names if n.startswith(("EventTimer", "SimPdStream"))]
    # a joined thread leaves the task list a moment after its join returned
    deadline = time.monotonic() + 5
    while os_threads() - before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os_threads() - before == set()
