"""The ifm master's SIO and pin-2 operations, data storage, cycle time and
port configuration against the ifm peer."""
import base64
import json

import pytest

import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from ifm_support import MASTER_IP, base, frontend, master, peer  # noqa: F401

PM = P.PortmastDriver
DEV = "/iolinkmaster/port[%d]/iolinkdevice/"
CONTENT = (0x0136, 0x000102, 0x11223344, [(64, 0), (300, 2)], {64: {0: b"\x01\x02"}, 300: {2: b"\xab"}})


def requests(peer, since):
    return [json.loads(r) for r in peer.model.requests[since:]]


def set_modes(peer, *modes):
    for p, m in enumerate(modes, 1):
        peer.model.values["/iolinkmaster/port[%d]/mode" % p] = m


# ---------------------------------------------------------------- SIO and pin 2

def test_sio_levels(master, peer):
    set_modes(peer, 1, 2, 1, 2)
    peer.model.values[DEV % 1 + "pdin"] = "01"
    peer.model.values[DEV % 3 + "pdin"] = "0100"
    assert master.readSioInput(0, None) == 1
    assert master.readSioInput([0, 2], None) == [1, 256]
    master.writeSioOutput(1, True, None)
    assert peer.model.values[DEV % 2 + "pdout"] == "01"
    master.writeSioOutput([1, 3], [0, 7], None)
    assert (peer.model.values[DEV % 2 + "pdout"], peer.model.values[DEV % 4 + "pdout"]) == ("00", "07")
    assert master.getWriteSioOutput([1, 3], None) == [0, 7]


@pytest.mark.parametrize("mode,call,message", [
    (3, lambda m: m.readSioInput(0, None), "not in SIO input mode"),
    (2, lambda m: m.readSioInput(0, None), "not in SIO input mode"),
    (3, lambda m: m.writeSioOutput(0, 1, None), "not in SIO output mode"),
    (1, lambda m: m.writeSioOutput(0, 1, None), "not in SIO output mode"),
    (3, lambda m: m.getWriteSioOutput(0, None), "not in SIO output mode"),
])
def test_sio_refused_outside_its_mode(master, peer, mode, call, message):
    # In IO-Link mode pdin and pdout are the device's process data: never
    # read or written as a switching level.
    set_modes(peer, mode)
    n = len(peer.model.requests)
    with pytest.raises(T.DriverException, match="^%s, port 0: %s$" % (MASTER_IP, message)):
        call(master)
    assert [r["adr"] for r in requests(peer, n)] == ["/iolinkmaster/port[1]/mode/getdata"]
    assert peer.model.values[DEV % 1 + "pdout"] == ""


@pytest.mark.parametrize("call,error", [
    (lambda m: m.writeSioOutput(0, 256, None), ValueError),
    (lambda m: m.writeSioOutput(0, -1, None), ValueError),
    (lambda m: m.writeDigitalOutput(0, 1, None), T.NotSupportedError),
    (lambda m: m.getWriteDigitalOutput(0, None), T.NotSupportedError),
    (lambda m: m._getMasterCycleTime(0), T.NotSupportedError),
])
def test_refused_before_sending(master, peer, call, error):
    set_modes(peer, 2)
    n = len(peer.model.requests)
    with pytest.raises(error):
        call(master)
    assert len(peer.model.requests) == n


def test_pin2_input(master, peer):
    peer.model.values["/iolinkmaster/port[2]/pin2in"] = 1
    assert master.readDigitalInput([0, 1], None) == [0, 1]


def test_device_driver_reaches_sio(master, peer, base):
    set_modes(peer, 2)
    dev = P.IfmIp(master, 0, None)
    dev._connected = True
    dev.writeSioOutput(1)
    assert dev.getWriteSioOutput() == 1


# ---------------------------------------------------------------- data storage

