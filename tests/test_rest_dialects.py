"""REST masters answer in two spellings: the one of masters' manuals
({"value": [...]}, "iolink", errors with "text") and the one of the
interface description (bare byte arrays, "ioLink", errors with "message").
Every read gives the same values for both, and the description's error list
gives the same exceptions for both."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from peers.rest import DIALECTS, PAGE1, RestPeer, openapi_errors
from rest_support import P, base, frontend, no_events  # noqa: F401

F = B.MultiDataFunc
Mode = B.PortmastDriver.Mode


@pytest.fixture(params=DIALECTS)
def peer(request):
    p = RestPeer("127.0.0.61", dialect=request.param)
    yield p
    p.close()


@pytest.fixture
def master(base, peer):
    m = base().getMaster(peer.address, no_events(), True)
    yield m
    if m.connected():
        m.disconnect(force=True)


def every_read(m, peer):
    """name -> what the read gave, for every read of a REST master."""
    out = {"connect": (m.connected(), m.numPorts, list(m._portModes))}
    info = m.getMasterInfo()
    out["master info"] = (info["Vendor Name"], info["Serial Number"], info["Mac Address"])
    out["read"] = (m.read(0, 16), m.read(0, 3, 4), m.read(0, 0))
    with pytest.raises(T.IOLinkException) as e:
        m.read(0, 77)
    out["read refused"] = (e.value.code, e.value.message)
    dev = P.RestIp(m, 0, None)
    dev.connect()
    out["device connect"] = (dev.connected(), dev.vendorId, dev.deviceId)
    dev.disconnect()
    # a port in manual mode without device check reads the revision from page 1
    peer.config[1] = {"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_INPUT",
                      "validationAndBackup": "NO_DEVICE_CHECK"}
    page = bytearray(PAGE1)
    page[4] = 0x10
    peer.params[1][(0, 0)] = bytes(page)
    cfg = m.getPortConfig(1)
    out["port config"] = (cfg["modeCQ"], cfg["iolRev"], cfg["DS"], cfg["inspLevel"], cfg["status"])
    out["port status"] = m._isPortActive(0)
    out["data storage"] = m.getDataStorage(0)
    out["device info"] = m.getDeviceInfo(0)
    out["process data"] = (m.readProcessData(0, None), m.readDigitalInput(0, None), m.getStatusPdInvalid(0))
    peer.pdin[2] = {"iolink": {"valid": False, "value": [7]}}
    out["invalid process data"] = (m.getStatusPdInvalid(2), m.readProcessData(2, None))
    out["output side"] = (m.getWriteProcessData(0, None), m.getWriteDigitalOutput(0, None))
    peer.pdin[3] = {"cqValue": True, "iqValue": False}
    out["sio port"] = (m.readSioInput(3, None), m.readProcessData(3, None))
    m.writeProcessData(0, b"\x05\x06", None)
    out["written, read back"] = m.getWriteProcessData(0, None)
    peer.block_fail = {24}
    peer.block_error_text = "Access denied"
    coll = None
    for index in (16, 18, 24):
        _, coll = m.prepareMultiData(F.READ, coll, 0, index, 0)
    got = m.readMultiData([], coll)["variable"]
    err = got.pop(24)
    out["block read"] = (got, type(err).__name__, err.code, err.message)
    return out


EXPECTED = {
    "connect": (True, 4, [Mode.OPERATE] * 4),
    "master info": ("Acme", "SN-0042", "AA:BB:CC:00:00:01"),
    "read": (b"Acme", b"\x00\x00\x01\x02", PAGE1),
    "read refused": (0x8011, "Index not available"),
    "device connect": (True, 0x0136, 0x000102),
    "port config": (Mode.OPERATE, "1.0", B.PortmastDriver.DataStorageCfg.DISABLED,
                    B.PortmastDriver.InspectionLevel.NO_CHECK, "ok"),
    "port status": (True, True, "DEVICE_ONLINE"),
    "data storage": (310, 258, 258, [(0x40, 0)], {0x40: {0: b"\x01\x02"}}, None),
    "device info": {"vendorId": 310, "deviceId": 258, "productName": "Sensor"},
    "process data": (bytearray(b"\x01\x02"), 1, False),
    "invalid process data": (True, bytearray(b"\x07")),
    "output side": (bytearray(b"\x00\x00"), 0),
    "sio port": (1, bytearray(b"\x01")),
    "written, read back": bytearray(b"\x05\x06"),
    "block read": ({16: bytearray(b"Acme"), 18: bytearray(b"Sensor")}, "IOLinkException", 0x8011, "Access denied"),
}


def test_every_read_gives_the_same_values_in_both_dialects(master, peer):
    assert every_read(master, peer) == EXPECTED
    # the requests are the same in both: writes keep their one spelling
    assert peer.bodies()[-2] == {"iolink": {"valid": True, "value": [5, 6]}}


def expected_error(address, code, message):
    if code == 150:
        return "PermissionDeniedException", "%s for %s (150)" % (message, address), code
    return "RequestException", "Request failed for %s: %s (%d)" % (address, message, code), code


def test_error_list_of_the_description_in_both_dialects(master, peer):
    errors = openapi_errors()
    assert [c for c, _, _ in errors][:3] == [101, 102, 103] and errors[-1][0] == 703 and len(errors) > 30
    got, want = [], []
    for code, status, message in errors:
        peer.error = peer.error_object(code, message, status)
        peer.misbehave("error", path="/parameters/")
        with pytest.raises(T.RequestException) as e:
            master.read(0, 16)
        got.append((type(e.value).__name__, e.value.message, e.value.code))
        want.append(expected_error(peer.address, code, message))
        peer.misbehave("error", path="/parameters/")
        assert master.write(0, 16, 0, b"\x01", None) == code
    assert got == want
    # a device error inside an error object gives the device's code and text
    peer.error = peer.error_object(311, "IO-Link parameter access error", 400, (0x8023, "Access denied"))
    peer.misbehave("error", path="/parameters/")
    with pytest.raises(T.IOLinkException) as e:
        master.read(0, 16)
    assert (type(e.value), e.value.code, e.value.message) == (T.IOLinkException, 0x8023, "Access denied")
