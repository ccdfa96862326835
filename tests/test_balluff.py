"""Balluff masters: the web pages of the three generations read into the
master information, the page helpers, the command sets V1 and V2, and the
opening of a Balluff master by getMaster."""
import datetime
import json

import pytest

import velkor.base.Toolkin as T
from peers.balluff_web import BalluffWeb, jsn, login_page
from tmg_ip_setup import A1, QUICK, P, base, frontend, peer, peers, registry, tg  # noqa: F401

B = P.BalluffMasterDriver


@pytest.fixture
def web():
    made = []

    def make(**kwargs):
        w = BalluffWeb(A1, **kwargs)
        made.append(w)
        return w
    yield make
    for w in made:
        w.close()


@pytest.fixture
def balluff(base, peers, web):
    """make(**page options): a connected Balluff master (vendor ID 888) and its web server."""
    def make(**kwargs):
        p = peers(A1, vid=888, did=18)
        w = web(**kwargs)
        m = base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
        p.requests.clear()
        w.requests.clear()
        return m, w, p
    return make


@pytest.mark.parametrize("generation, product, mode, uptimeLabel", [
    (2016, "BNI IOL-302", 2016, "System Uptime"),
    (2017, "BNI XG3-508", 2017, "System uptime"),
    (2013, "BNI old", 2013, "System Uptime"),
])
def test_generations(balluff, generation, product, mode, uptimeLabel):
    m, w, _ = balluff(generation=generation, product=product)
    info = m._masterInfo
    assert type(m) is B and m._FwMode == mode and m._strSysUptime == uptimeLabel
    assert info["Product Name"] == product and info["Product Code"] == "BNI0077" and "Order Code" not in info
    assert info["MAC Address"] == "00:19:31:aa:bb:cc" and info["PLC Connection"] == "none"
    assert ("Name" in info) == (generation != 2013) and ("Module Description" in info) == (generation == 2013)
    assert (info["Web Version"], info["System uptime secs"], info["Free flash space"]) == ("1.5.3", 123.456, "1234 kB")
    assert info["Vendor ID"] == 888 and info["Firmware Version"] == "3.2.0"
    assert m.webVersion == 1.5 and type(m.commands) is B.BalluffMasterCommandsV1
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005", "date": "2021/10/13"}


def test_newer_log_layout_selects_v2(balluff):
    m, w, _ = balluff(svn="2.1.", svnRevision="345")
    assert m._masterInfo["Web Version"] == "2.1.345" and m.webVersion == 2.1
    assert type(m.commands) is B.BalluffMasterCommandsV2 and m.commands.has("getRTC")


def test_missing_label_keeps_the_tmg_information(balluff, web):
    m, w, _ = balluff()
    w.routes["/"] = (200, w.routes["/"][1].replace(b"Subnet Mask", b"Netmask"))
    w.routes["/log.htm"] = (200, w.routes["/log.htm"][1].replace(b"RunTimeManip(123456)", b"RunTimeManip(soon)"))
    info = m.getMasterInfo()
    assert m.getMasterWebServerInfo() is None
    assert info["Product Name"] != "BNI IOL-302" and info["Web Version"] == "1.5.3"
    assert "System uptime secs" not in info and "Free flash space" not in info


def test_without_a_web_version_the_construction_leaves_nothing_behind(base, peers, web, registry):
    peers(A1, vid=888, did=18)
    w = web()
    w.routes["/log.htm"] = (200, b"<html></html>")
    with pytest.raises(KeyError):
        base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
    assert not registry.checkMasterDriver(A1) and not registry.checkActiveMasterDriver(A1)


def test_balluff_only_option_gives_the_plain_driver(base, peers, web):
    p = peers(A1, vid=888)
    web()
    m = base.getMaster(A1, options={"TMG-IP": QUICK, "Balluff": {"useBasicDriver": True}})
    assert type(m) is P.TmgIpMasterDriver
    assert [r[3] for r in p.requests] == [0x67, 0x99, 0x67, 0x9A]


