"""The device driver of one USB master port over the pty peer."""
import json
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from frontend import FrontEnd
from line_family import LineBase, LineDevice, registry  # noqa: F401  (fixture)
from peers.line_master_peer import LineMasterPeer


@pytest.fixture
def master(registry, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", FrontEnd())
    peer = LineMasterPeer()
    B._setSerialPorts([peer.port_entry()])
    base = LineBase()
    m = base.getMaster(peer.path, connect=True)
    m.peer = peer
    yield m
    if m._connected:
        m.disconnect(force=True)
    base.close()
    peer.close()


@pytest.mark.parametrize("options,setsMode", [
    (None, "OPERATE"),
    ({"portMode": "Operate"}, "OPERATE"),
    ({"activatePorts": "on", "portMode": "sio_input"}, "SIO_INPUT"),
    ({"activatePorts": "On"}, None),
    ({"activatePorts": "off"}, None),
    ({"activatePorts": "auto"}, None),
])
def test_connect_brings_the_port_into_mode(master, options, setsMode):
    dev = LineDevice(master, 2, None)
    assert dev.connect(options, iodd="frontend") is True
    sets = master.peer.sets()
    assert sets == ([] if setsMode is None else ["SET 2 %s DISABLED" % setsMode])
    assert (dev.vendorId, dev.deviceId, dev._connectediodd) == (0x310, 0x77, "frontend")
    assert B.IoddBaseDriver.commonDrivers.getPorts(master.address) == {2: dev}
    assert dev.stat.drvConnectDuration.count == 1
    # a port already in the mode is left alone; connecting again disconnects first
    dev.connect(options)
    assert master.peer.sets() == sets
    dev.disconnect()
    assert not dev.connected() and B.IoddBaseDriver.commonDrivers.getPorts(master.address) == {}
    dev.disconnect()                                        # nothing to do, no error


def test_bad_port_mode_name_leaves_the_device_disconnected(master):
    dev = LineDevice(master, 0, None)
    with pytest.raises(ValueError, match="not defined"):
        dev.connect({"portMode": "running"})
    assert dev._connected is False


def test_read_write_need_the_master_port(master):
    dev = LineDevice(master, 1, None)
    with pytest.raises(T.NotConnectedException, match="^not connected$"):
        dev.read(16)
    dev.connect()
    assert dev.read(16) == bytes([1, 16]) and dev.write(16, 0, b"x") == 0
    handle, master.handle = master.handle, None             # the master lost its port
    assert dev._connected and not dev.connected()
    with pytest.raises(T.NotConnectedException):
        dev.write(16, 0, b"x")
    master.handle = handle


@pytest.mark.parametrize("cycleMs,timeout", [(2.3, 2.3), (132.8, 132.8 * 232 / 1000.0), (2.3 * 1000 / 232, 2.3)])
def test_timeout_is_raised_never_lowered(master, cycleMs, timeout):
    master.peer.cycleMs = cycleMs
    LineDevice(master, 0, None).connect({"activatePorts": "off"})
    assert master._timeout == pytest.approx(timeout) and master.handle.timeout == pytest.approx(timeout)


def test_repr(master):
    dev = LineDevice(master, 3, None)
    master.getDeviceInfo = lambda port: {"port": port}
    text = repr(dev)
    value = json.loads(text)["Portdev"]
    assert list(value) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert (value["address"], value["port"], value["mode"], value["connected"], value["deviceInfo"]) == (
        master.address, 3, "INACTIVE", False, {"port": 3})
    assert value["masterInfo"]["Product Name"] == "Line Hub"
    assert text == json.dumps({"Portdev": value}, indent=4, ensure_ascii=False)

    master.getMasterInfo = lambda: (_ for _ in ()).throw(T.DriverException("gone"))
    assert json.loads(repr(dev))["Portdev"]["masterInfo"] == "gone"
    held = threading.Event()
    release = threading.Event()

    def hold():
        with master._threadLock:
            held.set()
            release.wait(5)

    t = threading.Thread(target=hold)
    t.start()
    held.wait(5)
    try:
        busy = json.loads(repr(dev))["Portdev"]
    finally:
        release.set()
        t.join()
    assert (busy["masterInfo"], busy["deviceInfo"]) == ("undefined", "undefined")
    master.baseDrv._active = False
    assert json.loads(repr(dev)) == {"Portdev": "invalid"}
