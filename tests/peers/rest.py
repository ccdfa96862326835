"""An IO-Link master with the JSON REST interface, on its own 127.0.0.x
address and a free port, written from the interface description: gateway
and master identification, capabilities, port configuration and status,
device parameters (index 0 is direct parameter page 1), device
identification, process data, block parametrization, data storage, the
gateway event log (newest first, `?bottom=n`) and the Balluff login.

Reads answer 200 with JSON, writes 204 without a body, errors are error
objects with their HTTP status.  `dialect` chooses how replies are spelt:
"master" as masters' manuals show them (a parameter value {"value": [...]},
process data under "iolink", "iolinkRevision", errors and device errors with
"text"), "openapi" as the interface description shows them (a bare byte
array, "ioLink", "ioLinkRevision", errors with "message", block results with
a bare byte array and "ERROR").  Requests are taken in either spelling.  The
peer's state (`pdin`, `status`, ...) is kept in the "master" spelling.

Every request is recorded in `requests` as (method, path, body, headers),
body decoded from JSON when it is JSON.  `misbehave(kind, count=1,
path=None)` makes the next `count` requests (whose path contains `path`)
answer badly: "delay" (sleeps `delay` seconds first), "html500" (500 with an
HTML page), "malformed" (200 with text that is no JSON), "truncated" (an
error object cut short), "error" (the error object `error` with its
status), "close" (closes the connection without an answer).
"""
import json
import os
import re
import socket
import threading
from urllib.parse import urlsplit, parse_qs

from peers.scaffold import LoopbackPeer, QuietHandler

# direct parameter page 1: revision 1.1, 2 bytes in and out, vendor 0x0136,
# device 0x000102, master cycle time 3 ms
PAGE1 = bytes([0x00, 0x1E, 0x0A, 0x01, 0x11, 0x81, 0x81, 0x01, 0x36, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00])


DIALECTS = ("master", "openapi")


def openapi_errors():
    """[(code, HTTP status, message)] of the error list in the interface
    description installed with the package."""
    import velkor.base
    path = os.path.join(os.path.dirname(velkor.base.__file__), "JSON_for_IO-Link.yaml")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [(int(c), int(s), m.strip()) for c, s, m in re.findall(r"\* \[(\d+)\] HTTP Status (\d+): (.+)", text)]


