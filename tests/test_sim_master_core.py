"""The simulated master core: identity, attached devices, listing, configuration, port data."""
import json

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
from sim_standin import PD, attach, base, connected, frontend, make_master, master  # noqa: F401

Mode, Insp, DsCfg = PD.Mode, PD.InspectionLevel, PD.DataStorageCfg
B1, B2 = b"\x11\x12", b"\x21\x22"


@pytest.fixture
def m4(base):
    """A connected four-port master with no device."""
    return make_master(base, "m4", 4)


def test_core_construction_checks(base):
    core = M.SimMasterCore(base, None)
    assert not hasattr(core, "_valid") and core.numPorts == 0
    with pytest.raises(T.LinquoException, match="^Missing simulation master address.$"):
        M.SimMasterCore(base, "")
    with pytest.raises(T.LinquoException, match="has to be a string"):
        M.SimMasterCore(base, 5)
    with pytest.raises(ValueError, match="^Invalid simulation master event mode: None$"):
        M.SimMasterCore(base, "x", masterEventMode=None)
    assert M.SimMasterCore(base, "x", masterEventMode="ifm")._masterEventMode == "IFM"
    with pytest.raises(T.LinquoException, match="^Missing simulation master address.$"):
        M.SimMasterDriver(base)


def test_plug_state(m4):
    core = m4.core
    with pytest.raises(T.LinquoException, match="^Simulation master already plugged in: m4$"):
        m4.plugin()
    with pytest.raises(T.DriverException, match="active connection: m4. Use force to unplug anyway."):
        m4.unplug()
    assert m4.pluggedin()
    m4.unplug(force=True)
    assert m4.connected() and core.hasConnectionError()
    with pytest.raises(T.LinquoException, match="^Simulation master already unplugged: m4$"):
        m4.unplug(True)
    m4.plugin()
    assert not core.hasConnectionError()


class RegisteredDevice:
    """A connected device driver as the registry holds it."""
    _connectediodd = None

    def connected(self):
        return False


def test_device_lookup_and_free_ports(m4):
    core = m4.core
    d2 = attach(m4, 2)
    d0 = attach(m4, 0)
    assert core.getSimDevicePorts() == [2, 0]
    assert core.getSimDevices() == [d2, d0]
    assert core.getSimDevices(2) is d2 and core.getSimDevices("2") is d2
    assert core.getSimDevices([2]) == [d2] and core.getSimDevices(2, onlyConnected=False) == [d2]
    assert core.getSimDevices(2, onlyConnected=True) == []
    with pytest.raises(T.DriverException, match="^No simulation device available at port 3$"):
        core.getSimDevices(3)
    assert core.getSimDevices(3, raiseException=False) == []
    d2._dev._connected = True
    assert core.getSimDevicePorts(True) == [2] and core.getSimDevicePorts(0) == [0]
    assert core.getSimDevices(onlyActive=True) == [d2, d0]  # connect activated every port
    B.IoddBaseDriver.commonDrivers.addPort("m4", 1, RegisteredDevice())
    assert core.getSimNewPort() == 3
    B.IoddBaseDriver.commonDrivers.removePort("m4", 1)
    assert core.getSimNewPort() == 1
    B.IoddBaseDriver.commonDrivers.addPort("m4", 1, RegisteredDevice())
    attach(m4, 3)
    with pytest.raises(T.DriverException, match="^Maximum number of ports exceeded: 4$"):
        core.getSimNewPort()
    assert core.hasIolink(1) == -1 and core.hasIolink(2) == 2
    m4.writeProcessData(2, b"\x05\x06", None)
    m4.writeDigitalOutput(2, 1, None)
    core._unplugSimDevice(d2._simdrv)
    assert core.pdOut[2] == bytearray(b"\x00") and core._digitalOutput[2] == 0
    assert d2._simdrv.master is None and not d2._dev._pluggedin and d2._simdrv.port == 2
    with pytest.raises(T.DriverException, match="^No simulation device available at port 2$"):
        core._unplugSimDevice(d2._simdrv)
    B.IoddBaseDriver.commonDrivers.removePort("m4", 1)


