"""An HTTP master peer on its own 127.0.0.x address: answers each path with
the status and body it is given, records every request, and can take a
request without ever answering (a hanging master).

routes: {path: (status, body bytes)} or {path: "hang"}; other paths get 404
with an HTML body.  `requests` holds (method, path, headers dict, body).
"""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class HttpPeer:
    def __init__(self, ip, routes=None, port=0):
        self.routes = dict(routes or {})
        self.requests = []
        self._release = threading.Event()
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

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

        self._srv = ThreadingHTTPServer((ip, port), Handler)
        self._srv.daemon_threads = True
        self.address = "%s:%d" % self._srv.server_address
        self._thread = threading.Thread(target=self._srv.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def close(self):
        self._release.set()
        self._srv.shutdown()
        self._srv.server_close()
