"""REST-IP masters against the REST peer: connection, command sets, port
configuration, parameters, identification, process data, block
parametrization, data storage, the device driver and misbehaving masters."""
import pytest
import urllib3

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_support import HTTP_REPLACED, replaced_between_exchanges
from peers.rest import RestPeer
from rest_support import P, base, frontend, make_base, no_events, peer  # noqa: F401

PM = B.PortmastDriver
Mode, DioMode, DS, Iol, Insp = PM.Mode, PM.DioMode, PM.DataStorageCfg, PM.IolVersion, PM.InspectionLevel


@pytest.fixture
def master(base, peer):
    drv = base()
    m = drv.getMaster(peer.address, no_events(), True)
    peer.clear()
    yield m
    if m.connected():
        m.disconnect(force=True)


def test_full_connect_requests(base, peer):
    peer.numPorts = 2
    m = base().getMaster(peer.address, no_events(), True)
    ident = ["/iolink/v1/gateway/identification", "/iolink/v1/masters/1/identification"]
    assert peer.paths() == ident * 2 + [
        "/iolink/v1/masters/1/capabilities",
        "/iolink/v1/masters/1/ports/1/configuration", "/iolink/v1/masters/1/ports/2/configuration",
        "/iolink/v1/gateway/events?bottom=1"]
    assert m.connected() and m.numPorts == 2 and m._portModes == [Mode.OPERATE] * 2
    assert m._cqIqInStates == [[None, None]] * 3 and m._cqIqInStates[0] is not m._cqIqInStates[1]
    assert "%s: 2 ports detected" % peer.address in frontend_lines(m)
    m.disconnect()
    assert not m.connected()
    with pytest.raises(T.DriverException, match="already disconnected"):
        m.disconnect()
    peer.clear()
    m.connect()  # the port count is kept: no capabilities request
    assert "/iolink/v1/masters/1/capabilities" not in peer.paths()
    with pytest.raises(T.DriverException, match="Master %s already connected." % peer.address):
        m.connect()
    m.disconnect()


def frontend_lines(m):
    return T.CommonDriverManager.iodd._logger.texts()


def test_connect_false_only_identifies(base, peer):
    drv = base()
    m = drv.getMaster(peer.address, no_events(), False)
    assert peer.paths() == ["/iolink/v1/gateway/identification", "/iolink/v1/masters/1/identification"] * 2
    assert not m.connected() and m.numPorts == 0 and m._eventTimer is None
    assert not drv.isConnected(peer.address)
    with pytest.raises(T.DriverException, match="master already active"):
        drv.getMaster(peer.address, no_events(), False)


@pytest.mark.parametrize("mac,cls", [
    ("00:19:31:AA:BB:CC", "BalluffRestMasterCommands"),
    ("00:06:77:01:02:03", "SickRestMasterCommands"),
    ("AA:00:19:31:00:06", "RestMasterCommands"),
    ("00:06:78:00:00:00", "RestMasterCommands"),
])
def test_command_set_by_mac(base, peer, mac, cls):
    peer.gateway["macAddress"] = mac
    m = base().getMaster(peer.address, no_events(), False)
    assert type(m.commands) is getattr(P.RestMasterDriver, cls)
    assert m.commands._tree is P.RestCommDriver._tree and m.commands._master is m


# -- port configuration