def test_device_listing(m4):
    core = m4.core
    m4.unplug(True)
    assert core.getDevices() == []
    m4.plugin()
    d0, d1 = attach(m4, 0), attach(m4, 1)
    m4.setPortConfig(1, Mode.INACTIVE)
    m4.setPortConfig(3, Mode.SIO_INPUT)
    listed = core.getDevices(1, options={"activatePorts": "off"})
    assert [e[2] for e in listed] == [0]                      # inactive port 1 left out, maxNum ignored
    assert core.getPortMode(3) == Mode.SIO_INPUT
    listed = core.getDevices()
    assert [e[:5] for e in listed] == [(core, "m4", p, "Simulator", "Echoport") for p in (0, 1)]
    assert listed[0][5:] == ({"port": 0}, {"vendorId": 0x0123}) and core.getPortMode(3) == Mode.OPERATE
    assert core.getDevices(options={"newPort": True}) == [(core, "m4", 2, "Simulator", "Echoport")]
    assert core.getDevices(ports=3, options={"newPort": True}) == [(core, "m4", 3, "Simulator", "Echoport")]
    assert [e[2] for e in core.getDevices(ports=1, options={"newPort": True})] == [1]
    with pytest.raises(ValueError, match="not defined"):
        core.getDevices(options={"portMode": "nonsense"})
    assert core.getDeviceInfo(0) == {"vendorName": "Velkor", "port": 0}
    assert core.getDeviceInfo([3]) == [{}] and len(core.getDeviceInfo()) == 4
    assert d0._dev.calls[-1] == ("getDeviceInfo", tuple(range(16, 25)))


def test_master_information_and_rendering(m4):
    info = m4.getMasterInfo()
    assert list(info) == ["Address", "Name", "Vendor ID", "Device ID", "Vendor", "Product Name",
                          "Firmware Version", "Product Code", "Serial Number", "Number Of Ports", "Event Mode"]
    assert (info["Number Of Ports"], info["Event Mode"], info["Vendor"]) == (4, "TMG", "Velkor")
    body = json.loads(repr(m4.core))["SimMasterCore"]
    assert list(body) == ["address", "driverInfo", "masterInfo", "mode", "connected", "pluggedin"]
    assert (body["mode"], body["connected"], body["pluggedin"]) == ("Simulation", True, True)
    assert json.loads(repr(m4))["SimMasterDriver"]["masterInfo"] == info


def test_new_driver_ports_start_values(master, frontend):
    core = master.core
    assert list(core._iolMode) == [-1] * 16 and list(core._cfgPortMode) == [Mode.INACTIVE] * 16
    assert core._cfgDioMode[0] == PD.DioMode.INPUT and core._cfgIolRev[0] == PD.IolVersion.IOL_11
    assert list(core._cfgPdInBytes) == [32] * 16 and core._dataStorage[5] is None
    assert list(core.evPdOutStatus) == [[False, True]] * 16 and core.pdOut[0] == bytearray(b"\x00")
    core.evPdOutStatus[4][1] = False  # what a device sets for its process data out
    assert core.evPdOutStatus[4] == [False, False] and core.evPdOutStatus[3][1] is True
    assert list(master.events) == [None] * 16 and list(master.eventCounters) == [0] * 16
    assert master._inspLevels is core._inspLevels and master._portModes is core._portModes
    assert B.IoddBaseDriver.commonDrivers.checkMasterDriver("sim")
    assert not B.IoddBaseDriver.commonDrivers.checkActiveMasterDriver("sim")


def test_set_port_config_defaults_and_keep(m4):
    core = m4.core
    assert core.setPortConfig(0) == (None, 0, Insp.NO_CHECK, 0, 0)
    assert core.getPortMode(0) == Mode.OPERATE and core._cfgDsMode[0] == DsCfg.DISABLED
    core.setPortConfig(0, dsCfg=DsCfg.ENABLED, inspLevel=Insp.COMPATIBLE, vid=5, did=6)
    assert core.setPortConfig(0, inspLevel=None, vid=None, did=None, dsCfg=None) == (None, 0, Insp.COMPATIBLE, 5, 6)
    assert core._cfgDsMode[0] == DsCfg.ENABLED
    with pytest.raises(ValueError, match='"compatible" inspection level'):
        core.setPortConfig(1, Mode.INACTIVE, inspLevel=Insp.COMPATIBLE, vid=0, did=3)
    assert core.getPortMode(1) == Mode.OPERATE
    with pytest.raises(IndexError):
        core.setPortConfig(4)
    cfg = core.getPortConfig(0)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
    assert (cfg["iolRev"], cfg["vid"], cfg["status"]) == ("1.1", 5, "ok")
    core.setPortConfig(0, iolVer=PD.IolVersion.IOL_10)
    assert core.getPortConfig(0)["iolRev"] == "1.0" and core.getPortConfig(4) == {}


