"""CommonMasterDriver: construction, naming, device listing, the port
configuration steps and the validation and backup codes, against the scripted
family of scripted_master.py.  The activation sequence has its own file."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

from scripted_master import (CM, PAGE1, PAGE1_NO_ISDU, DioMode, Mode, PM, ScriptedCommonMaster,
                             frontend_log, pauses)  # noqa: F401  (fixtures)

DS = PM.DataStorageCfg
IL = PM.InspectionLevel
IOL = PM.IolVersion


@pytest.fixture(autouse=True)
def vendors(monkeypatch):
    """A small vendor-ID table in place of the package's (which stays unread)."""
    monkeypatch.setattr(PM, "_vendors", {26: "SICK AG", 888: "Balluff GmbH"})


# ---------------------------------------------------------------- construction

def test_constructor_sets_the_per_port_bookkeeping():
    m = ScriptedCommonMaster.__new__(ScriptedCommonMaster)
    CM.__init__(m, None, "127.0.0.7", {}, False, 4)
    assert m._portsActivated == [False] * 4 and m._status == [0] * 4
    assert m._inspLevels == [None] * 4 and m.numPorts == 4
    assert m._portModes == [] and m._dioModes == [] and m._dioPorts == []
    assert m._pdByteLenSupport is False and m._pdStreamEnd is False
    assert m._checkDevSetPortRepeats == 21 and m._connected is False and m.address == "127.0.0.7"


def test_constructor_takes_address_and_mac_from_a_bridge():
    bridge = B.PortmastBridge(None, "127.0.0.8", "00:11:22:33:44:55", 1, 2, "n", "v", "p", "c", "f", "s")
    m = ScriptedCommonMaster.__new__(ScriptedCommonMaster)
    CM.__init__(m, None, bridge, {}, False, 2)
    assert (m.address, m.mac, m._portsActivated) == ("127.0.0.8", "00:11:22:33:44:55", [False, False])


@pytest.mark.parametrize("option,stored", [(None, 21), (-5, 0), (0, 0), ("3", 3), (7.9, 7)])
def test_set_port_repeats_option(option, stored):
    options = {} if option is None else {"checkDevSetPortRepeats": option}
    assert ScriptedCommonMaster(options=options)._checkDevSetPortRepeats == stored


@pytest.mark.parametrize("options,error", [({"checkDevSetPortRepeats": "many"}, ValueError),
                                           (None, AttributeError)])
def test_constructor_needs_option_dictionary_with_numeric_repeats(options, error):
    m = ScriptedCommonMaster.__new__(ScriptedCommonMaster)
    with pytest.raises(error):
        CM.__init__(m, None, "127.0.0.7", options, False, 4)


# ---------------------------------------------------------------- naming

