"""The HTTP request paths against a hostile HTTP server on loopback: a
redirect is a failed request that reaches no other host, a reply is read
within a size bound and never decompressed unasked, and a request ends
within its time-out whatever the server drips."""
import gzip
import time

import pytest
import urllib3

import velkor.base.Toolkin as T
from ifm_support import base, frontend  # noqa: F401  (fixtures)
from in_child import run_child
from net_support import HttpFamily
from peers.hostile_http import HostileHttpPeer, drip, response
from peers.scaffold import made

LIMIT = 4 * 1024 * 1024  # the largest reply body read
MiB = 1024 * 1024


@pytest.fixture
def peer():
    yield from made(HostileHttpPeer)


@pytest.fixture
def family(frontend):  # noqa: F811
    yield from made(HttpFamily)


def answer(*steps):
    return lambda *request: list(steps)


# -- redirects

@pytest.fixture
def redirect(peer):
    """(master, other host): the master sends every request on to the other host."""
    def make(status):
        other = peer("127.0.0.91", answer((0, response(200, b'{"code": 200, "data": {"value": "elsewhere"}}'))))
        to = "http://%s/elsewhere" % other.address
        return peer("127.0.0.90", answer((0, response(status, headers=[("Location", to)])))), other
    return make


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("data", [None, '{"a": 1}'], ids=["GET", "POST"])
def test_a_redirect_is_a_failed_exchange(family, redirect, status, data):
    master, other = redirect(status)
    drv = family(timeout=2.0)
    with pytest.raises(T.DriverException, match="^Failed to read request for %s: %d$" % (master.address, status)):
        drv._sendRcv(master.address, "/x", data)
    assert len(master.requests) == 1 and other.requests == []


@pytest.mark.parametrize("status", [302, 307])
def test_the_ifm_login_never_leaves_for_another_host(base, redirect, status):  # noqa: F811
    master, other = redirect(status)
    with pytest.raises(T.DriverException, match="^Failed to read request for %s: %d$" % (master.address, status)):
        base._getTlgValue(master.address, "/deviceinfo/vendor/getdata", None, auth=("admin", "secret"))
    assert other.requests == []


# -- reply size and content coding

def framed(body, framing):
    if framing == "length":
        return [(0, response(200, body))]
    if framing == "chunked":
        return [(0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                (0, b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))]
    return [(0, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body), (0, None)]


@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_a_reply_body_is_read_within_the_bound(family, peer, framing):
    replies = {"/limit": framed(b"7" * LIMIT, framing), "/over": framed(b"7" * (LIMIT + 1), framing),
               "/ok": [(0, response(200, b"{}"))]}
    master = peer("127.0.0.92", lambda method, path, *_: replies[path])
    drv = family(timeout=5.0)
    assert len(drv._sendRcv(master.address, "/limit", None)) == LIMIT
    master.ended.clear()
    with pytest.raises(T.DriverException, match="larger than %d bytes" % LIMIT):
        drv._sendRcv(master.address, "/over", None)
    assert master.ended.wait(3)  # the connection is dropped
    for _ in range(4):  # more than the pool holds: every connection went back to it
        assert drv._sendRcv(master.address, "/ok", None, timeout=2.0) == "{}"


def test_a_content_coding_not_asked_for_is_refused(family, peer):
    master = peer("127.0.0.93", answer((0, response(200, gzip.compress(b'{"v": 1}'),
                                                    headers=[("Content-Encoding", "gzip")]))))
    drv = family(timeout=2.0)
    with pytest.raises(T.DriverException, match="content coding gzip"):
        drv._sendRcv(master.address, "/x", None)
    assert master.requests[0][2].get("Accept-Encoding") == "identity"  # the only coding asked for


def huge(framing):
    """A reply whose body is 96 MiB, or becomes 96 MiB when decoded."""
    if framing == "gzip":
        return [(0, response(200, gzip.compress(bytes(96 * MiB)), headers=[("Content-Encoding", "gzip")]))]
    if framing == "length":
        return [(0, response(200, bytes(96 * MiB)))]
    return [(0, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes(96 * MiB)), (0, None)]


CHILD = """
import velkor.base.Toolkin as T
from net_support import Frontend, HttpFamily

def peak_kb():  # of this process since it started its program
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

T.CommonDriverManager.iodd = Frontend()
drv = HttpFamily(timeout=10.0)
drv._sendRcv({address!r}, "/ok", None)
before = peak_kb()
try:
    drv._sendRcv({address!r}, "/big", None)
    kind = "none"
except Exception as e:
    kind = type(e).__name__
print(kind, (peak_kb() - before) // 1024)
"""


@pytest.mark.parametrize("framing", ["length", "gzip", "close"])
def test_a_huge_reply_costs_little_memory(peer, framing):
    reply = huge(framing)
    master = peer("127.0.0.94", lambda method, path, *_: [(0, response(200, b"{}"))] if path == "/ok" else reply)
    kind, growth_mb = run_child(CHILD.format(address=master.address)).split()
    assert (kind, int(growth_mb) < 30) == ("DriverException", True), growth_mb


# -- total time of a request

@pytest.mark.parametrize("reply", [
    [(0, b"HTTP/1.1 200 OK\r\n")] + drip(b"X-Pad: " + b"a" * 100 + b"\r\n", 0.3) + [(0, b"Content-Length: 2\r\n\r\n{}")],
    [(0, b"HTTP/1.1 200 OK\r\nContent-Length: 107\r\n\r\n")] + drip(b'{"v": "' + b"a" * 98 + b'"}', 0.3),
    [(0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")] + [(0.3, b"1\r\na\r\n")] * 100 + [(0, b"0\r\n\r\n")],
], ids=["head", "body", "chunks"])
@pytest.mark.parametrize("timeout", [0, 1.0], ids=["pool", "explicit"])
def test_a_dripping_reply_ends_within_the_time_out(family, peer, reply, timeout):
    master = peer("127.0.0.95", answer(*reply))
    drv = family(timeout=1.0)
    start = time.monotonic()
    with pytest.raises((urllib3.exceptions.ReadTimeoutError, urllib3.exceptions.MaxRetryError)):
        drv._sendRcv(master.address, "/x", None, timeout=timeout)
    assert time.monotonic() - start < 10  # the whole drip lasts 30 s
