"""The ifm master logic on an IP master against the ifm peer: address
builders, none-code requests, tree values and tags, events, multi data, the
description, push subscriptions and callback URLs."""
import json
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from ifm_support import MASTER_IP, base, frontend, master, peer  # noqa: F401

M = P.IfmMasterDriver
MDF = P.MultiDataFunc


def sent(peer, n=1):
    return [json.loads(r) for r in peer.model.requests[-n:]]


@pytest.mark.parametrize("call,result", [
    (lambda: M._getPortAdr(0), "/iolinkmaster/port[1]/"),
    (lambda: M._getPortAdr(7), "/iolinkmaster/port[8]/"),
    (lambda: M._getDevAdr(0), "/iolinkmaster/port[1]/iolinkdevice/"),
    (lambda: M._getIolEventAdr(1), "/iolinkmaster/port[2]/iolinkdevice/iolinkevent"),
    (lambda: M._getDsAdr(3), "/iolinkmaster/port[4]/datastorage/"),
    (lambda: M._getTimerAdr(1), "/timer[1]/"),
    (lambda: M._getTimerIntervalAdr(2), "/timer[2]/interval"),
    (lambda: M._getTimerCounterAdr(0), "/timer[0]/counter"),
    (lambda: M._getIotSetupAdr(), "/iotsetup/"),
    (lambda: M._getSmobAdr(), "/iotsetup/smob"),
    (lambda: M._getPdInAdrs([0, 2]), ("/iolinkmaster/port[1]/iolinkdevice/pdin",
                                      "/iolinkmaster/port[3]/iolinkdevice/pdin")),
    (lambda: M._getPdInAdrs([]), ()),
    (lambda: M._parseAdrPort("/iolinkmaster/port[1]/iolinkdevice/pdin", 19), 0),
    (lambda: M._parseAdrPort("port[12]/senddatatosmob", 5), 11),
    (lambda: M._parseAdrPort("port[3", 5), 2),
    (lambda: M._parseAdrPort("port[0]/", 5), -1),
])
def test_address_builders(call, result):
    assert call() == result


def test_address_builder_errors():
    with pytest.raises(ValueError):
        M._parseAdrPort("port[x]/", 5)
    with pytest.raises(TypeError):
        M._getPortAdr("1")


@pytest.mark.parametrize("code,op,result", [
    (503, "_getTlgValueNotAvail", None),
    (404, "_getTlgValueNotExist", None),
    (404, "_getTlgValueNotAvail", RuntimeError),
    (503, "_getTlgValueNotExist", RuntimeError),
])
def test_none_code_reads(master, peer, code, op, result):
    peer.model.codes["/iolinkmaster/port[1]/pin2in"] = code
    call = getattr(master, op)
    if result is RuntimeError:
        with pytest.raises(T.RequestException) as e:
            call("/iolinkmaster/port[1]/pin2in/getdata", None)
        assert e.value.code == code
    else:
        assert call("/iolinkmaster/port[1]/pin2in/getdata", None) is result


def test_none_code_writes_and_request_id(master, peer):
    assert master._setTlgValueNotExist("/iolinkmaster/port[1]/mode", None, 3) is True
    assert master._setTlgValueNotExist("/nothing", None, 3) is False
    peer.model.codes["/iolinkmaster/port[1]/mode"] = 503
    with pytest.raises(T.RequestException):
        master._setTlgValueNotExist("/iolinkmaster/port[1]/mode", None, 3)
    master._getTlgValue("/deviceinfo/vendor/getdata", None, cid=7)
    assert sent(peer)[0]["cid"] == master.baseDrv._cid


