"""What every loopback peer has besides its wire format: serving threads on a
127.0.0.x address, a clean stop, a request log, and the timing with which
the peers misbehave.  A family's peer extends `LoopbackPeer` with how it
reads a request and what it answers.

LoopbackPeer
  listen(ip, port)           a TCP listener; every accepted connection is
                             counted in `connections`, kept for close() and
                             served by `serve_connection(n, conn, addr)` on
                             a thread of its own (the socket is closed when
                             it returns; OSError ends it quietly)
  serve_datagrams(sock, handle)
                             a thread that hands every datagram of `sock`
                             to `handle(data, sender)`; `arrived()` on that
                             thread is when the datagram reached the socket
                             (the system's receive stamp, on the monotonic
                             clock): about when the client sent it, however
                             late the thread ran
  serve_http(ip, port, Handler)
                             a threaded HTTP server (a thread per request);
                             `QuietHandler` is the HTTP/1.1 request handler
                             without log lines that the peers' handlers extend;
                             `LoopbackHTTPServer` is that server, which makes
                             no name look-up of its address (any HTTP peer of
                             the tests or benchmarks is one)
  keep(sock)                 a socket that close() closes last
  spawn(target, *args)       a thread that close() waits for
  send_steps(send, steps)    a reply as [(pause before, bytes)]: in parts,
                             or late (the thread waits)
  send_later(send, data, s)  bytes `s` seconds from now, while the peer goes
                             on serving (a stray or late copy)
  sent_later(count)          waits until `count` of those (none: all asked
                             so far) are out (sent, or
                             refused by a closed link); False after 10 s
  close()                    stops the threads, closes the listeners, shuts
                             down open connections (the client sees the end
                             at once), joins the threads and then closes the
                             datagram sockets

RequestLog: a list of the requests in arrival order; `mark()` notes where
the log ends now and `since(mark)` gives what came after it; a log made with
keep=False keeps nothing (a long-running peer).

CopyTimes: how one copy of an answer went out (a datagram peer's
`copyTimes`): the number of its answer, the clock before and after the
answer went, before and after the copy went.

made(build): the body of a fixture that makes peers (or drivers) on demand
and closes all of them at the end.

FakeBleCentral, FakeBleClient: the scaffold of a simulated Bluetooth LE
central (the client class made per connection attempt, the link drop, the
installation in place of a module's Bleak names).
"""
import collections
import socket
import socketserver
import struct
import threading
import time
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

POLL = 0.05  # how often a serving thread looks at the stop flag
SO_TIMESTAMPNS = 35  # Linux: a datagram's receive time as a timespec (not in the socket module)


