"""An HTTP server on its own 127.0.0.x address that answers with whatever
bytes a test scripts: a redirect elsewhere, a body far too large, a
compressed body nobody asked for, a head or body that drips one byte at a
time.  It records every request it reads.

reply(method, path, headers, body) -> [(pause before, bytes), ...]: the
answer, sent in steps on the request's connection; a step with None for
bytes closes the connection (a body that ends with it).
`requests` holds (method, path, headers dict, body); `ended` is set once a
connection has ended (the client closed it, or a send to it failed).
"""
import threading

from peers.scaffold import LoopbackPeer, RequestLog


def response(status, body=b"", headers=(), reason="X"):
    """The bytes of an HTTP/1.1 answer with a Content-Length."""
    head = ["HTTP/1.1 %d %s" % (status, reason), "Content-Length: %d" % len(body)]
    head += ["%s: %s" % kv for kv in headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def drip(data, pause):
    """Steps that send `data` one byte every `pause` seconds."""
    return [(pause, data[i:i + 1]) for i in range(len(data))]


class HostileHttpPeer(LoopbackPeer):
    def __init__(self, ip, reply, port=0):
        super().__init__()
        self.reply = reply
        self.requests = RequestLog()
        self.ended = threading.Event()
        srv = self.listen(ip, port)
        self.address = "%s:%d" % srv.getsockname()

    def serve_connection(self, n, conn, addr):
        try:
            self._serve(conn)
        finally:
            self.ended.set()

    def _serve(self, conn):
        f = conn.makefile("rb")
        while not self._stop.is_set():
            line = f.readline()
            if not line:
                return
            method, path, _ = line.decode("latin-1").split(" ", 2)
            headers = {}
            while True:
                h = f.readline().decode("latin-1").rstrip("\r\n")
                if not h:
                    break
                k, v = h.split(":", 1)
                headers[k.strip()] = v.strip()
            body = f.read(int(headers.get("Content-Length", 0)))
            self.requests.append((method, path, headers, body))
            for pause, data in self.reply(method, path, headers, body):
                if self._stop.is_set() or data is None:
                    return
                self.send_steps(conn.sendall, [(pause, data)])