def test_tree_values(master, peer, capsys):
    assert master._timerWithIntervals == [1, 2]
    assert master._getTlgTreeValue("mode", "/iolinkmaster/port[1]/mode", None) == "IO-Link"
    assert master._getTlgTreeValue("mode", "/iolinkmaster/port[1]/mode/getdata", None, raw=True) == 3
    n = len(peer.model.requests)
    assert master._getTlgTreeValue("x", "/iolinkmaster/port[1]/pin2in/getdata", None, raw=True, check=False) == 0
    assert len(peer.model.requests) == n + 1
    peer.model.values["/iolinkmaster/port[1]/mode"] = 9
    assert master._getTlgTreeValue("mode", "/iolinkmaster/port[1]/mode", None) is None
    iot = master._getTlgTreeValue("IoT", "iotsetup", None)
    assert iot["accessrights"] == "Fieldbus + IoT" and "smobport" in iot
    with pytest.raises(T.NotSupportedError):
        master._getTlgTreeValue("x", "/nothing", None)
    n = len(peer.model.requests)
    assert master._setTlgTreeValue("Access rights", "/iotsetup/accessrights", None, "?") is None
    assert len(peer.model.requests) == n
    assert capsys.readouterr().out.splitlines()[:2] == ["Access rights", "  value 0 : Fieldbus + IoT"]
    master._setTlgTreeValue("Access rights", "/iotsetup/accessrights", None, "iot only")
    assert peer.model.values["/iotsetup/accessrights"] == 2
    master._setTlgTreeValue("Port", "/iolinkmaster/port[1]/pin2in", None, "?")
    assert capsys.readouterr().out == "Port: number\n"
    with pytest.raises(T.DriverException, match="not unique"):
        master._setTlgTreeValue("Access rights", "/iotsetup/accessrights", None, "fieldbus")


def test_commands(master, peer):
    cmds = master.commands
    assert isinstance(cmds, P.PortmastDriver.IpMasterCommands)
    assert {"configNames", "getTreeValue", "getAccessRights", "unsubscribeTimer"} <= set(cmds.getNames())
    assert cmds.configNames() == {"applicationtag": "line 1", "machinecode": ""}
    names = {"applicationtag": "a", "machinecode": "m"}
    cmds.configNames(names, machinecode="n")
    assert names["machinecode"] == "n" and peer.model.values["/devicetag/machinecode"] == "n"
    assert cmds.getAccessRights() == "Fieldbus + IoT"
    assert cmds.getTreeValueRaw("/iolinkmaster/port[1]/mode") == 3
    assert cmds.getStatus(0) == "operate"
    assert cmds.getTimerSubscriptionInfo(1) == {"subscription": False}


def test_events_and_multi_data(master, peer):
    assert M.getMasterEventName(0x1800) == "No Device" and M.getMasterEventName(0x1805) == ""
    assert M.isMasterEventCode(0x6001) and not M.isMasterEventCode(0x1805)
    caps = P.PortmastDriver.MultiDataCapabilities
    assert M.multiDataCapabilities() == (caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT, caps.MULTI_PORT)
    g = object()
    adrs, same = master.prepareMultiData(MDF.READ_PROCESS_DATA, g, [0, 2])
    assert adrs == ["/iolinkmaster/port[1]/iolinkdevice/pdin", "/iolinkmaster/port[3]/iolinkdevice/pdin"]
    assert same is g
    with pytest.raises(T.DriverException, match="^Function not supported for multi data by this master$"):
        master.prepareMultiData(MDF.WRITE_PROCESS_DATA, g, 0)
    di, _ = master.prepareMultiData(MDF.READ_DIGITAL_INPUT, g, 1)
    n = len(peer.model.requests)
    values = master.readMultiData([(MDF.READ_PROCESS_DATA, adrs), (MDF.READ_DIGITAL_INPUT, di)], g)
    assert values == [[b"\x0a\x0b", b"\x0a\x0b"], [0]]
    assert len(peer.model.requests) == n + 1
    assert sent(peer)[0]["data"]["datatosend"] == adrs + di


def test_description(master, peer):
    text = repr(master)
    assert json.loads(text)["PortmastDriver"]["address"] == MASTER_IP and '\n    "PortmastDriver"' in text
    master._masterInfo = None
    n = len(peer.model.requests)
    with master._threadLock:
        held = json.loads(repr(master))
    assert held["PortmastDriver"]["masterInfo"] == "undefined" and len(peer.model.requests) == n
    master.disconnect()
    master.baseDrv._active = False
    try:
        assert json.loads(repr(master)) == {"PortmastDriver": "invalid"}
    finally:
        master.baseDrv._active = True