def _arrival(ancillary):
    """The receive stamp among a datagram's ancillary data, moved from the
    wall clock to the monotonic one (None: no stamp)."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack("qq", data[:16])
            # the wall clock read first: a pause between the two readings
            # makes the stamp later, never earlier than the datagram came
            wall = time.time()
            return time.monotonic() - (wall - (sec + nsec / 1e9))
    return None

CopyTimes = collections.namedtuple("CopyTimes", "answer answering answered sending sent")


def write_all(fd, data):
    """All of `data` onto a descriptor: a write that a signal interrupts
    part way returns short, and the rest goes after it."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def udp_socket(ip, port=0, reuseaddr=False, reuseport=False):
    """A UDP socket bound to (ip, port)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if reuseaddr:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuseport:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((ip, port))
    return s


class LoopbackHTTPServer(ThreadingHTTPServer):
    """A threaded HTTP server that names itself by its bound address: the
    stock bind asks the system resolver for that address's name, a look-up
    that a loopback peer never needs (and that may stall or go out)."""

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class RequestLog(list):
    def __init__(self, keep=True):
        super().__init__()
        self.keep = keep

    def append(self, item):
        if self.keep:
            super().append(item)

    def mark(self):
        return len(self)

    def since(self, mark):
        return self[mark:]


class LoopbackPeer:
    def __init__(self):
        self._stop = threading.Event()
        self._threads = []
        self._listeners = []
        self._sockets = []
        self._conns = []
        self._servers = []
        self.connections = 0
        self._laterOut = self._laterIn = 0
        self._laterDone = threading.Condition()
        self._arrival = threading.local()

    def keep(self, sock):
        """`sock`, to be closed by close() once the threads have ended."""
        if sock not in self._sockets:
            self._sockets.append(sock)
        return sock

    def spawn(self, target, *args, name=None):
        t = threading.Thread(target=target, args=args, daemon=True, name=name)
        t.start()
        self._threads.append(t)
        return t

    # -- TCP
    def listen(self, ip, port, backlog=8, rcvbuf=None, name=None):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        srv.bind((ip, port))
        srv.listen(backlog)
        srv.settimeout(POLL)
        self._listeners.append(srv)
        self.spawn(self._accept, srv, name=name)
        return srv

    def _accept(self, srv):
        while not self._stop.is_set():
            try:
                conn, addr = srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            n = self.connections
            self.connections += 1
            self._conns.append(conn)
            self.accepted(n, conn, addr)
            self.spawn(self._connection, n, conn, addr)

    def accepted(self, n, conn, addr):
        """Called on the accepting thread before connection n is served."""

    def _connection(self, n, conn, addr):
        try:
            self.serve_connection(n, conn, addr)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve_connection(self, n, conn, addr):
        raise NotImplementedError

    # -- UDP
    def serve_datagrams(self, sock, handle, size=2048, name=None):
        sock.settimeout(POLL)
        self.keep(sock)
        return self.spawn(self._datagrams, sock, handle, size, name=name)

    def _datagrams(self, sock, handle, size):
        stamped = True
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        except OSError:
            stamped = False
        while not self._stop.is_set():
            try:
                if stamped:
                    data, ancillary, _, sender = sock.recvmsg(size, socket.CMSG_SPACE(16))
                else:
                    data, sender = sock.recvfrom(size)
                    ancillary = []
            except socket.timeout:
                continue
            except OSError:
                if self._stop.is_set():
                    return
                continue
            self._arrival.at = _arrival(ancillary)
            handle(data, sender)

    def arrived(self):
        """When the datagram the calling serving thread handles reached the
        socket (time.monotonic's clock)."""
        return getattr(self._arrival, "at", None) or time.monotonic()

    # -- HTTP
    def serve_http(self, ip, port, handler):
        srv = LoopbackHTTPServer((ip, port), handler)
        srv.daemon_threads = True
        self._servers.append(srv)
        self.spawn(srv.serve_forever, POLL)
        return srv

    # -- timing of replies
    def send_steps(self, send, steps):
        for pause, data in steps:
            if pause:
                time.sleep(pause)
            send(data)

    def send_later(self, send, data, delay):
        with self._laterDone:
            self._laterIn += 1

        def later():
            time.sleep(delay)
            try:
                send(data)
            except OSError:
                pass
            with self._laterDone:
                self._laterOut += 1
                self._laterDone.notify_all()
        self.spawn(later)

    def sent_later(self, count=None, timeout=10.0):
        with self._laterDone:
            if count is None:
                count = self._laterIn
            return self._laterDone.wait_for(lambda: self._laterOut >= count, timeout)

    def close(self):
        self._stop.set()
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()
        for s in self._listeners:
            s.close()
        for c in self._conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(2)
        for s in self._sockets:  # after the threads: an answer under way still leaves
            s.close()


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def made(build):
    """Fixture body: yields `build` as a factory and closes what it made."""
    things = []

    def make(*args, **kwargs):
        thing = build(*args, **kwargs)
        things.append(thing)
        return thing
    yield make
    for thing in things:
        thing.close()


# -- Bluetooth LE

class BleakError(Exception):
    pass


class BleakBluetoothNotAvailableError(BleakError):
    pass


class Device:
    def __init__(self, address):
        self.address = address


class FakeBleClient:
    """One connection attempt of the central `central` (set per central)."""
    central = None

    def __init__(self, address, timeout=10.0, disconnected_callback=None):
        self.address, self.timeout, self.callback = address, timeout, disconnected_callback
        self.is_connected = False
        self.calls = []
        self.central.clients.append(self)

    def drop(self):
        """The link drops: the central calls the disconnect callback."""
        self.is_connected = False
        self.callback(self)


class FakeBleCentral:
    """`scanner` and `client` stand in for BleakScanner and BleakClient; a
    subclass gives its client class as `Client` and its scanner by `_scanner`."""
    Client = FakeBleClient

    def __init__(self):
        self.clients = []
        self.scanner = self._scanner()
        self.client = type("FakeClient", (self.Client,), {"central": self})

    def _scanner(self):
        raise NotImplementedError

    def install(self, monkeypatch, module):
        # without bleak installed, only the scanner entry exists (as None)
        for name, value in (("BleakScanner", self.scanner), ("BleakClient", self.client),
                            ("BleakError", BleakError),
                            ("BleakBluetoothNotAvailableError", BleakBluetoothNotAvailableError)):
            monkeypatch.setattr(module, name, value, raising=False)