@pytest.mark.parametrize("bad, error", [
    ({"pinCQ": 99}, AttributeError),                       # no mode: it has no "activated"
    ({"pinCQ": "x"}, TypeError),
    ({"pinDIO": 1.5}, TypeError),
    ({"outBytes": 2 ** 70}, OverflowError),
])
def test_a_refused_port_configuration_changes_nothing(m4, bad, error):
    attach(m4, 1)
    core = m4.core
    before = (core.getPortConfig(1), core.hasIolink(1), list(core._portModes), list(core._inspLevels))
    args = dict(pinCQ=Mode.PREOPERATE, pinDIO=PD.DioMode.OUTPUT, dsCfg=DsCfg.ENABLED, inBytes=3, outBytes=3,
                inspLevel=Insp.COMPATIBLE, vid=5, did=6)
    args.update(bad)
    with pytest.raises(error):
        m4.setPortConfig(1, **args)
    assert (core.getPortConfig(1), core.hasIolink(1), list(core._portModes), list(core._inspLevels)) == before
    assert core.hasIolink(1) == 2


@pytest.mark.parametrize("mode, vid, did, code", [
    ("TMG", 0x0124, 7, 67), ("TMG", 0x0123, 8, 68), ("TMG", 0x0123, 7, None),
    ("STD", 0x0124, 7, 0x1802), ("IFM", 0x0123, 8, 0x1803),
])
def test_wrong_device_codes_only_on_entering_iolink(base, mode, vid, did, code):
    m = make_master(base, "w", 2, mode)
    attach(m, 0, pdInByteLength=3, pdOutByteLength=1)
    core = m.core
    core.setPortConfig(0, Mode.INACTIVE)
    answer = core.setPortConfig(0, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=vid, did=did)
    assert answer == (code, 0, Insp.IDENTICAL, vid, did)
    assert (core._cfgVid[0], core._cfgPdInBytes[0], core._cfgPdOutBytes[0]) == (vid, 3, 1)
    assert core.setPortConfig(0, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=vid, did=did)[0] is None
    core.setPortConfig(0, Mode.OPERATE_FALLBACK, inBytes=9)
    assert core._cfgPdInBytes[0] == 9


def test_data_storage_image_and_status(m4):
    core = m4.core
    assert core.getDataStorage(1) == (0, 0, 0, [], {}, 0)
    idx, data = [(16, 0)], {16: b"x"}
    core.setDataStorage(1, 1, 2, 3, idx, data, 0)
    image = core.getDataStorage(1)
    assert image == (1, 2, 3, idx, data, 0) and image[3] is idx and image[4] is data
    assert core._isDsInvalid(DsCfg.UPLOAD, 2) and not core._isDsInvalid(DsCfg.UPLOAD, 1)
    assert not core._isDsInvalid(DsCfg.ENABLED, 2)
    assert not core._isDsEnabled(1)
    core.setPortConfig(1, dsCfg=DsCfg.ENABLED)
    assert core._isDsEnabled(1)
    assert core.getStatusPdInvalid(0) is True
    dev = attach(m4, 0)
    dev._dev.pdInvalid = True
    assert core.getStatusPdInvalid(0) is True and core.getStatusEventAvailable() == [False] * 4
    with pytest.raises(T.NotSupportedBySimDeviceException, match="Function not supported by simulation device"):
        core.readEvent()


def test_parameter_access_needs_iolink(m4):
    dev = attach(m4, 2)
    core = m4.core
    core.setPortConfig(2, Mode.INACTIVE)
    with pytest.raises(T.IOLinkException) as err:
        core.read(2, 16)
    assert err.value.code == 1 and dev._dev.calls == []
    with pytest.raises(T.IOLinkException):
        core.read(1, 16)
    core.setPortConfig(2, Mode.PREOPERATE)
    assert core.read(2, 16) == b"Velkor" and core.write(2, 17, 0, b"v", None) == 0
    assert dev._dev.calls == [("read", 16, 0), ("write", 17, 0, b"v")]


