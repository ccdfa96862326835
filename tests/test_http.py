import socket
import threading
from http.server import BaseHTTPRequestHandler

import pytest
import urllib3

import velkor.base.Toolkin as T
from peers.scaffold import LoopbackHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append((self.command, self.path, self.headers.get("X-Probe"), body))
        return body

    def _answer(self, status, body=b"", reason=None, headers=()):
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        body = self._record()
        path = self.path
        if path == "/ok":
            self._answer(200, b"hello")
        elif path == "/echo":
            self._answer(200, body)
        elif path == "/created":
            self._answer(201, b"made")
        elif path == "/no-reason":
            self._answer(299, reason="")
        elif path.startswith("/hop/"):
            left = int(path.rsplit("/", 1)[1])
            if left:
                self._answer(302, headers=[("Location", "/hop/%d" % (left - 1))])
            else:
                self._answer(200, b"arrived")
        else:
            self.send_error(404)

    do_POST = do_PUT = do_DELETE = do_GET


@pytest.fixture
def server():
    srv = LoopbackHTTPServer(("127.0.0.1", 0), Handler)
    srv.seen = []
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    srv.url = "http://127.0.0.1:%d" % srv.server_address[1]
    yield srv
    srv.shutdown()
    srv.server_close()
    thread.join(5)


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening: connections are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def dropping_server():
    """Accepts connections and closes them unanswered, counting them."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.settimeout(0.05)
    accepted = []
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = s.accept()
            except OSError:
                continue
            accepted.append(conn)
            conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    yield "http://127.0.0.1:%d/" % s.getsockname()[1], accepted
    stop.set()
    thread.join(5)
    s.close()


def test_pool_settings():
    kw = T._http.connection_pool_kw
    assert (kw["timeout"].connect_timeout, kw["timeout"].read_timeout) == (10.0, 10.0)
    retries = kw["retries"]
    assert (retries.connect, retries.read, retries.status, retries.redirect) == (0, 0, 0, 3)


@pytest.mark.parametrize("fetch", [T.readUrl, T.readUrlNoException])
def test_status_200_returns_the_response_object(server, fetch):
    response = fetch(server.url + "/ok")
    assert isinstance(response, urllib3.BaseHTTPResponse)
    assert (response.status, response.data) == (200, b"hello")
    assert server.seen[-1][0] == "GET"


@pytest.mark.parametrize("path, code, message", [
    ("/missing", 404, "404 Not Found"),
    ("/created", 201, "201 Created"),
    ("/no-reason", 299, "299 "),
])
def test_other_statuses_raise_only_from_the_checking_functions(server, path, code, message):
    for fetch in (T.readUrl, T.postUrl):
        with pytest.raises(T.RequestException) as info:
            fetch(server.url + path)
        assert (info.value.message, info.value.code) == (message, code)
        assert isinstance(info.value, T.DriverException)
    for fetch in (T.readUrlNoException, T.postUrlNoException):
        assert fetch(server.url + path).status == code


def test_post_sends_post_with_the_options(server):
    response = T.postUrl(server.url + "/echo", body=b"payload", headers={"X-Probe": "p1"})
    assert response.data == b"payload"
    assert server.seen[-1] == ("POST", "/echo", "p1", b"payload")

    T.postUrlNoException(url=server.url + "/ok")
    T.readUrl(server.url + "/ok", "DELETE")
    T.readUrlNoException(server.url + "/ok", method="PUT", headers={"X-Probe": "p2"})
    assert [s[0] for s in server.seen[-3:]] == ["POST", "DELETE", "PUT"]
    assert server.seen[-1][2] == "p2"


def test_three_redirects_are_followed_and_a_fourth_fails(server):
    assert T.readUrl(server.url + "/hop/3").data == b"arrived"
    assert [s[1] for s in server.seen] == ["/hop/3", "/hop/2", "/hop/1", "/hop/0"]

    server.seen.clear()
    with pytest.raises(urllib3.exceptions.MaxRetryError) as info:
        T.readUrlNoException(server.url + "/hop/4")
    assert isinstance(info.value.reason, urllib3.exceptions.ResponseError)
    assert "too many redirects" in str(info.value.reason)
    assert len(server.seen) == 4


def test_refused_connection_fails_at_once(closed_port):
    for fetch in (T.readUrlNoException, T.readUrl):
        with pytest.raises(urllib3.exceptions.MaxRetryError) as info:
            fetch("http://127.0.0.1:%d/" % closed_port)
        assert isinstance(info.value.reason, urllib3.exceptions.NewConnectionError)


def test_failed_read_is_not_retried(dropping_server):
    url, accepted = dropping_server
    with pytest.raises(urllib3.exceptions.MaxRetryError) as info:
        T.readUrl(url)
    assert isinstance(info.value.reason, urllib3.exceptions.ProtocolError)
    assert len(accepted) == 1


def test_calls_go_through_the_module_objects(monkeypatch):
    class Response:
        status = 200
        reason = "OK"

    class Pool:
        def __init__(self):
            self.calls = []

        def request(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return Response()

    pool = Pool()
    monkeypatch.setattr(T, "_http", pool)
    options = {"fields": {"a": "1"}, "timeout": 2.0, "retries": False}
    T.postUrl("http://127.0.0.1/x", **options)
    assert pool.calls == [(("POST", "http://127.0.0.1/x"), options)]

    # The checking functions find the others through the module, as callers would.
    seen = []
    monkeypatch.setattr(T, "readUrlNoException",
                        lambda url, method="GET", **kw: seen.append((url, method, kw)) or Response())
    T.readUrl("u")
    T.postUrl("u", body=b"b")
    assert seen == [("u", "GET", {}), ("u", "POST", {"body": b"b"})]