@pytest.mark.parametrize("vid,did,expected", [
    (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (888, 5328962, ("BNI PNT-502-105-Z015", "BNI004U")),
    (888, 5329730, ("BNI PNT-508-105-Z015", "BNI005H")),
    (888, 5329989, ("BNI PNT-509-105-Z033", "BNI007M")),
    (26, 4, ("SICK AG, did 4", "")),
    (888, 1, ("Balluff GmbH, did 1", "")),
    (65000, 3, ("vid 65000, did 3", "")),
])
def test_did_to_name_code(vid, did, expected):
    assert CM._didToNameCode(vid, did) == expected


# ---------------------------------------------------------------- device listing

def listing_master(name="REST-IP", pages=None, **kw):
    """A master whose ports 0 to 3 run IO-Link already, so the activation touches nothing."""
    m = ScriptedCommonMaster(name=name, **kw)
    m._portModes = [Mode.OPERATE] * 4
    m._portsActivated = [True] * 4
    m.pages = {p: PAGE1 for p in range(4)} if pages is None else pages
    m.idents = {p: {"vendorName": "Acme", "productName": "Probe %d" % p, "firmwareRevision": "1.%d" % p}
                for p in range(4)}
    return m


def test_get_devices_lists_every_activated_port(frontend_log):
    m = listing_master()
    devices = m.getDevices(maxNum=1)
    assert [d[2] for d in devices] == [0, 1, 2, 3]
    master, address, port, name, code, ident, page = devices[1]
    assert (master, address, port, name, code) == (m, "127.0.0.7", 1, "Hub 4", "Hub 4")
    assert ident == m.idents[1]
    assert page["Vendor ID"] == 26 and page["Device ID"] == 42
    assert ("getDeviceInfo", 1, range(16, 25)) in m.calls
    assert frontend_log.of("debug")[0] == "127.0.0.7: read device infos"
    assert "127.0.0.7 port 1: device found: Acme Probe 1 (1.1)" in frontend_log.of("debug")
    assert frontend_log.of("warning") == []


@pytest.mark.parametrize("name,did,expected", [
    ("TMG-USB", 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    ("TMG-IP", 4, ("SICK AG, did 4", "")),
    ("REST-IP", 3, ("Hub 4", "Hub 4")),
    ("ifm-IP", 3, ("Hub 4", "Hub 4")),
])
def test_get_devices_names_the_master(frontend_log, name, did, expected):
    m = listing_master(name)
    m._masterInfo["Device ID"] = did
    assert {d[3:5] for d in m.getDevices(ports=[0, 2])} == {expected}


def test_get_devices_passes_ports_and_options_to_the_activation(frontend_log):
    m = listing_master()
    seen = []
    m._activatePorts = lambda ports, options: seen.append((ports, options)) or [2]
    devices = m.getDevices(0, 3, {"identIndexes": [16, 18]})
    assert seen == [(3, {"identIndexes": [16, 18]})] and [d[2] for d in devices] == [2]
    assert ("getDeviceInfo", 2, [16, 18]) in m.calls
    m.getDevices()
    assert seen[-1] == (None, {})


# A port whose page is missing, empty, unreadable or too short to decode is
# skipped with one warning; the others are listed.
@pytest.mark.parametrize("answer", [None, b"", T.IOLinkException("no device", 0x8011),
                                    RuntimeError("line lost"), b"\x00\x01", [b"\x00"]])
def test_get_devices_skips_a_device_without_page(frontend_log, answer):
    m = listing_master()
    m.pages[1] = answer
    assert [d[2] for d in m.getDevices()] == [0, 2, 3]
    assert frontend_log.of("warning") == ["127.0.0.7 port 1: failed to read device."]


def test_get_devices_without_isdu_reads_no_identification(frontend_log):
    m = listing_master()
    m.pages[2] = PAGE1_NO_ISDU
    devices = m.getDevices()
    assert devices[2][5] == {} and [c for c in m.calls if c[:2] == ("getDeviceInfo", 2)] == []
    assert "127.0.0.7 port 2: device found: 26 42 (None)" in frontend_log.of("debug")


# A failed identification read is logged and the device still listed, with {}.
@pytest.mark.parametrize("answer", [{}, None])
def test_get_devices_keeps_device_without_identification(frontend_log, answer):
    m = listing_master()
    m.idents[3] = answer
    devices = m.getDevices()
    assert len(devices) == 4 and devices[3][5] == {}
    assert frontend_log.of("warning") == [
        "127.0.0.7 port 3: failed to read device identification information"]
    assert "127.0.0.7 port 3: device found: 26 42 (None)" in frontend_log.of("debug")


@pytest.mark.parametrize("breaks", ["getDeviceInfo", "_masterInfo", "_activatePorts"])
def test_get_devices_lets_other_failures_through(frontend_log, pauses, breaks):
    m = listing_master(name="TMG-USB")
    if breaks == "getDeviceInfo":
        m.idents[1] = T.IOLinkException("busy", 0x8030)
        error = T.IOLinkException
    elif breaks == "_masterInfo":
        m._masterInfo = {"Product Name": "Hub 4"}
        error = KeyError
    else:
        m._portsActivated = [False] * 4
        m._portModes = [Mode.INACTIVE] * 4
        error = T.MasterMalfunctionException
    with pytest.raises(error):
        m.getDevices(options={"activatePorts": "on"} if breaks == "_activatePorts" else None)


def test_get_portmast_bridge_asks_discovery_for_own_address():
    class Base:
        def discover(self, address=None, options=None, match=None):
            self.asked = (address, options, match)
            return "bridge of " + address

    m = ScriptedCommonMaster(Base())
    m.mac = "AA:BB:CC:DD:EE:FF"
    assert m.getPortmastBridge() == "bridge of 127.0.0.7"
    assert m.baseDrv.asked == ("127.0.0.7", {"mac": "AA:BB:CC:DD:EE:FF"}, None)


# ---------------------------------------------------------------- port configuration steps

def test_read_port_modes_fills_the_recorded_modes():
    m = ScriptedCommonMaster()
    m.modes = [Mode.OPERATE, Mode.SIO_INPUT, Mode.INACTIVE, Mode.PREOPERATE]
    m._activateReadPortModes(True)
    assert m._portModes == m.modes
    assert [c for c in m.calls] == [("getPortMode", p, True) for p in range(4)]
    m._portModes = [None] * 2
    with pytest.raises(IndexError):
        m._activateReadPortModes(False)


def test_set_port_configs_repeats_once_then_warns(frontend_log, pauses):
    m = ScriptedCommonMaster()
    m.refused = {1}
    flaky = {2: 1}

    original = m.getPortMode

    def getPortMode(port, noLock=False):
        mode = original(port, noLock)
        if flaky.get(port):  # the first read-back still shows the old mode
            flaky[port] -= 1
            return Mode.INACTIVE
        return mode
    m.getPortMode = getPortMode

    m._activateSetPortConfigs([0, 1, 2], Mode.OPERATE, DS.UPLOAD, frontend_log, True)
    assert [c[:2] for c in m.calls if c[0] == "setPortConfig"] == [
        ("setPortConfig", 0), ("setPortConfig", 1), ("setPortConfig", 1), ("setPortConfig", 2),
        ("setPortConfig", 2)]
    assert {c[2:] for c in m.calls if c[0] == "setPortConfig"} == {(Mode.OPERATE, 32, DS.UPLOAD, False, True)}
    assert frontend_log.of("debug") == ["127.0.0.7, port 1: repeat port mode setting",
                                        "127.0.0.7, port 2: repeat port mode setting"]
    assert frontend_log.of("warning") == ["127.0.0.7, port 1: failed setting port mode"]
    assert pauses == [0.7]


@pytest.mark.parametrize("step,args", [("_activateSetPortConfigs", ([], Mode.OPERATE, DS.DISABLED, None, False)),
                                       ("_activateDeactivatePorts", ([], False))])
def test_steps_with_no_ports_do_nothing(pauses, step, args):
    m = ScriptedCommonMaster()
    getattr(m, step)(*args)
    assert m.calls == [] and pauses == []


def test_deactivate_ports_switches_off_without_read_back(pauses):
    m = ScriptedCommonMaster()
    m.modes = [Mode.OPERATE] * 4
    m._activateDeactivatePorts([1, 3], True)
    assert m.calls == [("setPortConfig", 1, Mode.INACTIVE, 32, None, False, True), ("clearStatus", 1),
                       ("setPortConfig", 3, Mode.INACTIVE, 32, None, False, True), ("clearStatus", 3)]
    assert m.modes == [Mode.OPERATE, Mode.INACTIVE, Mode.OPERATE, Mode.INACTIVE]
    assert pauses == [0.7]


IOL_ERR = T.IOLinkException("device busy", 0x8030)
REQ_ERR = T.RequestException("no answer", 5)


# _updatePortCfg for pin 4 OPERATE on the last port: (page answers, repeats,
# check) -> (reads, pauses, warnings).
@pytest.mark.parametrize("answers,repeats,check,reads,pauses_,warned", [
    ([None, b"", PAGE1], 21, True, 3, [0.333] * 3, False),
    ([IOL_ERR, PAGE1], 21, True, 2, [0.333] * 2, False),
    ([IOL_ERR], 21, True, 21, [0.333] * 21, "device busy"),
    ([REQ_ERR], 21, True, 21, [0.333] * 21, "no answer"),
    ([None], 21, True, 21, [0.333] * 21, False),
    ([b""], 2, True, 2, [0.333] * 2, False),
    ([PAGE1], 0, True, 0, [0.7], False),
    ([PAGE1], 21, False, 0, [0.7], False),
], ids=["third", "after-error", "iolink-errors", "request-errors", "empty", "two-repeats",
        "zero-repeats", "no-check"])
def test_update_port_cfg_waits_for_the_device(frontend_log, pauses, answers, repeats, check, reads,
                                              pauses_, warned):
    m = ScriptedCommonMaster(options={"checkDevSetPortRepeats": repeats})
    m.pages[2] = list(answers)
    m._updatePortCfg(2, Mode.OPERATE, None, True, True, check)
    assert m._portModes[2] == Mode.OPERATE and m._portsActivated == [False, False, True, False]
    assert m.calls == [("read", 2, 0, True)] * reads
    assert pauses == pauses_
    expected = ["127.0.0.7, port 2: set port mode failed reading device: " + warned] if warned else []
    assert frontend_log.of("warning") == expected


def test_update_port_cfg_lets_other_read_errors_through(frontend_log, pauses):
    m = ScriptedCommonMaster()
    m.pages[0] = [IOL_ERR, KeyError("broken")]
    with pytest.raises(KeyError):
        m._updatePortCfg(0, Mode.PREOPERATE, None, True, False)
    assert pauses == [0.333, 0.333]


def test_update_port_cfg_leaving_iolink_clears_status(pauses):
    m = ScriptedCommonMaster()
    m._portsActivated = [True] * 4
    m._updatePortCfg(1, Mode.SIO_INPUT, DioMode.OUTPUT, True, False)
    assert m._portModes[1] == Mode.SIO_INPUT and m._portsActivated == [True, False, True, True]
    assert m._dioModes[1] == DioMode.OUTPUT
    assert m.calls == [("clearStatus", 1)] and pauses == [0.7]


@pytest.mark.parametrize("flag,last,pauses_", [(True, False, []), (False, True, [0.7])])
def test_update_port_cfg_pin2_only(pauses, flag, last, pauses_):
    m = ScriptedCommonMaster(options={"checkDevSetPortRepeats": 0})
    m._portsActivated[3] = flag
    m._updatePortCfg(3, None, DioMode.INPUT, last, False)
    assert m._dioModes == [DioMode.DISABLED] * 3 + [DioMode.INPUT]
    assert m._portModes == [Mode.INACTIVE] * 4 and m._portsActivated[3] is flag
    assert m.calls == [] and pauses == pauses_


def test_update_port_cfg_beyond_the_lists_raises_index_error(pauses):
    m = ScriptedCommonMaster()
    m._dioModes = [DioMode.DISABLED] * 2
    with pytest.raises(IndexError):
        m._updatePortCfg(4, Mode.OPERATE, None, False, False)
    with pytest.raises(IndexError):
        m._updatePortCfg(3, None, DioMode.INPUT, False, False)
    assert m._dioModes == [DioMode.DISABLED] * 2


# ---------------------------------------------------------------- validation and backup codes

@pytest.mark.parametrize("insp,ds,iol,expected", [
    (IL.NO_CHECK, DS.DISABLED, IOL.IOL_10, (0, False)),
    (IL.NO_CHECK, DS.DISABLED, None, (0, False)),
    (IL.COMPATIBLE, DS.DISABLED, IOL.IOL_10, (1, True)),
    (IL.COMPATIBLE, DS.DISABLED, IOL.IOL_11, (2, True)),
    (IL.COMPATIBLE, DS.UPLOAD_DOWNLOAD, IOL.IOL_11, (3, True)),
    (IL.COMPATIBLE, DS.DOWNLOAD, IOL.IOL_11, (4, True)),
    (1, 130, 17, (4, True)),
    (1.0, 0, 17.0, (2, True)),
])
def test_cfg_to_backup_mode(insp, ds, iol, expected):
    got = ScriptedCommonMaster()._cfgToBackupMode(insp, ds, iol)
    assert got == expected and type(got[1]) is bool


@pytest.mark.parametrize("insp,ds,iol,shown", [
    (IL.NO_CHECK, DS.DOWNLOAD, IOL.IOL_11, "DOWNLOAD, NO_CHECK, IOL_11"),
    (IL.IDENTICAL, DS.DISABLED, IOL.IOL_11, "DISABLED, IDENTICAL, IOL_11"),
    (IL.COMPATIBLE, DS.UPLOAD_DOWNLOAD, IOL.IOL_10, "UPLOAD_DOWNLOAD, COMPATIBLE, IOL_10"),
    (IL.COMPATIBLE, DS.ENABLED, IOL.IOL_11, "ENABLED, COMPATIBLE, IOL_11"),
    (IL.COMPATIBLE, DS.DISABLED, None, "DISABLED, COMPATIBLE, None"),
    ("COMPATIBLE", 0, 17, "0, COMPATIBLE, 17"),
])
def test_cfg_to_backup_mode_refuses(insp, ds, iol, shown):
    with pytest.raises(T.NotSupportedError) as e:
        ScriptedCommonMaster(name="REST-IP")._cfgToBackupMode(insp, ds, iol)
    assert str(e.value) == ("REST-IP does not support the given combination of DS config, inspection "
                            "level and IO-Link revision: " + shown)


REV10_PAGE = bytes([0, 0x64, 0x0A, 0x01, 0x10, 0x81, 0x82, 0x00, 0x1A, 0x00, 0x00, 0x2A, 0, 0, 0, 0])


# (code, statusOk, iolVerIn, page answer) -> (settings, page read)
@pytest.mark.parametrize("code,ok,given,page,expected,reads", [
    (0, False, None, REV10_PAGE, (IL.NO_CHECK, IOL.IOL_11, DS.DISABLED), False),
    (0, True, None, REV10_PAGE, (IL.NO_CHECK, IOL.IOL_10, DS.DISABLED), True),
    (0, True, None, PAGE1, (IL.NO_CHECK, IOL.IOL_11, DS.DISABLED), True),
    (0, True, None, None, (IL.NO_CHECK, IOL.IOL_11, DS.DISABLED), True),
    (0, True, IOL.IOL_11, REV10_PAGE, (IL.NO_CHECK, IOL.IOL_11, DS.DISABLED), False),
    (1, True, None, None, (IL.COMPATIBLE, IOL.IOL_10, DS.DISABLED), False),
    (1, True, IOL.IOL_11, None, (IL.COMPATIBLE, IOL.IOL_11, DS.DISABLED), False),
    (2, True, None, None, (IL.COMPATIBLE, IOL.IOL_11, DS.DISABLED), False),
    (7, True, None, None, (IL.COMPATIBLE, IOL.IOL_11, DS.DISABLED), False),
    ("3", True, None, None, (IL.COMPATIBLE, IOL.IOL_11, DS.DISABLED), False),
    (3, False, None, None, (IL.COMPATIBLE, IOL.IOL_11, DS.UPLOAD_DOWNLOAD), False),
    (4, False, IOL.IOL_10, None, (IL.COMPATIBLE, IOL.IOL_10, DS.DOWNLOAD), False),
])
def test_parse_ds_mode(code, ok, given, page, expected, reads):
    m = ScriptedCommonMaster()
    m.pages[1] = page
    got = m._parseDsMode(code, 1, ok, given, noLock=True)
    assert got == expected and all(type(a) is type(b) for a, b in zip(got, expected))
    assert m.calls == ([("read", 1, 0, True)] if reads else [])


def test_parse_ds_mode_lets_the_page_read_error_through():
    m = ScriptedCommonMaster()
    m.pages[0] = T.RequestException("no answer")
    with pytest.raises(T.DriverException, match="Device not found: no answer"):
        m._parseDsMode(0, 0, True)


@pytest.mark.parametrize("code", [0, 1, 2, 3, 4])
def test_backup_codes_round_trip(code):
    m = ScriptedCommonMaster()
    insp, iol, ds = m._parseDsMode(code, 0, False)
    assert m._cfgToBackupMode(insp, ds, iol) == (code, code != 0)


# ---------------------------------------------------------------- raw event qualifiers

EM, ET = B.Portdev.EventMode, B.Portdev.EventType


@pytest.mark.parametrize("raw,mode,kind", [
    ((1 << 70) | 0x95, EM.DISAPPEARED, ET.NOTIFICATION),
    (-1, EM.APPEARED, ET.ERROR),
    (0x70, EM.SINGLE_SHOT, ET.ERROR),
    (True, 0, 0),
    (ET.ALERT, 0, 0),
])
def test_qualifier_decoders_take_any_integer(raw, mode, kind):
    got = CM._evModeFromRaw(raw), CM._evTypeFromRaw(ret=raw)
    assert got == (mode, kind) and [type(g) for g in got] == [type(mode), type(kind)]


@pytest.mark.parametrize("args,kwargs", [((1.5,), {}), ((), {}), ((1, 2), {}), ((), {"raw": 1}),
                                         ((1,), {"ret": 1})])
def test_qualifier_decoders_refuse_bad_calls(args, kwargs):
    with pytest.raises(TypeError):
        CM._evModeFromRaw(*args, **kwargs)
