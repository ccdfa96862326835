"""An HTTP master peer on its own 127.0.0.x address: answers each path with
the status and body it is given, records every request, and can take a
request without ever answering (a hanging master).

routes: {path: (status, body bytes)} or {path: "hang"}; other paths get 404
with an HTML body.  `requests` holds (method, path, headers dict, body).
"""
import threading

from peers.scaffold import LoopbackPeer, QuietHandler, RequestLog


class HttpPeer(LoopbackPeer):
    def __init__(self, ip, routes=None, port=0):
        super().__init__()
        self.routes = dict(routes or {})
        self.requests = RequestLog()
        self._release = threading.Event()
        peer = self

        class Handler(QuietHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                peer.requests.append((self.command, self.path, dict(self.headers), body))
                route = peer.routes.get(self.path)
                if route == "hang":
                    peer._release.wait(10)
                    self.close_connection = True
                    return
                status, data = route if route else (404, b"<html>not found</html>")
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_DELETE = _serve

        self._srv = self.serve_http(ip, port, Handler)
        self.address = "%s:%d" % self._srv.server_address

    def close(self):
        self._release.set()
        super().close()