@pytest.mark.parametrize("kwargs,body", [
    ({"pinCQ": Mode.OPERATE}, {"mode": "IOLINK_AUTOSTART"}),
    ({"pinCQ": Mode.OPERATE, "inspLevel": Insp.COMPATIBLE, "vid": 310, "did": 258},
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1", "vendorId": 310,
      "deviceId": 258}),
    ({"pinCQ": Mode.OPERATE, "inspLevel": Insp.COMPATIBLE, "iolVer": Iol.IOL_10, "vid": 1, "did": 2},
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0", "vendorId": 1, "deviceId": 2}),
    ({"pinCQ": Mode.OPERATE, "inspLevel": Insp.COMPATIBLE, "dsCfg": DS.UPLOAD_DOWNLOAD, "vid": 1, "did": 2},
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
      "vendorId": 1, "deviceId": 2}),
    ({"pinCQ": Mode.OPERATE, "iolVer": Iol.IOL_10}, {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    ({"pinCQ": Mode.OPERATE, "vid": 5}, {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    ({"pinCQ": Mode.SIO_INPUT, "dsCfg": DS.UPLOAD}, {"mode": "DIGITAL_INPUT"}),
    ({"pinCQ": Mode.INACTIVE, "pinDIO": DioMode.OUTPUT}, {"mode": "DEACTIVATED", "iqConfiguration": "DIGITAL_OUTPUT"}),
    ({"pinDIO": DioMode.INPUT}, {"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}),
    ({"pinDIO": DioMode.INPUT, "iolVer": None, "dsCfg": None, "inspLevel": None, "vid": None, "did": None},
     {"iqConfiguration": "DIGITAL_INPUT"}),
    ({"iolVer": None, "dsCfg": None, "inspLevel": None, "vid": None, "did": None}, {}),
])
def test_set_port_config_bodies(master, peer, kwargs, body):
    master.setPortConfig(1, lastPort=False, **kwargs)
    assert peer.bodies()[-1] == body
    assert list(peer.bodies()[-1]) == list(body)  # member order
    if "pinCQ" in kwargs:
        assert master._portModes[1] == kwargs["pinCQ"]


@pytest.mark.parametrize("kwargs,name", [
    ({"pinCQ": Mode.SIO_INVERTED_INPUT}, '"CQ mode SIO_INVERTED_INPUT" is not supported by this master'),
    ({"pinCQ": Mode.OPERATE, "pinDIO": DioMode.DISABLED}, '"DIO mode DISABLED" is not supported by this master'),
])
def test_set_port_config_refusals(master, peer, kwargs, name):
    with pytest.raises(T.NotSupportedError) as e:
        master.setPortConfig(0, lastPort=False, **kwargs)
    assert str(e.value.message) == name
    assert peer.bodies() == []


def test_set_port_config_702(master, peer):
    before = list(master._portModes)
    with pytest.raises(T.NotSupportedError, match="One or more settings are not appliccable"):
        master.setPortConfig(0, Mode.OPERATE, dsCfg=DS.DOWNLOAD, inspLevel=Insp.COMPATIBLE, vid=999, did=1,
                             lastPort=False)
    assert master._portModes == before


@pytest.mark.parametrize("config,status,expect", [
    ({"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0"},
     "DEVICE_ONLINE", (Mode.OPERATE, DioMode.INPUT, "1.1", DS.DISABLED, Insp.NO_CHECK, "ok")),
    ({"mode": "DEACTIVATED", "iqConfiguration": "NOT_SUPPORTED", "validationAndBackup": "NO_DEVICE_CHECK"},
     "NOT_AVAILABLE", (Mode.INACTIVE, DioMode.NOT_SUPPORTED, "1.1", DS.DISABLED, Insp.NO_CHECK, "ok")),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_OUTPUT", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0",
      "vendorId": 1, "deviceId": 2}, "NOT_AVAILABLE", (Mode.OPERATE, DioMode.OUTPUT, "1.0", DS.DISABLED, Insp.COMPATIBLE,
                                                      "not connected")),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "X", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"},
     "COMMUNICATION_LOST", (Mode.OPERATE, "X", "1.1", DS.DOWNLOAD, Insp.COMPATIBLE, "error")),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_INPUT", "validationAndBackup": "ODD"},
     "PREOPERATE", (Mode.OPERATE, DioMode.INPUT, "1.0", None, None, "PREOPERATE")),
    ({"mode": "SOMETHING", "iqConfiguration": "DIGITAL_INPUT"}, "DEVICE_ONLINE",
     ("SOMETHING", DioMode.INPUT, "1.0", None, None, "ok")),
])
def test_get_port_config(master, peer, config, status, expect):
    peer.config[2] = config
    peer.status[2]["statusInfo"] = status
    cfg = master.getPortConfig(2)
    assert (cfg["modeCQ"], cfg["modeDIO"], cfg["iolRev"], cfg["DS"], cfg["inspLevel"], cfg["status"]) == expect
    assert cfg["inBytes"] is None and cfg["outBytes"] is None
    assert cfg["vid"] == config.get("vendorId") and cfg["did"] == config.get("deviceId")


def test_port_mode_is_one_request_and_status_hook(master, peer):
    assert master.getPortMode(0) == Mode.OPERATE
    assert peer.paths() == ["/iolink/v1/masters/1/ports/1/configuration"]
    assert master._isPortActive(0) == (True, True, "DEVICE_ONLINE")
    peer.status[1]["statusInfo"] = "NOT_AVAILABLE"
    assert master._isPortActive(1) == (False, False, "NOT_AVAILABLE")
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    with pytest.raises(NotImplementedError):
        master._getMasterCycleTime(0)


def test_port_count_malfunction(base, peer):
    peer.numPorts = 0
    with pytest.raises(T.MasterMalfunctionException):
        base().getMaster(peer.address, no_events(), True)


# -- parameters and identification

def test_read_and_write(master, peer):
    assert master.read(0, 16) == b"Acme"
    assert master.read(0, 3, 4) == b"\x00\x00\x01\x02"
    assert master.write(0, 17, 2, b"\x01\x02", None) == 0
    assert peer.requests[-1][:3] == ("POST", "/iolink/v1/devices/master1port1/parameters/17/subindices/2/value",
                                     {"value": [1, 2]})
    assert master.read(0, 17, 2) == b"\x01\x02"
    assert master.write(0, 150, 0, b"\x01", None) == 150  # refused: the code is the result
    with pytest.raises(T.IOLinkException) as e:
        master.write(0, 99, 0, b"\x01", None)
    assert e.value.code == 0x8030
    with pytest.raises(T.IOLinkException, match="Index not available"):
        master.read(0, 77)


@pytest.mark.parametrize("case", HTTP_REPLACED)
def test_a_value_replaced_between_reads_rules_the_next_read(master, peer, frontend, case, capsys):
    def read():
        assert master.read(0, 16) == b"Acme"
    replaced_between_exchanges(case, master.baseDrv, master._commAddr, read, frontend,
                               lambda: capsys.readouterr().out)


def test_write_with_unreadable_reply_raises(master, peer):
    peer.misbehave("truncated")
    with pytest.raises(T.RequestException, match="Invalid JSON data") as e:
        master.write(0, 17, 0, b"\x01", None)
    assert e.value.code == 0


def test_device_info_shapes(master, peer):
    peer.status[3]["statusInfo"] = "NOT_AVAILABLE"
    assert master.getDeviceInfo(0) == peer.ident[0]
    assert master.getDeviceInfo([0]) == [peer.ident[0]]
    all_ports = master.getDeviceInfo()
    assert len(all_ports) == 4 and all_ports[3] == {}
    assert any(l.startswith("%s, port 3: read device info: " % peer.address) for l in frontend_lines(master))


# -- process data

def test_process_data_cache(master, peer):
    assert master.readProcessData(0, None) == bytearray(b"\x01\x02")
    assert master.readDigitalInput(0, None) == 1
    assert master.getStatusPdInvalid(0) is False
    assert len(peer.paths()) == 1
    master.readDigitalInput(0, None)
    assert len(peer.paths()) == 2


def test_process_data_sio_port(master, peer):
    peer.pdin[1] = {"cqValue": True}
    assert master.readProcessData(1, None) == bytearray(b"\x01")
    assert master.readDigitalInput(1, None) == 0
    assert master.getStatusPdInvalid(1) is True
    assert len(peer.paths()) == 2
    peer.pdin[1] = {"cqValue": False, "iqValue": 1}
    assert master.readSioInput(1, None) == 0


def test_pin4_read_never_from_cache_and_refuses_iolink(master, peer):
    peer.pdin[1] = {"cqValue": True}
    master.readDigitalInput(1, None)  # leaves process data in the cache
    assert master.readSioInput(1, None) == 1
    assert len(peer.paths()) == 2
    with pytest.raises(T.NotAvailableException) as e:
        master.readSioInput(0, None)
    assert str(e.value.message) == "%s port 0 SIO input not active" % peer.address


def test_process_data_port_shapes(master, peer):
    assert len(master.readProcessData([0, 1], None)) == 2
    assert master.readProcessData([0], None) == [bytearray(b"\x01\x02")]
    assert len(master.readProcessData(None, None)) == 4
    master._cqIqInStates[1] = [1, None, None, None]
    peer.clear()
    master.readDigitalInput([0, 1], None)
    assert len(peer.paths()) == 2


def test_process_data_writes(master, peer):
    master._portModes[1] = Mode.SIO_OUTPUT
    assert master.writeProcessData(0, b"\x01\x02", None) == 0
    master.writeProcessData(1, b"\x00\x00", None)
    master.writeProcessData(1, b"\x00\x01", None)
    assert master.writeProcessData(None, [b"\x01", b"\x02"], None) == [0, 0]
    assert master.writeDigitalOutput([0, 1, 2], [1, 0], None) == [0, 0, 0]
    master.writeSioOutput(0, 1, None)
    assert peer.bodies() == [
        {"iolink": {"valid": True, "value": [1, 2]}}, {"cqValue": False}, {"cqValue": True},
        {"iolink": {"valid": True, "value": [1]}}, {"cqValue": True},
        {"iqValue": True}, {"iqValue": False}, {"iqValue": False}, {"cqValue": True}]
    dev = P.RestIp(master, 0, None)
    assert dev.setWriteProcessDataValid(0) == 0
    master.writeProcessData(0, b"\x01", None)
    assert peer.bodies()[-1] == {"iolink": {"valid": False, "value": [1]}}


def test_process_data_write_refusal_and_unreadable(master, peer):
    peer.error = (403, {"code": 150, "message": "Permission denied"})
    peer.misbehave("error", path="master1port2")
    assert master.writeProcessData([0, 1], b"\x01", None) == [0, 150]
    peer.misbehave("truncated")
    with pytest.raises(T.RequestException):
        master.writeDigitalOutput(0, 1, None)


def test_output_side_and_transfer(master, peer):
    master.getWriteDigitalOutput(0, None)
    assert peer.paths() == ["/iolink/v1/devices/master1port1/processdata/setdata/value?format=byteArray"]
    master.writeDigitalOutput(0, 1, None)
    assert master._cqIqOutStates[0][0] is not None and master._cqIqOutStates[1][0] is None
    assert master.transferProcessData(0, b"\x09\x09", None) == bytearray(b"\x01\x02")


def test_streaming_hooks(master):
    assert master.getStreamingSpec() == (2147483647, 1, -1, 3)
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    with pytest.raises(T.NotSupportedError, match="Hardware streaming not available"):
        master.streamProcessDataStartCmd(0, timedSampling=False)
    with pytest.raises(T.NotSupportedError, match="Not supported by this master"):
        master.streamProcessDataStopCmd()


# -- block parametrization

F = B.MultiDataFunc


def test_block_read(master, peer):
    peer.params[0][(24, 2)] = b"\x07"
    peer.block_reverse = True
    coll = None
    for idx, sub in [(16, 0), (24, 2), (77, 0)]:
        _, coll = master.prepareMultiData(F.READ, coll, 0, idx, sub)
    assert coll[1] == {"direction": "read", "parameters": [
        {"identifier": {"index": 16}}, {"identifier": {"index": 24, "subIndex": 2}}, {"identifier": {"index": 77}}]}
    got = master.readMultiData([], coll)
    assert peer.paths() == ["/iolink/v1/devices/master1port1/blockparametrization?format=byteArray"]
    assert got["variable"][16] == bytearray(b"Acme") and got["variable"][(24, 2)] == bytearray(b"\x07")
    err = got["variable"][77]
    assert isinstance(err, T.IOLinkException) and err.code == 0x8011 and err.message == str(0x8011)
    with pytest.raises(T.DriverException, match="Is not a write multi data collection"):
        master.writeMultiData([], coll, {"variable": {}}, 0)


@pytest.mark.parametrize("func,coll_dir,msg", [
    (F.READ_PROCESS_DATA, None, "Function not supported for multi data by this master"),
    (F.WRITE, "read", "Mixing methods not allowed"),
])
def test_block_refusals(master, func, coll_dir, msg):
    coll = None
    if coll_dir:
        _, coll = master.prepareMultiData(F.READ, None, 0, 16, 0)
    with pytest.raises(T.DriverException, match=msg):
        master.prepareMultiData(func, coll, 0, 16, 0)
    with pytest.raises(T.DriverException, match="Multi port access not supported"):
        master.prepareMultiData(F.READ, None, None, 16, 0)
    _, c = master.prepareMultiData(F.READ, None, 0, 16, 0)
    with pytest.raises(T.DriverException, match="Multi port access not supported"):
        master.prepareMultiData(F.READ, c, 1, 16, 0)
    assert master.prepareMultiData(F.READ, None, [], 16, 0)[1] is None


class Device:
    """The front-end device object of DEVICE entries."""

    def __init__(self, address, port):
        self.port = (address, port)
        self.vars = {"temp": ({"index": 24}, 2)}

    def _getVarEx(self, name, sub):
        return self.vars[name]

    def _readEx(self, index, sub, data):
        return ("decoded", index, sub, data)

    def _getWriteData(self, index, sub, value, doLog=True):
        return (bytes([value]), None)


def test_block_device_entries_with_port_numbering(frontend, peer):
    drv = make_base()
    drv.portNumbering = 1
    m = drv.getMaster(peer.address, no_events(), True)
    try:
        dev = Device(peer.address, 1)  # the user-facing port 1 is the first port
        _, coll = m.prepareMultiData(F.DEVICE | F.WRITE, None, dev, "temp", 0)
        _, coll = m.prepareMultiData(F.DEVICE | F.RAW | F.WRITE, coll, dev, 16, 0)
        assert coll[1]["parameters"][0]["identifier"] == {"index": 24, "subIndex": 2}
        peer.block_fail = {16}
        peer.clear()
        res = m.writeMultiData([], coll, {"variable": {"temp": 9, 16: b"\x01\x02"}}, 1)
        assert peer.paths() == ["/iolink/v1/devices/master1port1/blockparametrization?format=byteArray"]
        assert [p["content"]["value"] for p in peer.bodies()[-1]["parameters"]] == [[9], [1, 2]]
        assert res == {"variable": {(24, 2): 0, 16: 0x8011}}
        _, rcoll = m.prepareMultiData(F.DEVICE | F.READ, None, dev, "temp", 0)
        got = m.readMultiData([], rcoll)
        assert got == {"variable": {"temp": ("decoded", 24, 2, [9])}}
    finally:
        m.disconnect()
        drv.close()


# -- data storage

def test_data_storage(master, peer):
    assert master.getDataStorage(0) == (310, 258, 258, [(0x40, 0)], {0x40: {0: b"\x01\x02"}}, None)
    master.setDataStorage(1, 310, 258, 77, [(0x40, 0)], {0x40: {0: b"\x01\x02"}}, 5)
    assert peer.requests[-1][:3] == ("POST", "/iolink/v1/masters/1/ports/2/datastorage", {
        "header": {"vendorId": 310, "deviceId": 258, "iolinkRevision": "1.1"}, "content": "QAAAAgEC"})
    peer.ds[2] = {}
    assert master.getDataStorage(2) == (0, 0, 0, None, None, None)
    peer.ds[2] = {"header": {"vendorId": 1, "deviceId": 2}, "content": ""}
    assert master.getDataStorage(2)[3:5] == ([], {})
    peer.params[0][(3, 4)] = b"\xff\xff\xff\xff"
    assert master.getDataStorage(0)[2] == 4294967295


@pytest.mark.parametrize("content,exc", [("QAAABQEC", T.DriverException), ("Q@@@", ValueError), (5, TypeError)])
def test_data_storage_bad_content(master, peer, content, exc):
    peer.ds[0] = {"header": {"vendorId": 1, "deviceId": 2}, "content": content}
    with pytest.raises(exc):
        master.getDataStorage(0)
    master.getDataStorage(1)  # the lock was released


def test_data_storage_command(master, peer):
    master.dataStorageCommand(0, PM.DataStorageCmd.UPLOAD)
    assert peer.requests[-1][:3] == ("POST", "/iolink/v1/devices/master1port1/parameters/2/value", {"value": [5]})
    peer.error = (403, {"code": 150, "message": "Permission denied"})
    peer.misbehave("error")
    with pytest.raises(T.PermissionDeniedException):
        master.dataStorageCommand(0, PM.DataStorageCmd.UPLOAD)
    n = len(peer.requests)
    with pytest.raises(T.NotSupportedError, match="Data Storage command not supported by REST masters"):
        master.dataStorageCommand(0, PM.DataStorageCmd.CLEAR)
    assert len(peer.requests) == n


# -- the device driver

def test_device_driver_lifecycle(master, peer):
    dev = P.RestIp(master, 0, None)
    with pytest.raises(T.NotConnectedException):
        dev.read(16)
    assert dev.connect() is True and dev.connected()
    assert dev.vendorId == 0x0136 and dev.deviceId == 0x000102
    assert dev.read(16) == b"Acme" and dev.write(17, 0, b"\x01") == 0
    with pytest.raises(T.DriverException, match="has already active port 0"):
        dev.connect()
    text = repr(dev)
    assert '"mode": "OPERATE"' in text and '"productName": "Sensor"' in text
    dev.disconnect()
    assert not dev.connected()
    with pytest.raises(T.DriverException):
        dev.disconnect()
    master.disconnect()
    with pytest.raises(T.MasterNotConnectedException):
        P.RestIp(master, 0, None)
    assert P.RestIp.getBaseDriverType() is P.RestIpBaseDriver and P.RestIp.driverName() == "REST-IP"


def test_renderings(master, peer):
    text = repr(master)
    assert '"portInfo": [\n            "OPERATE",' in text and '"connected": true' in text
    master.baseDrv.close()
    assert repr(master) == '{\n    "PortmastDriver": "invalid"\n}'


# -- misbehaving masters

@pytest.mark.parametrize("kind,count,exc", [
    ("html500", 1, T.DriverException),
    ("malformed", 1, T.RequestException),
    ("truncated", 1, T.RequestException),
    ("close", 4, urllib3.exceptions.MaxRetryError),  # the pool retries a closed connection three times
])
def test_misbehaving_master(master, peer, kind, count, exc):
    peer.misbehave(kind, count)
    with pytest.raises(exc):
        master.read(0, 16)
    assert master.read(0, 16) == b"Acme"  # the next request goes through


def test_slow_master_times_out(frontend, peer):
    drv = make_base(timeout=0.3)
    try:
        m = drv.getMaster(peer.address, no_events(), True)
        peer.delay = 3.0            # ten times the time-out: no answer comes in time on a slow machine either
        peer.misbehave("delay", 4)  # the pool retries a read that timed out three times
        with pytest.raises(urllib3.exceptions.MaxRetryError):
            m.read(0, 16)
        m.disconnect()
    finally:
        drv.close()


def test_reconnect_of_a_master_addressed_with_its_port(base, peer):
    # the real echo, to the host part of "127.0.0.61:port"
    m = base().getMaster(peer.address, no_events(), True)
    assert ":" in m.address
    assert m.reconnect() is None
    assert m.read(0, 16) == b"Acme"
    m.disconnect()


def test_refused_port(base):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.62", 0))
    addr = "127.0.0.62:%d" % s.getsockname()[1]
    s.close()
    with pytest.raises(T.CouldNotOpenMasterException):
        base().getMaster(addr, no_events(), True)


def test_not_a_rest_master(base, peer):
    del peer.gateway["macAddress"]
    with pytest.raises(T.DriverException, match="Not a REST API master"):
        base().getMaster(peer.address, no_events(), False)
    assert peer.paths() == ["/iolink/v1/gateway/identification"]


@pytest.mark.parametrize("n", [4, 12])
def test_one_pool_keeps_a_connection_to_every_master(base, n):
    peers = [RestPeer("127.0.0.%d" % (100 + i)) for i in range(n)]
    try:
        drv = base()
        masters = [drv.getMaster(p.address, no_events(), True) for p in peers]
        for m in masters:
            m.read(1, 16)
        before = sum(p.connections for p in peers)
        for _ in range(4):
            for m in masters:
                assert m.read(1, 16) == b"Acme"
        assert sum(p.connections for p in peers) == before
        for m in masters:
            m.disconnect(force=True)
    finally:
        for p in peers:
            p.close()
