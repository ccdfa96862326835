"""The ifm JSON request protocol over a scripted transport function: request
texts, reply judgement, status-code texts, tree walks and identification."""
import json

import pytest

import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from peers.ifm import IfmModel

C = P.IfmCommDriver
B = P.IfmIpBaseDriver


class Transport:
    """A transport function: records (address, text, noLock, timeout) and
    answers with the given replies in turn (text, or a function of the
    request object)."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def __call__(self, address, data, stat, auth, noLock, timeout):
        self.calls.append((address, data, noLock, timeout))
        r = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if callable(r):
            r = json.dumps(r(json.loads(data)))
        return r

    @property
    def texts(self):
        return [c[1] for c in self.calls]


OK = '{"code": 200, "data": {"value": 5}}'


@pytest.mark.parametrize("call,text", [
    (lambda t: C._getTlg("m", t, "/deviceinfo/serialnumber/getdata", None),
     '{"code":"request","cid":-1,"adr":"/deviceinfo/serialnumber/getdata"}'),
    (lambda t: C._getTlg("m", t, "x", None, "", (), -7),
     '{"code":"request","cid":-7,"adr":"x"}'),
    (lambda t: C._getTlg("m", t, "x", None, {"b": 1, "a": "\u00e4"}, ("user", "pw"), 3),
     '{"code":"request","cid":3,"adr":"x","data":{"b":1,"a":"\\u00e4"},'
     '"auth":{"user":"dXNlcg==","passwd":"cHc="}}'),
    (lambda t: C._getTlg("m", t, "x", None, '"k":1', (b"", b"pw")),
     '{"code":"request","cid":-1,"adr":"x","data":{"k":1},"auth":{"user":"","passwd":"cHc="}}'),
    (lambda t: C._setTlgValue("m", t, "/a", None, "on", duration=C.Duration.UPTIME),
     '{"code":"request","cid":-1,"adr":"/a/setdata","data":{"newvalue":"on","duration":"uptime"}}'),
    (lambda t: C._setTlgValue("m", t, "/a/setdata", None, 2.5),
     '{"code":"request","cid":-1,"adr":"/a/setdata","data":{"newvalue":2.5}}'),
    (lambda t: C._setTlgValueStr("m", t, "/a", None, 8),
     '{"code":"request","cid":-1,"adr":"/a/setdata","data":{"newvalue":"8"}}'),
    (lambda t: C._subscribe("m", t, "/timer[1]/counter", None, "http://h:1/linquo", ["/a", "/b"], cid=9),
     '{"code":"request","cid":9,"adr":"/timer[1]/counter/datachanged/subscribe",'
     '"data":{"callback":"http://h:1/linquo","datatosend":["/a","/b"]}}'),
    (lambda t: C._subscribe("m", t, "/e", None, "cb", ""),
     '{"code":"request","cid":-1,"adr":"/e/datachanged/subscribe","data":{"callback":"cb","datatosend":[""]}}'),
    (lambda t: C._unsubscribe("m", t, "/e", None, "cb"),
     '{"code":"request","cid":-1,"adr":"/e/datachanged/unsubscribe","data":{"callback":"cb"}}'),
    # Texts are escaped: a quote cannot rewrite the request around it.
    (lambda t: C._setTlgValue("m", t, '/a","cid":1,"x":"', None, 'v","newvalue":0,"y":"'),
     '{"code":"request","cid":-1,"adr":"/a\\",\\"cid\\":1,\\"x\\":\\"/setdata",'
     '"data":{"newvalue":"v\\",\\"newvalue\\":0,\\"y\\":\\""}}'),
    # Any text, lone surrogates included, is carried as the host's JSON writes it.
    (lambda t: C._getTlg("m", t, "/a\udcffb", None),
     '{"code":"request","cid":-1,"adr":"/a\\udcffb"}'),
    (lambda t: C._setTlgValue("m", t, "/a", None, "v\udcff"),
     '{"code":"request","cid":-1,"adr":"/a/setdata","data":{"newvalue":"v\\udcff"}}'),
    (lambda t: C._subscribe("m", t, "/e", None, 'cb"', ['a"b']),
     '{"code":"request","cid":-1,"adr":"/e/datachanged/subscribe","data":{"callback":"cb\\"",'
     '"datatosend":["a\\"b"]}}'),
    (lambda t: C._subscribe("m", t, "/e\udcff", None, "cb\udcff", ["a\udcff"]),
     '{"code":"request","cid":-1,"adr":"/e\\udcff/datachanged/subscribe","data":{"callback":"cb\\udcff",'
     '"datatosend":["a\\udcff"]}}'),
    (lambda t: C._unsubscribe("m", t, "/e\udcff", None, "cb\udcff"),
     '{"code":"request","cid":-1,"adr":"/e\\udcff/datachanged/unsubscribe","data":{"callback":"cb\\udcff"}}'),
    (lambda t: C._getSubscriptionInfo("m", t, "/e\udcff", None, "cb"),
     '{"code":"request","cid":-1,"adr":"/e\\udcff/datachanged/getsubscriptioninfo","data":{"callback":"cb"}}'),
    (lambda t: C._getTlgMulti("m", t, ["/a\udcff"], None),
     '{"code":"request","cid":-1,"adr":"/getdatamulti","data":{"datatosend":["/a\\udcff"]}}'),
])
def test_request_texts(call, text):
    t = Transport('{"code": 200, "data": {}}')
    call(t)
    assert t.texts == [text]
    json.loads(t.texts[0])


def test_getdatamulti_keys_keep_any_text():
    t = Transport(json.dumps({"code": 200, "data": {"/base/a\udcff": {"code": 200, "data": 1}}}))
    assert C._getTlgMulti("m", t, ["/a\udcff"], None, base="/base") == {"/a\udcff": 1}


@pytest.mark.parametrize("adrs,base,strip", [
    (b"\xff" * (1 << 18), b"\xff" * (1 << 18), None),
    ([1], "", None),
    (["/a"], b"/base", None),
    (["/a"], "", b"/base"),
])
def test_getdatamulti_takes_texts_only(adrs, base, strip):
    # The text form of bytes or numbers names no element; nothing is sent.
    t = Transport(OK)
    with pytest.raises(TypeError):
        C._getTlgMulti("m", t, adrs, None, base=base, strip=strip)
    assert t.calls == []


def test_getdatamulti_text_and_keys():
    t = Transport(json.dumps({"code": 200, "data": {
        "base/a": {"code": 200, "data": 1}, "/base/b": {"code": 200, "data": "x"}}}))
    r = C._getTlgMulti("m", t, ["/a/getdata", "/b"], None, base="/base")
    assert json.loads(t.texts[0])["data"] == {"datatosend": ["/base/a", "/base/b"]}
    assert '"datatosend":["/base/a", "/base/b"]' in t.texts[0]
    assert r == {"/a": 1, "/b": "x"}
    t404 = Transport(json.dumps({"code": 200, "data": {
        "/a": {"code": 200, "data": 1}, "/b": {"code": 404}}}))
    with pytest.raises(T.DriverException, match=r"^Failed to read /b: Service not found$"):
        C._getTlgMulti("m", t404, ["/a", "/b"], None)


@pytest.mark.parametrize("reply,kind,code,text", [
    ({"code": 230}, None, None, "OK but needs reboot (230)"),
    ({"code": 531, "error": "0x8011"}, T.IOLinkException, 0x8011, None),
    ({"code": 531, "error": "8011"}, T.IOLinkException, 0x8011, None),
    ({"code": 531}, T.RequestException, 531, "Request failed for m: IO-Link error (531)"),
    ({"code": 531, "error": ""}, T.RequestException, 531, None),
    ({"code": 999}, T.RequestException, 999, "Request failed for m: code 999"),
    ({"code": 503}, T.RequestException, 503, "Request failed for m: Service Unavailable (503)"),
    ({"code": 531, "error": "zz"}, T.DriverException, None, "Invalid reply from m"),
    ({"code": "200"}, T.DriverException, None, "Invalid reply from m"),
    ({"data": 1}, T.DriverException, None, "Invalid reply from m"),
    ([1, 2], T.DriverException, None, "Invalid reply from m"),
])
def test_reply_judgement(reply, kind, code, text):
    t = Transport(json.dumps(reply))
    if kind is None:
        assert C._getTlg("m", t, "x", None) == text
        return
    with pytest.raises(kind) as e:
        C._getTlg("m", t, "x", None)
    if code is not None:
        assert e.value.code == code
    if text is not None:
        assert str(e.value.message if hasattr(e.value, "message") else e.value) == text


def test_230_to_a_reading_service_and_writes():
    t = Transport('{"code": 230}')
    with pytest.raises(T.RequestException) as e:
        C._getTlgData("m", t, "x", None)
    assert e.value.code == 230
    assert C._setTlgValue("m", t, "x", None, 1) == "OK but needs reboot (230)"
    assert C._setTlgValue("m", Transport('{"code": 200}'), "x", None, 1) is None


def test_malformed_reply_and_statistics():
    with pytest.raises(ValueError):
        C._getTlg("m", Transport("{no json"), "x", None)

    class Stat:
        def __init__(self):
            self.receiveDuration = T.StatMs()
    s = Stat()
    C._getTlg("m", Transport(OK), "x", s)
    assert s.receiveDuration.count == 1


def test_status_codes():
    assert B._getCodeText(200) == "OK (200)"
    assert B._getCodeText(0) == "code 0"
    assert B._getError(531) == "IO-Link error"
    assert B._getError(299) == "code 299"
    assert B._getErrorDescription(503).startswith("The service is not available")
    with pytest.raises(KeyError):
        B._getErrorDescription(299)
    assert list(B._codes)[:3] == [200, 230, 231] and len(B._codes) == 14


def test_port_status_and_duration():
    PS = C.PortStatus
    assert [s.active() for s in PS] == [False, True, True, False]
    assert str(C.Duration.ONCE) == "once"


# ---------------------------------------------------------------- tree walks

@pytest.fixture(scope="module")
def tree():
    return IfmModel(ports=2).tree


@pytest.mark.parametrize("sub", ["deviceinfo", "/deviceinfo", "deviceinfo/", "/deviceinfo/", ["deviceinfo"]])
def test_tree_sub_forms(tree, sub):
    found = C._getTreeSub(tree, sub)
    assert [e["identifier"] for e in found][:2] == ["productcode", "serialnumber"]


def test_tree_sub_lookups(tree):
    assert C._getTreeSub(tree, "") is tree["subs"]
    assert C._getTreeSub(tree, "/deviceinfo/serialnumber", True)["identifier"] == "serialnumber"
    assert C._getTreeSub(tree, "iolinkmaster/port[2]/mode/getdata")["type"] == "service"
    assert C._getTreeSub(tree, "DeviceInfo", raiseException=False) is None
    assert C._getTreeSub(tree, "iolinkmaster/port2", raiseException=False) is None
    with pytest.raises(T.NotSupportedError, match=r'^"Fieldbus Type" .*ot supported by this master$'):
        C._getTreeSub(tree, "nothing", name="Fieldbus Type")
    with pytest.raises(T.NotSupportedError, match="^Not supported by this master$"):
        C._getTreeSub(tree, "nothing")


def test_tree_value_info(tree):
    values, type_, valuation = C._getTreeValueInfo(tree, "/iolinkmaster/port[1]/mode/getdata")
    assert values == {0: "Disabled", 1: "DI", 2: "DO", 3: "IO-Link"} and type_ == "enum"
    assert C._getTreeValueInfo(tree, "/firmware/signal", raiseException=False) == (None, "service", None)
    with pytest.raises(TypeError, match=r"^ifm: cannot get enum list: /deviceinfo/serialnumber is not an enum$"):
        C._getTreeValueList(tree, "/deviceinfo/serialnumber/getdata")
    assert C._getTreeType(tree, "/deviceinfo/serialnumber", raiseException=False) == "string"
    for f in (C._getTreeValueInfo, C._getTreeValueList, C._getTreeType):
        with pytest.raises(T.NotSupportedError):
            f(tree, "/deviceinfo/a\udcffb")


def test_services(tree):
    assert C._getServices(tree, "deviceinfo", "getdata")[:2] == [
        "/deviceinfo/productcode/getdata", "/deviceinfo/serialnumber/getdata"]
    assert C._getServices(tree, "deviceinfo", "getdata", strip="/deviceinfo/")[-1] == "extra/note/getdata"
    assert C._getServices(tree, "/firmware/signal") == ["/firmware/signal"]
    assert C._getServices(tree, "devicetag", stripGetSetData=True) == [
        "/devicetag/applicationtag", "/devicetag/applicationtag", "/devicetag/machinecode", "/devicetag/machinecode"]
    assert C._getServicesEnd(tree, "iolinkmaster/port[1]/iolinkdevice", "getdata") == [
        "status", "pdin", "pdout", "iolinkevent"]
    assert C._hasService(tree, "/timer[1]/interval")
    assert not C._hasService(tree, "/timer[0]/interval")
    assert not C._hasService({"identifier": "r", "type": "x", "subs": [
        {"identifier": "e", "type": "x", "subs": []}]}, "e")


def test_master_identification():
    model = IfmModel(ports=1)
    model.values["/devicetag/machinecode"] = "M1"
    model.values["/deviceinfo/fieldbustype"] = "1"   # the number as text stays as reported

    def send(address, data, stat, auth, noLock, timeout):
        return json.dumps(model.answer(data))
    info = C._getMasterInfo("10.1.1.1", model.tree, None, send, None)
    assert list(info)[:3] == ["Address", "Product Name", "Product Code"]
    assert info["Product Name"] == info["Product Code"] == "AL1350"
    assert info["Fieldbus Type"] == "1"
    assert info["extra/note"] == "n" and info["Machine Code"] == "M1"
    assert [json.loads(r)["cid"] for r in model.requests] == [-1, -1]
    model.values["/deviceinfo/fieldbustype"] = 1
    assert C._getMasterInfo("a", model.tree, None, send, None)["Fieldbus Type"] == "Profinet"
    assert C._getTagInfo("a", model.tree, send, None) == {"applicationtag": "line 1", "machinecode": "M1"}
