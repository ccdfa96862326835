"""HTTP base driver: the pool, the request operations and the JSON exchange
`_sendRcv`, against an HTTP master peer on a loopback address."""
import socket
import time

import pytest
import urllib3

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_fixtures import frontend  # noqa: F401  (fixture)
from net_support import HTTP_REPLACED, HttpFamily, replaced_between_exchanges
from peers.http_peer import HttpPeer

ReqMode = B.HttpBaseDriver.ReqMode


@pytest.fixture
def peer():
    p = HttpPeer("127.0.0.50", {
        "/ok": (200, b'{"v": 1}'),
        "/empty": (204, b""),
        "/json-error": (404, b'{"code": 7, "message": "no such port"}'),
        "/html-error": (404, b"<html>missing</html>"),
        "/not-utf8": (200, b"\xff\xfe"),
        "/hang": "hang",
    })
    yield p
    p.close()


@pytest.fixture
def drv(frontend):
    d = HttpFamily(timeout=2.0)
    yield d
    d.close()


def closed_address():
    with socket.socket() as s:
        s.bind(("127.0.0.51", 0))
        return "127.0.0.51:%d" % s.getsockname()[1]


@pytest.mark.parametrize("data,req,auth,method,body,authorized", [
    (None, None, "tok", "GET", b"", False),             # a GET never carries Authorization
    (None, ReqMode.REQ_POST, "tok", "POST", b"", True),
    ('{"a": 1}', ReqMode.REQ_DELETE, None, "POST", b'{"a": 1}', False),  # data wins
    (None, ReqMode.REQ_DELETE, "tok", "DELETE", b"", True),
    ('{"a": 1}', None, "tok", "POST", b'{"a": 1}', True),
    ("", None, "tok", "GET", b"", False),
])
def test_send_rcv_chooses_the_request(drv, peer, data, req, auth, method, body, authorized):
    assert drv._sendRcv(peer.address, "/ok", data, auth=auth, req=req) == '{"v": 1}'
    (m, path, headers, sent), = peer.requests
    assert (m, path, sent) == (method, "/ok", body)
    assert headers["Content-Type"] == "application/json"
    assert ("Authorization" in headers) == authorized
    if authorized:
        assert headers["Authorization"] == "tok"


@pytest.mark.parametrize("path,result", [
    ("/empty", ""),
    ("/json-error", '{"code": 7, "message": "no such port"}'),
])
def test_accepted_answers(drv, peer, path, result):
    assert drv._sendRcv(peer.address, path, None) == result


def test_status_outside_the_accepted_range(drv, peer):
    with pytest.raises(T.DriverException) as e:
        drv._sendRcv(peer.address, "/html-error", None)
    assert str(e.value) == "Failed to read request for %s: 404" % peer.address
    with pytest.raises(UnicodeDecodeError):
        drv._sendRcv(peer.address, "/not-utf8", None)


def test_trace_and_bookkeeping_of_an_exchange(drv, peer, frontend):
    before = time.time()
    drv._sendRcv(peer.address, "/ok", '{"q": 1}')
    assert drv._lastEventCheckTime[peer.address] >= before
    lock = drv._masterThreadLocks[peer.address]
    drv._sendRcv(peer.address, "/ok", None)
    assert drv._masterThreadLocks == {peer.address: lock} and not lock.locked()
    assert frontend._logger.texts("debugSendRecv") == [
        'HTTP-Fam %s: send {"q": 1}' % peer.address, 'HTTP-Fam %s: recv {"v": 1}' % peer.address,
        "HTTP-Fam %s: req" % peer.address, 'HTTP-Fam %s: recv {"v": 1}' % peer.address]
    assert drv._hasConnErr == {peer.address: False}


def test_connection_errors_are_logged_once_per_change(drv, peer, frontend):
    drv.addConnected(peer.address)
    for _ in range(2):
        with pytest.raises(urllib3.exceptions.ReadTimeoutError):
            drv._sendRcv(peer.address, "/hang", None, timeout=0.2)
    assert drv._hasConnErr[peer.address] is True
    assert not drv._masterThreadLocks[peer.address].locked()
    drv._sendRcv(peer.address, "/ok", None)
    drv._sendRcv(peer.address, "/ok", None)
    assert [t for t in frontend._logger.texts("debug")] == [
        "HTTP-Fam %s: connection error" % peer.address, "HTTP-Fam %s: connection back again" % peer.address]


@pytest.mark.parametrize("timeout,kind", [
    (0, urllib3.exceptions.MaxRetryError),       # the pool's retries, then given up
    (0.5, urllib3.exceptions.NewConnectionError),  # one attempt, reported as it is
])
def test_failure_kinds_reach_the_caller_unchanged(drv, frontend, timeout, kind):
    address = closed_address()
    with pytest.raises(kind):
        drv._sendRcv(address, "/x", None, timeout=timeout)
    assert drv._hasConnErr == {} and frontend._logger.texts("debug") == []  # not a connected master


def test_pool_settings_and_close(frontend, peer):
    drv = HttpFamily(timeout=1.5)
    pool = drv._http
    assert (pool.connection_pool_kw["maxsize"], pool.connection_pool_kw["block"]) == (3, True)
    assert pool.connection_pool_kw["timeout"] == 1.5
    drv.initHttp(maxsize=9)
    assert drv._http is pool and pool.connection_pool_kw["maxsize"] == 3
    assert drv.getHttp(peer.address + "/ok", {}).status == 200
    assert len(pool.pools) == 1
    drv.close()
    assert drv._http is pool and len(pool.pools) == 0
    bare = HttpFamily.__new__(HttpFamily)
    B.HttpBaseDriver.__init__(bare)
    bare._active = True
    bare.close()
    assert bare._active is False


def test_connected_list(drv):
    drv.addConnected("127.0.0.50")
    with pytest.raises(T.DriverException, match="^Internal error. Please contact support$"):
        drv.addConnected("127.0.0.50")
    assert drv.isConnected("127.0.0.50") and drv._connected == ["127.0.0.50"]
    drv.removeConnected("127.0.0.50")
    with pytest.raises(T.DriverException, match="^Internal error. Please contact support$"):
        drv.removeConnected("127.0.0.50")


def test_constructor_state(frontend):
    drv = HttpFamily.__new__(HttpFamily)
    B.HttpBaseDriver.__init__(drv, timeout=7.0)
    assert (drv._http, drv._connected, drv._hasConnErr, drv._firstPing, drv._httpTimeout,
            drv._maxNumParallelDiscoveries, drv._addresses, drv._active) == \
        (None, [], {}, True, 7.0, 32, [], False)


@pytest.mark.parametrize("case", HTTP_REPLACED)
def test_a_value_replaced_between_exchanges_rules_the_next_one(drv, peer, frontend, case, capsys):
    drv.addConnected(peer.address)
    replaced_between_exchanges(case, drv, peer.address, lambda: drv._sendRcv(peer.address, "/ok", None), frontend,
                               lambda: capsys.readouterr().out)