def test_bridge_with_vendor_888_sends_no_information_request_first(base, peers, web):
    p = peers(A1, vid=888)
    web()
    bridge = base.discover(A1)
    p.requests.clear()
    m = base.getMaster(bridge, options={"TMG-IP": QUICK})
    assert type(m) is B and [r[3] for r in p.requests] == [0x99, 0x67, 0x9A]


@pytest.mark.parametrize("lines, name, add, prefix, suffix, result", [
    (["<td>Name</td>", "<td> abc </td>"], "Name", 1, "<td>", "</td>", "abc"),
    (["<td>Name</td>", "<td>a", "bc</td>"], "Name", 1, "<td>", "</td>", "abc"),
    (["x Name", "<td></td>"], "Name", 1, "<td>", "</td>", ""),
    (["Name", "nothing", "Name", "<td>2</td>"], "Name", 1, "<td>", "</td>", "2"),
    (["<td>Name</td>", "<td> abc </td>"], "Missing", 1, "<td>", "</td>", None),
])
def test_find_line_data(lines, name, add, prefix, suffix, result):
    if result is None:
        with pytest.raises(T.DriverException) as e:
            B._findLineData(lines, name, add, prefix, suffix)
        assert e.value.message == 'Identifier "Missing" not found'
    else:
        assert B._findLineData(lines, name, add, prefix, suffix) == result


@pytest.mark.parametrize("data, body", [
    ("Logout=Logout", b"Logout=Logout"),
    ({"ModuleDesc": "a b", "ModuleLoca": "x&y"}, b"ModuleDesc=a+b&ModuleLoca=x%26y"),
    (b"\x01raw", b"\x01raw"),
])
def test_form_encoding(balluff, data, body):
    m, w, _ = balluff()
    assert m._postHtml("/config.htm", data) == ["<html>ok</html>"]
    assert w.posts("/config.htm") == [body]


def test_page_helpers_do_not_check_the_status(balluff):
    m, w, _ = balluff()
    assert m._getHtml("/missing.htm") == ["<html>not found</html>"]
    w.routes["/x.jsn"] = jsn({"b": 1, "a": [1, 2]})
    assert list(m._getJson("/x.jsn")) == ["b", "a"]


# ---- commands

def test_config_names(balluff):
    m, w, _ = balluff()
    c = m.commands
    assert c.configNames() == {"Name": "press 1", "Location": "hall B", "Contact": "ops"}
    assert c.configNames({}) == {"Name": "press 1", "Location": "hall B", "Contact": "ops"}
    assert w.posts("/config.htm") == []
    w.requests.clear()
    c.configNames(location="hall C")
    assert w.posts("/config.htm") == [b"ModuleDesc=press+1&ModuleLoca=hall+C&ModuleCont=ops"]
    assert [r[1] for r in w.requests].count("/") == 1  # the information read once
    w.requests.clear()
    c.configNames({"LOCATION": "hall D"}, contact="ignored")
    assert w.posts("/config.htm") == [b"ModuleDesc=press+1&ModuleLoca=hall+D&ModuleCont=ops"]
    w.requests.clear()
    c.configNames("", "l", "c")
    assert w.posts("/config.htm") == [b"ModuleDesc=&ModuleLoca=l&ModuleCont=c"] and len(w.requests) == 1


def test_config_names_on_generation_2013(balluff):
    m, w, _ = balluff(generation=2013)
    with pytest.raises(KeyError):
        m.commands.configNames()
    m.commands.configNames("n", "l", "c")
    assert w.posts("/config.htm") == [b"ModuleDesc=n&ModuleLoca=l&ModuleCont=c"]


@pytest.mark.parametrize("code, message, error", [
    ("1", "Successfully logged in.", None),
    ("2", "Wrong password.", "Login failed: Wrong password."),
    ("12", "Successfully logged in.", "Login failed: unknown result"),
])
def test_login(balluff, code, message, error):
    m, w, _ = balluff()
    w.routes["/user.htm"] = (200, login_page(code, message))
    if error is None:
        assert m.commands.login("pw") is None
    else:
        with pytest.raises(T.DriverException) as e:
            m.commands.login("pw")
        assert e.value.message == error
    assert w.posts("/user.htm") == [b"Password=pw"]


