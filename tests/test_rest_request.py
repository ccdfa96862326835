"""The REST request layer, the resource paths and the interface description,
with a recording transport in place of HTTP."""
import json

import pytest
import yaml

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from in_child import run_child
from rest_support import P

R = P.RestCommDriver
M = P.RestMasterDriver


class Transport:
    """Records each call and answers with the queued reply (text, or an
    exception to raise)."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        reply = self.replies.pop(0) if self.replies else ""
        if isinstance(reply, BaseException):
            raise reply
        return reply


class Stat:
    class Dur:
        def __init__(self):
            self.values = []

        def add(self, v):
            self.values.append(v)

    def __init__(self):
        self.receiveDuration = Stat.Dur()


@pytest.mark.parametrize("data,sent", [
    (None, None),
    ("", ""),
    ("raw text", "raw text"),
    ({}, "{}"),
    (b"\x01\x02", "[1,2]"),
    ({"value": [1, 2], "name": "Ä"}, '{"value":[1,2],"name":"\\u00c4"}'),
    ([True, None, 1.5], "[true,null,1.5]"),
])
def test_body_encoding(data, sent):
    t = Transport("")
    R._getTlg("127.0.0.9:80", t, "/x", None, data)
    assert t.calls[0][0][2] == sent


def test_positional_call_and_req_by_name():
    t = Transport('{"a": 1}')
    stat = Stat()
    assert R._getTlg("h:1", t, "/p", stat, {"k": 1}, "Bearer x", "iodd", True, 3, B.HttpBaseDriver.ReqMode.REQ_POST) \
        == {"a": 1}
    args, kwargs = t.calls[0]
    assert args == ("h:1", "/p", '{"k":1}', stat, "Bearer x", True, 3)
    assert kwargs == {"req": B.HttpBaseDriver.ReqMode.REQ_POST}


@pytest.mark.parametrize("reply,result", [
    ("", None), (None, None), ("null", None), ("[]", []), ('{"code": 0, "text": "fine"}', {"code": 0, "text": "fine"}),
    ('{"code": "", "v": 1}', {"code": "", "v": 1}), ("7", 7),
])
def test_replies_returned(reply, result):
    assert R._getTlg("h:1", Transport(reply), "/p", None) == result


@pytest.mark.parametrize("reply,exc,message,code", [
    ({"code": 301, "text": "gone"}, "RequestException", "Request failed for h:1: gone (301)", 301),
    ({"code": 301}, "RequestException", "Request failed for h:1: None (301)", 301),
    ({"code": 150, "text": "no rights"}, "PermissionDeniedException", "no rights for h:1 (150)", 150),
    ({"code": 150}, "PermissionDeniedException", "None for h:1 (150)", 150),
    ({"code": 150, "iolinkError": {"code": 0x8011, "text": "Index n/a"}}, "IOLinkException", "Index n/a", 0x8011),
    ({"code": 601, "iolinkError": {"code": 0x8030, "text": "Bad value"}}, "IOLinkException", "Bad value", 0x8030),
    # error objects that carry "message" instead of "text"
    ({"code": 301, "message": "gone"}, "RequestException", "Request failed for h:1: gone (301)", 301),
    ({"code": 301, "text": "t", "message": "m"}, "RequestException", "Request failed for h:1: t (301)", 301),
    ({"code": 150, "message": "no rights"}, "PermissionDeniedException", "no rights for h:1 (150)", 150),
    ({"code": 311, "iolinkError": {"code": 0x8030, "message": "Bad value"}}, "IOLinkException", "Bad value", 0x8030),
])
def test_error_replies(reply, exc, message, code):
    stat = Stat()
    with pytest.raises(getattr(T, exc)) as e:
        R._getTlg("h:1", Transport(json.dumps(reply)), "/p", stat)
    assert type(e.value) is getattr(T, exc)
    assert e.value.message == message and e.value.code == code
    assert len(stat.receiveDuration.values) == 1  # error replies are timed too


def test_device_error_without_text_is_translated_by_the_description():
    with pytest.raises(T.IOLinkException) as e:
        R._getTlg("h:1", Transport('{"code": 601, "iolinkError": {"code": 32785}}'), "/p", None, iodd=None)
    assert e.value.code == 32785


@pytest.mark.parametrize("reply", ["{\"value\": [1", "<html>", "{'a': 1}"])
def test_invalid_json(reply):
    stat = Stat()
    with pytest.raises(T.RequestException) as e:
        R._getTlg("h:1", Transport(reply), "/p", stat)
    assert e.value.message == "Request failed for h:1: Invalid JSON data" and e.value.code == 0
    assert stat.receiveDuration.values == []


def test_statistics_one_duration_per_reply_none_on_transport_failure():
    stat = Stat()
    R._getTlg("h:1", Transport("{}"), "/p", stat)
    with pytest.raises(OSError):
        R._getTlg("h:1", Transport(OSError("down")), "/p", stat)
    assert len(stat.receiveDuration.values) == 1 and stat.receiveDuration.values[0] >= 0
    R._getTlg("h:1", Transport("{}"), "/p", None)  # no statistics given


@pytest.mark.parametrize("reply,noneCode,outcome", [
    ('{"code": 304, "text": "x"}', 304, None),
    ('{"code": 150}', 150, None),
    ('{"code": 304}', 305, T.RequestException),
    ("{broken", 0, None),
    ('{"code": 1, "iolinkError": {"code": 2, "text": "t"}}', 1, T.IOLinkException),
])
def test_none_code(reply, noneCode, outcome):
    call = lambda: R._getTlgWithNoneCode("h:1", Transport(reply), "/p", None, noneCode)
    if outcome is None:
        assert call() is None
    else:
        with pytest.raises(outcome):
            call()


def test_value_writes():
    t = Transport("", "")
    R._setTlgValue("h:1", t, "/p", None, b"\x01\x02", auth="A")
    R._setTlgValueStr("h:1", t, "/p", None, "text")
    assert [c[0][2] for c in t.calls] == ['{"value":[1,2]}', '{"value":"text"}']
    assert t.calls[0][0][4] == "A"


def test_master_wrappers_pass_address_transport_and_auth():
    class Master:
        _commAddr, _auth = "m:1", "Bearer s"
        _getTlg = M._getTlg
        _setTlgValue = M._setTlgValue
        _getTlgWithNoneCode = M._getTlgWithNoneCode
    m = Master()
    m._sendRcv = Transport('{"code": 304}', "", "")
    assert m._getTlgWithNoneCode("/a", None, 304) is None
    m._setTlgValue("/b", None, b"\x05")
    m._getTlg("/c", None, timeout=4)
    args = [c[0] for c in m._sendRcv.calls]
    assert [a[0] for a in args] == ["m:1"] * 3 and [a[4] for a in args] == ["Bearer s"] * 3
    assert args[1][2] == '{"value":[5]}' and args[2][6] == 4


def test_port_status():
    S = R.PortStatus
    assert [S(v).active() for v in range(4)] == [False, True, True, False]
    assert R.FORMAT == "?format=byteArray"


@pytest.mark.parametrize("call,path", [
    (lambda: M._getBaseAdr(), "/iolink/v1/"),
    (lambda: M._getBaseAdr("api"), "/api/"),
    (lambda: M._getBaseAdr("/api/"), "/api/"),
    (lambda: M._getBaseAdr(""), "/"),
    (lambda: M._getGatewayAdr(), "/iolink/v1/gateway/"),
    (lambda: M._getGatewayEventAdr(), "/iolink/v1/gateway/events"),
    (lambda: M._getMastersAdr(), "/iolink/v1/masters"),
    (lambda: M._getMasterAdr(1), "/iolink/v1/masters/1/"),
    (lambda: M._getPortAdr(0), "/iolink/v1/masters/1/ports/1/"),
    (lambda: M._getPortAdr(3, 2), "/iolink/v1/masters/2/ports/4/"),
    (lambda: M._getPortAdr("5"), "/iolink/v1/masters/1/ports/5/"),
    (lambda: M._getPortAdr(5), "/iolink/v1/masters/1/ports/6/"),
    (lambda: M._getDevsAdr(), "/iolink/v1/devices/"),
    (lambda: M._getDevAdr(0), "/iolink/v1/devices/master1port1/"),
    (lambda: M._getDevAdr((2, 3)), "/iolink/v1/devices/master2port4/"),
    (lambda: M._getDevAdr("sensorA"), "/iolink/v1/devices/sensorA/"),
    (lambda: M._getDevAdr("x", base="api"), "/api/devices/x/"),
    (lambda: M._getParamAdr(16), "parameters/16/value"),
    (lambda: M._getParamAdr(16, -1), "parameters/16/value"),
    (lambda: M._getParamAdr(16, 2), "parameters/16/subindices/2/value"),
    (lambda: M._getBlockAdr(0), "/iolink/v1/devices/master1port1/blockparametrization"),
    (lambda: M._getDsAdr(0), "/iolink/v1/masters/1/ports/1/datastorage"),
    (lambda: M._getIolEventAdr(0), "/iolink/v1/devices/master1port1/events"),
])
def test_paths(call, path):
    assert call() == path


@pytest.mark.parametrize("call,exc", [
    (lambda: M._getDevAdr((1, 2, 3)), ValueError),
    (lambda: M._getDevAdr((1,)), ValueError),
    (lambda: M._getDevAdr([1, 2]), TypeError),
    (lambda: M._getPortAdr(None), TypeError),
    (lambda: M._getParamAdr(1, None), TypeError),
])
def test_path_refusals(call, exc):
    with pytest.raises(exc):
        call()


def test_shipped_description_error_table():
    P.RestCommDriver._readJsonCodes()
    codes = P.RestCommDriver._jsonCodes
    assert len(codes) == 39
    keys = list(codes)
    assert keys[0] == "101" and keys[-1] == "703"
    assert codes["101"] == ("Internal server error", "")
    assert codes["104"] == ("Action locked by another client",
                            "Fieldbus controller or another gateway protocol has claimed priority")
    assert P.RestCommDriver._tree["info"]["title"]


@pytest.mark.parametrize("parser", ["C", "Python"])
def test_description_read_by_either_parser_of_yaml(parser):
    """The C parser where PyYAML has one, else its own: the tree is the
    file's, and so are the error codes (read in a child, whose first read
    it is)."""
    if parser == "C" and not yaml.__with_libyaml__:
        pytest.skip("this PyYAML was built without libyaml")
    drop = "del yaml.CSafeLoader" if parser == "Python" else ""
    got = json.loads(run_child(f"""
import json, os, yaml
{drop}
import velkor.base._Portdev as P
P.RestCommDriver._readJsonCodes()
path = os.path.join(os.path.dirname(P.__file__), "JSON_for_IO-Link.yaml")
with open(path, encoding="utf-8") as f:
    same = P.RestCommDriver._tree == yaml.safe_load(f)
print(json.dumps([same, len(P.RestCommDriver._jsonCodes)]))
"""))
    assert got == [True, 39]