@pytest.mark.parametrize("cb,url", [
    (None, "http://127.0.0.9:8080/linquo"),
    ("/", "http://127.0.0.9:8080/"),
    ("", "http://127.0.0.9:8080"),
    ("http://h/x", "http://h/x"),
    (("10.0.0.7", 9000), "http://10.0.0.7:9000/linquo"),
    (("10.0.0.7", 9000, "/p"), "http://10.0.0.7:9000/p"),
])
def test_callback_urls(master, cb, url):
    master._netip, master._netport = "127.0.0.9", 8080
    assert master._getSubscriptionCallback(cb) == url


@pytest.mark.parametrize("info,requests", [
    ({"subscription": False}, 1),
    ({"subscription": True}, 2),
    ({}, 2),
    (None, 2),
    ({"subscription": 0}, 2),
])
def test_unsubscribe_timer_check(master, peer, info, requests):
    def reply(req):
        if req["adr"].endswith("getsubscriptioninfo"):
            return {"code": 200, "data": info}
        return {"code": 200}
    peer.reply = reply
    n = len(peer.model.requests)
    master._unsubscribeTimer(2, None, None, check=True)
    assert len(peer.model.requests) - n == requests
    if requests == 2:
        assert sent(peer)[0]["adr"] == "/timer[2]/counter/datachanged/unsubscribe"


def test_subscription_requests_and_lines(master, peer, frontend):
    master._subscribeIolEvents(0, None, None)
    req, = sent(peer)
    assert req["adr"] == "/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged/subscribe"
    assert req["cid"] == -1 and req["data"]["datatosend"] == [""]
    url = master._getSubscriptionCallback(None)
    assert "ifm (%s port 0): subscribe to IO-Link events at %s" % (MASTER_IP, url) in frontend._logger.texts("debug")
    master._setSmobAddr("127.0.0.1", None)
    a, b = sent(peer, 2)
    assert (a["adr"], a["data"]["newvalue"]) == ("/iotsetup/smobip/setdata", "127.0.0.1")
    assert (b["adr"], b["data"]["newvalue"]) == ("/iotsetup/smobport/setdata", master._netport)
    master._setTimerInterval(2, 500, None)
    assert '"newvalue":500' in peer.model.requests[-1]


def test_timer_address_lists(master, peer, base):
    na = master._getEventCallbackAddr()
    p0, p2 = M._getPdInAdrs([0, 2])
    master._addTimerListener(1, [p0], 100, na)
    master._addTimerListener(1, [p2], 100, na)
    assert sent(peer)[0]["data"]["datatosend"] == [p0, p2]
    with pytest.raises(T.DriverException, match="^ifm timer cannot add elements: already registered for timer 1$"):
        master._resubscribeTimer(1, na, add=[p0])
    with pytest.raises(T.DriverException, match="^ifm timer cannot remove elements: not registered for timer 2$"):
        master._resubscribeTimer(2, na, remove=[p0])
    master._removeTimerListener(1, [p0], na)
    assert sent(peer)[0]["data"]["datatosend"] == [p2]
    master._removeTimerListener(1, [p2], na)
    assert sent(peer)[0]["adr"] == "/timer[1]/counter/datachanged/unsubscribe"
    assert base._eventListenerThreads == {}


def test_disable_smob_all(master, peer, frontend):
    for p in (2, 4):
        peer.model.values["/iolinkmaster/port[%d]/senddatatosmob" % p] = 1
    master._disableSmobAll(None)
    assert "ifm disable all smobs: %s ports [1, 3]" % MASTER_IP in frontend._logger.texts("info")
    assert all(peer.model.values["/iolinkmaster/port[%d]/senddatatosmob" % p] == 0 for p in range(1, 5))