def test_logout_reboot_clear_log(balluff):
    m, w, _ = balluff()
    w.routes["/user.htm"] = (200, b"")
    m.commands.logout()
    m.commands.clearLog()
    m.commands.reboot("admin", "pw")
    assert w.posts("/user.htm") == [b"Logout=Logout"] and w.posts("/intf.jsn") == [b"command=ClearLog"]
    method, path, headers, body = w.requests[-1]
    assert (path, body, headers.get("authorization")) == ("/reset", b"cnf=true", "Basic YWRtaW46cHc=")
    w.routes["/reset"] = (401, b"no")
    with pytest.raises(T.DriverException, match=r"^Reboot failed: Unauthorized \(401\)$"):
        m.commands.reboot("admin", "bad")


@pytest.mark.parametrize("log, result", [
    ([], []),
    (["empty"], []),
    ([[7, 4, "2024-01-01", 9, "hot"], [8, 0, "d", 11, "m"]],
     [[7, "Warning", "2024-01-01", "SYS", "hot"], [8, "Emergency", "d", "WEB_IF", "m"]]),
    ([[9, 12, "d", 42, "m"]], [[9, 12, "d", 42, "m"]]),  # unknown codes stay numbers
])
def test_get_log(balluff, log, result):
    m, w, _ = balluff()
    w.routes["/log.jsn"] = jsn(log)
    assert m.commands.getLog() == result


LEDS = {"p00Led": "gnst", "p01Led": "yest", "p02Led": "xyz", "p03Led": "bkst", "p04Led": "rdfl", "p05Led": "rdst",
        "p06Led": "gnfl", "p07Led": "rdfl", "US": "bkst", "UA": "gnst", "MODST": "rdfl", "NETST": "rdst",
        "US2": "rdfl", "UA2": "yest", "other": "gnst"}


@pytest.mark.parametrize("decode, expected", [
    (True, {"C/Q": ["IO-Link", "xyz", "wrong device or data management failed", "n.C."],
            "DIO": ["1", "0", "> Imax", "short circuit"],
            "US": "off", "UA": "OK", "SF": "DCP signal service", "BF": "No link or slow speed", "US2": "Low",
            "UA2": "yellow"}),
    (False, {"C/Q": ["green", "xyz", "red flashing", "green flashing"], "DIO": ["yellow", "off", "red", "red flashing"],
             "US": "off", "UA": "green", "SF": "red flashing", "BF": "red", "US2": "red flashing", "UA2": "yellow"}),
])
def test_get_status(balluff, decode, expected):
    m, w, _ = balluff()
    w.routes["/index.jsn"] = jsn([LEDS, {"more": 1}])
    got = m.commands.getStatus(decode)
    assert got == expected and list(got) == ["C/Q", "DIO", "US", "UA", "SF", "BF", "US2", "UA2"]


@pytest.mark.parametrize("clock, fmt, result", [
    (0x65000000, "%Y-%m-%d %H:%M:%S", "2023-09-12 06:06:56"),
    (0, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"),
    (0x65000000, None, datetime.datetime(2023, 9, 12, 6, 6, 56)),
])
def test_get_rtc(balluff, clock, fmt, result):
    m, w, p = balluff(svn="2.1.")
    p.clock = clock
    assert m.commands.getRTC(fmt) == result
    assert p.requests == [b"\x05\x00\x02\xb6\x00"]


def test_get_rtc_error_answer(balluff):
    m, w, p = balluff(svn="2.1.")
    p.fixed[0xB6] = tg(0x02, 0, b"\x09")
    with pytest.raises(T.DriverException, match=r"^Failed to read RTC from 127\.0\.0\.2: 02\.00\.09$"):
        m.commands.getRTC()


def test_v1_has_no_clock_reading(balluff):
    m, _, _ = balluff()
    assert not m.commands.has("getRTC")
    assert m.commands.getNames() == ("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog",
                                     "getStatus", "login", "logout", "reboot", "setRTC")