def test_data_storage_round_trip(master, peer):
    peer.model.values["/iolinkmaster/port[2]/datastorage/chunksize"] = 8
    n = len(peer.model.requests)
    master.setDataStorage(1, *CONTENT, None)
    image = peer.model.dsBlobs[2]
    assert image == P.TmgMasterDriver._genDataStorageData(*CONTENT, None)
    sent = requests(peer, n)
    start, *pieces = [r for r in sent if "stream_set" in r["adr"]]
    assert start == {"code": "request", "cid": master.baseDrv._cid,
                     "adr": "/iolinkmaster/port[2]/datastorage/start_stream_set", "data": {"size": len(image)}}
    assert len(pieces) == -(-len(image) // 8)
    assert b"".join(base64.b64decode(p["data"]["value"]) for p in pieces) == image

    n = len(peer.model.requests)
    assert master.getDataStorage(1) == CONTENT + (None,)
    reads = [r["data"] for r in requests(peer, n) if r["adr"].endswith("getblobdata")]
    assert reads == [{"pos": p, "length": min(8, len(image) - p)} for p in range(0, len(image), 8)]
    assert master._readDataStorage(1) == image


@pytest.mark.parametrize("code", [None, 503])
def test_empty_data_storage(master, peer, code):
    if code:
        peer.model.codes["/iolinkmaster/port[1]/datastorage/size"] = code
    n = len(peer.model.requests)
    assert master.getDataStorage(0) == (0, 0, 0, [], {}, 0)
    assert len(peer.model.requests) == n + 1


def blob_reply(data):
    def reply(req):
        if req["adr"].endswith("/size/getdata"):
            return {"code": 200, "data": {"value": 20}}
        if req["adr"].endswith("/chunksize/getdata"):
            return {"code": 200, "data": {"value": 0 if data is None else 8}}
        return {"code": 200, "data": {"data": data}}
    return reply


@pytest.mark.parametrize("data,message", [
    (None, "^Invalid data storage chunk size: 0$"),
    ("", "^Invalid data storage length from %s at 0: 0 Bytes$" % MASTER_IP),
    (base64.b64encode(b"x" * 9).decode(), "^Invalid data storage length from %s at 0: 9 Bytes$" % MASTER_IP),
    ("not base64!", "^Invalid data storage data from %s at 0$" % MASTER_IP),
])
def test_bad_data_storage_replies(master, peer, data, message):
    # An empty piece would repeat the same read for ever; a long one would
    # shift every later byte.
    peer.reply = blob_reply(data)
    with pytest.raises(T.DriverException, match=message):
        master.getDataStorage(0)


def test_data_storage_write_refused_by_master(master, peer):
    peer.model.codes["/iolinkmaster/port[1]/datastorage/stream_set"] = 403
    with pytest.raises(T.RequestException) as e:
        master.setDataStorage(0, *CONTENT, None)
    assert e.value.code == 403 and peer.model.dsBlobs[1] == b""


# ---------------------------------------------------------------- port configuration

@pytest.mark.parametrize("mode,status,pdout,expect", [
    (3, 2, "0102", (PM.Mode.OPERATE, 2, 2, "ok")),
    (3, 1, "", (PM.Mode.PREOPERATE, None, None, "ok")),
    (3, 0, "", (PM.Mode.STARTUP, None, None, "not connected")),
    (3, 3, "", (PM.Mode.STARTUP, None, None, "communication error")),
    (1, 2, "", (PM.Mode.SIO_INPUT, None, None, "ok")),
    (2, 2, "", (PM.Mode.SIO_OUTPUT, None, None, "ok")),
    (0, 2, "", (PM.Mode.INACTIVE, None, None, "inactive")),
])
def test_port_config(master, peer, mode, status, pdout, expect):
    set_modes(peer, mode)
    peer.model.values[DEV % 1 + "status"] = status
    peer.model.values[DEV % 1 + "pdout"] = pdout
    cfg = master.getPortConfig(0)
    assert (cfg["modeCQ"], cfg["inBytes"], cfg["outBytes"], cfg["status"]) == expect
    assert cfg["modeDIO"] == PM.DioMode.INPUT
    assert master.getCachedPortMode(0) == expect[0] and master.getCachedDioMode(0) == PM.DioMode.INPUT


def test_port_config_without_pin2_or_process_data(master, peer):
    peer.model.codes["/iolinkmaster/port[2]/pin2in"] = 404
    peer.model.codes[DEV % 2 + "pdin"] = 503
    cfg = master.getPortConfig(1)
    assert cfg["modeDIO"] is None and cfg["inBytes"] is None and cfg["outBytes"] == 0
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