class RestPeer(LoopbackPeer):
    def __init__(self, ip="127.0.0.61", ports=4, mac="AA:BB:CC:00:00:01", events=None, dialect="master"):
        super().__init__()
        assert dialect in DIALECTS
        self.dialect = dialect
        self.lock = threading.Lock()
        self.requests = []
        self.connections = 0  # TCP connections accepted
        self._bad = []  # [kind, remaining, path]
        self.delay = 0.5
        self.error = self.error_object(101, "Internal server error", 500)
        self.block_reverse = False
        self.block_fail = set()  # indexes whose block access fails
        self.block_error_text = ""  # text of their device error
        self.login_sessions = {}
        self.gateway = {"vendorName": "Acme", "productName": "Acme Gateway", "macAddress": mac,
                        "serialNumber": "GW-1"}
        self.master = {"vendorName": "Acme", "productName": "RestMaster 4", "serialNumber": "SN-0042",
                       "firmwareRevision": "2.1.0", "hardwareRevision": "B", "vendorId": 26, "deviceId": 4711}
        self.numPorts = ports
        self.config = [{"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT",
                        "validationAndBackup": "NO_DEVICE_CHECK"} for _ in range(ports)]
        self.status = [{"statusInfo": "DEVICE_ONLINE", "iolinkRevision": "1.1"} for _ in range(ports)]
        self.params = [{(0, 0): PAGE1, (16, 0): b"Acme", (18, 0): b"Sensor", (3, 4): b"\x00\x00\x01\x02"}
                       for _ in range(ports)]
        self.ident = [{"vendorId": 310, "deviceId": 258, "productName": "Sensor"} for _ in range(ports)]
        self.pdin = [{"iolink": {"valid": True, "value": [1, 2]}, "iqValue": True} for _ in range(ports)]
        self.pdout = [{"iolink": {"valid": True, "value": [0, 0]}, "iqValue": False} for _ in range(ports)]
        self.ds = [{"header": {"vendorId": 310, "deviceId": 258, "iolinkRevision": "1.1"},
                    "content": "QAAAAgEC"} for _ in range(ports)]
        self.events = list(events or [])  # oldest first; served newest first
        peer = self

        class Handler(QuietHandler):
            def setup(self):
                super().setup()
                with peer.lock:
                    peer.connections += 1
                # headers and body leave at once, without waiting for an ACK
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def _reply(self, status, body=None, raw=None, ctype="application/json"):
                data = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())
                self.send_response(status)
                if data:
                    self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                with peer.lock:
                    peer.requests.append((self.command, self.path, body, dict(self.headers)))
                    bad = peer._take_bad(self.path)
                if bad == "delay":
                    peer._stop.wait(peer.delay)     # a close ends the wait
                elif bad == "close":
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                elif bad == "html500":
                    return self._reply(500, raw=b"<html><body>Internal Server Error</body></html>",
                                       ctype="text/html")
                elif bad == "malformed":
                    return self._reply(200, raw=b"{\"value\": [1, 2")
                elif bad == "truncated":
                    return self._reply(400, raw=b"{\"code\": 202, \"message\": \"JSON da")
                elif bad == "error":
                    status, obj = peer.error
                    return self._reply(status, obj)
                try:
                    status, answer = peer.route(self.command, self.path, body)
                except KeyError:
                    status, answer = peer.error_object(301, "Resource not found", 404)
                except Exception as e:  # a peer bug shows as a 500 with its text
                    status, answer = peer.error_object(101, repr(e), 500)
                self._reply(status, answer)

            do_GET = do_POST = do_DELETE = _serve

        self._srv = self.serve_http(ip, 0, Handler)
        self.ip = ip
        self.address = "%s:%d" % self._srv.server_address

    # -- test controls
    def misbehave(self, kind, count=1, path=None):
        with self.lock:
            self._bad.append([kind, count, path])

    def _take_bad(self, path):
        for entry in self._bad:
            kind, remaining, only = entry
            if only is None or only in path:
                entry[1] -= 1
                if entry[1] <= 0:
                    self._bad.remove(entry)
                return kind
        return None

    def log_event(self, port=None, code=0x1800, severity="WARNING", mode="APPEARS", master=False,
                  text="event"):
        origin = {"masterNumber": 1}
        if port is not None:
            origin["portNumber"] = port + 1
            if not master:
                origin["deviceAlias"] = "master1port%d" % (port + 1)
        else:
            origin = {"gateway": "gw"} if not master else {"masterNumber": 1}
        ev = {"time": "2025-03-01T10:00:%02d" % (len(self.events) % 60), "severity": severity,
              "origin": origin, "message": {"code": code, "mode": mode, "text": text}}
        with self.lock:
            self.events.append(ev)
        return ev

    def paths(self, method=None):
        with self.lock:
            return [p for m, p, b, h in self.requests if method is None or m == method]

    def bodies(self, method="POST"):
        with self.lock:
            return [b for m, p, b, h in self.requests if m == method]

    def clear(self):
        with self.lock:
            self.requests.clear()

    # -- the dialect
    @property
    def _openapi(self):
        return self.dialect == "openapi"

    def _text_key(self):
        return "message" if self._openapi else "text"

    def error_object(self, code, message, status, iolink=None):
        """(status, error object); iolink = (code, text) adds a device error."""
        obj = {"code": code, self._text_key(): message}
        if iolink is not None:
            obj["iolinkError"] = {"code": iolink[0], self._text_key(): iolink[1]}
        return status, obj

    OPENAPI_NAMES = {"iolink": "ioLink", "iolinkRevision": "ioLinkRevision"}

    def _spelt(self, obj):
        """A reply object in this peer's spelling (a renamed copy, nested
        objects included)."""
        if not self._openapi or not isinstance(obj, dict):
            return obj
        return {self.OPENAPI_NAMES.get(k, k): self._spelt(v) for k, v in obj.items()}

    def _values(self, data):
        return list(data) if self._openapi else {"value": list(data)}

    # -- the interface
    def route(self, method, path, body):
        url = urlsplit(path)
        parts = [p for p in url.path.split("/") if p]
        query = parse_qs(url.query)
        if parts[:3] == ["api", "balluff", "v1"] and parts[3:] == ["users", "login"] and method == "POST":
            if body.get("password") != "secret":
                return self.error_object(150, "Permission denied", 403)
            sid = "S%d" % (len(self.login_sessions) + 1)
            self.login_sessions[sid] = body.get("username")
            return 200, {"JSESSIONID": sid}
        if parts[:2] != ["iolink", "v1"]:
            raise KeyError(path)
        parts = parts[2:]
        if parts == ["gateway", "identification"]:
            return 200, self.gateway
        if parts == ["gateway", "events"]:
            n = int(query.get("bottom", ["100"])[0])
            with self.lock:
                return 200, list(reversed(self.events))[:n]
        if parts[:2] == ["masters", "1"]:
            rest = parts[2:]
            if rest == ["identification"]:
                return 200, self.master
            if rest == ["capabilities"]:
                return 200, {"numberOfPorts": self.numPorts, "maxPowerSupply": {"value": 2, "unit": "A"}}
            if rest[:1] == ["ports"]:
                port = self._port(rest[1])
                what = rest[2:]
                if what == ["configuration"]:
                    if method == "POST":
                        return self._configure(port, body)
                    return 200, self.config[port]
                if what == ["status"]:
                    return 200, self._spelt(self.status[port])
                if what == ["datastorage"]:
                    if method == "POST":
                        self.ds[port] = body
                        return 204, None
                    return 200, self._spelt(self.ds[port])
        if parts[:1] == ["devices"] and len(parts) >= 3:
            port = self._alias(parts[1])
            rest = parts[2:]
            online = self.status[port]["statusInfo"] == "DEVICE_ONLINE"
            if not online:
                return self.error_object(304, "deviceAlias not found", 404)
            if rest == ["identification"]:
                return 200, self._spelt(self.ident[port])
            if rest[0] == "parameters":
                return self._parameter(port, rest[1:], method, body)
            if rest == ["processdata", "getdata", "value"]:
                return 200, self._spelt(self.pdin[port])
            if rest == ["processdata", "setdata", "value"]:
                return 200, self._spelt(self.pdout[port])
            if rest == ["processdata", "value"] and method == "POST":
                out = self.pdout[port]
                for key, sent in (("iolink", "iolink"), ("iolink", "ioLink"), ("cqValue", "cqValue"),
                                  ("iqValue", "iqValue")):
                    if sent in body:
                        out[key] = body[sent]
                return 204, None
            if rest == ["blockparametrization"] and method == "POST":
                return self._block(port, body)
        raise KeyError(path)

    def _port(self, text):
        port = int(text) - 1
        if not 0 <= port < self.numPorts:
            raise KeyError(text)
        return port

    def _alias(self, alias):
        if not alias.startswith("master1port"):
            raise KeyError(alias)
        return self._port(alias[len("master1port"):])

    def _configure(self, port, body):
        cfg = self.config[port]
        if body.get("mode") == "IOLINK_MANUAL" and body.get("validationAndBackup") == \
                "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE" and body.get("vendorId") == 999:
            return self.error_object(702, "Settings not applicable", 400)
        cfg.update(body)
        return 204, None

    def _parameter(self, port, rest, method, body):
        index = int(rest[0])
        sub = int(rest[2]) if len(rest) >= 4 and rest[1] == "subindices" else 0
        params = self.params[port]
        if method == "POST":
            if index == 99:
                return self.error_object(204, "Enumeration value unknown", 400, (0x8030, "Value out of range"))
            if index == 150:
                return self.error_object(150, "Permission denied", 403)
            params[(index, sub)] = bytes(body["value"] if isinstance(body, dict) else body)
            return 204, None
        if (index, sub) not in params:
            return self.error_object(311, "IO-Link parameter access error", 400, (0x8011, "Index not available"))
        return 200, self._values(params[(index, sub)])

    def _block(self, port, body):
        params = self.params[port]
        out = []
        for p in body["parameters"]:
            ident = p["identifier"]
            key = (ident["index"], ident.get("subIndex", 0))
            if key[0] in self.block_fail or (body["direction"] == "read" and key not in params):
                failed = "READ_FAILED" if body["direction"] == "read" else "WRITE_FAILED"
                result = {"parameterExchangeResult": "ERROR" if self._openapi else failed,
                          "iolinkError": {"code": 0x8011, self._text_key(): self.block_error_text}}
            elif body["direction"] == "read":
                result = {"parameterExchangeResult": "READ_SUCCESS", "content": self._values(params[key])}
            else:
                content = p["content"]
                params[key] = bytes(content["value"] if isinstance(content, dict) else content)
                result = {"parameterExchangeResult": "WRITE_SUCCESS"}
            out.append({"identifier": ident, "result": result})
        if self.block_reverse:
            out.reverse()
        return 200, out