@pytest.mark.parametrize("ports, expected", [
    (None, [b"\x00", b"\x00", B1, b"\x00"]), (2, B1), ([2], [B1]), (-1, b"\x00"), ((2, 3), [B1, b"\x00"]),
    (7, b"\x00"),
])
def test_read_process_data_port_shapes(m4, ports, expected):
    attach(m4, 2, pdIn=B1)
    assert m4.readProcessData(ports, None) == expected


def test_write_and_read_back_process_data(m4):
    core = m4.core
    assert core.writeProcessData(None, [B1, B2], None) == [0, 0]
    assert list(core.pdOut)[:3] == [B1, B2, bytearray(b"\x00")]
    core.writeProcessData([0, 1, 2], [B1, B2], None)
    assert core.pdOut[2] == B2
    assert core.writeProcessData(1, b"\x01\x02\x03\x04", None) == 0
    for n, mode, expected in [(2, Mode.OPERATE, b"\x01\x02"), (32, Mode.OPERATE, b"\x01\x02\x03\x04"),
                              (0, Mode.OPERATE, b"\x00"), (2, Mode.SIO_INPUT, b"\x00"),
                              (2, Mode.SIO_OUTPUT, b"\x01")]:
        core.setPortConfig(1, mode, outBytes=n)
        assert core.getWriteProcessData(1, None) == expected
    core.writeProcessData(3, "ab", None)                # stored unchanged
    assert core.pdOut[3] == "ab"
    with pytest.raises(TypeError):
        core.getWriteProcessData(3, None)
    with pytest.raises(IndexError):
        core.writeProcessData(4, B1, None)


def test_transfer_process_data(m4):
    for p in (0, 1, 2):
        attach(m4, p, pdIn=bytes([p]))
    with pytest.raises(IndexError):
        m4.transferProcessData([0, 1, 2], [B1, B2], None)
    assert m4.core.pdOut[1] == B2
    m4.removeSimDevice(m4.core._simDeviceDrivers[2])
    assert m4.transferProcessData([0, 1, 2], [B2, B1], None) == [b"\x00", b"\x01", b"\x00"]
    with pytest.raises(T.DriverException, match="expects 16 bit"):
        m4.transferProcessData(0, b"\x01", None)


def test_pin_and_sio_values(m4):
    core = m4.core
    assert core.writeDigitalOutput(None, [1, 0], None) == 0
    assert core.getWriteDigitalOutput(None, None) == [1, 0, 0, 0]
    assert core.writeSioOutput(1, 1, None) == 0 and core.getWriteSioOutput(1, None) == 1
    core.setPortConfig(1, Mode.SIO_OUTPUT)
    assert core.getWriteProcessData(1, None) == b"\x01"
    with pytest.raises(OverflowError):
        core.writeSioOutput(1, 256, None)
    dev = attach(m4, 0, pdIn=b"\x01\x00")
    core.setReadDigitalInput([0, 3], [1, 0])
    assert core.readDigitalInput([0, 3], None) == [1, 0]
    core.setReadSioInput(0, 7)
    assert core.readSioInput(0, None) == 7
    assert ("setReadSioInput", 7) in dev._dev.calls


def test_set_read_process_data_spreads_lists(m4):
    devs = [attach(m4, p) for p in range(4)]
    m4.setReadProcessData(None, [B1, B2])
    assert [d._dev.pdIn for d in devs] == [B1, B2, B2, B2]
    m4.setReadProcessData(None, [1, 2])
    assert [d._dev.pdIn for d in devs] == [[1, 2]] * 4
    m4.setReadProcessData(3, [B1, B2], invalid=[True, False])
    assert devs[3]._dev.pdIn == [B1, B2] and devs[3]._dev.pdInvalid == [True, False]


def test_blob_buffers(m4):
    dev = attach(m4, 1)
    m4.setBlobRead(1, 5, b"blob")
    assert dev.blobs == {5: b"blob"} and m4.getBlobWritten(1, 6) == b""
    with pytest.raises(T.DriverException, match="^No simulation device available at port 2$"):
        m4.getBlobWritten(2, 5)


def test_removed_master_refuses_port_work(base):
    m = make_master(base, "gone", 2)
    core = m.core
    base.removeSimMasterDriver("gone")
    with pytest.raises(T.DriverException, match="instance is invalid"):
        core.readProcessData(None, None)
    with pytest.raises(T.DriverException, match="instance is invalid"):
        core.setPortConfig(0)
