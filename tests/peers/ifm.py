"""An ifm IO-Link master model for the tests, written from the ifm JSON
request interface: an address tree, element values, device parameters and
datachanged subscriptions, and per port a data-storage object (`dsBlobs`,
read with getblobdata, written with start_stream_set and stream_set, Base64
pieces).  It is served over HTTP on 127.0.0.x:80 (every
request a POST of one JSON object to the root) and on a pseudo-terminal in
the USB framing (0x01 0x01, ten hexadecimal digits of the body length XOR
2**36, the body).  It pushes callbacks (chunked HTTP POSTs) from a socket
bound to its own address.

Knobs: `delay` (seconds before each answer), `codes` {element: status},
`iolErrors` {element: error text}, `httpStatus`, `malformed` (a body that is
not JSON), `closeMidReply`, `reply` (a function request -> reply object that
replaces the model), `multiNoSlash` (getdatamulti keys without the leading
"/"), `lateUsbReply` (the USB peer answers each request twice, the second
copy late).
"""
import base64
import itertools
import json
import os
import pty
import select
import socket
import termios
import threading
import time
import tty

from peers.scaffold import LoopbackPeer, QuietHandler, write_all

PORT = 80
MAC = "00:02:01:12:34:56"  # the source prefix of every push


def _data(fmt, services=("getdata", "setdata"), **extra):
    el = {"type": "data", "format": dict(fmt, **extra),
          "subs": [{"identifier": s, "type": "service"} for s in services]}
    return el


def _named(name, el):
    el = dict(el)
    el["identifier"] = name
    return el


def _struct(name, subs, type_="structure"):
    return {"identifier": name, "type": type_, "subs": subs}


def _service(name):
    return {"identifier": name, "type": "service"}


def _datachanged():
    return _struct("datachanged", [_service("subscribe"), _service("unsubscribe"),
                                   _service("getsubscriptioninfo")], "service_group")


NUMBER = {"type": "number"}
STRING = {"type": "string"}
MODES = {"type": "enum", "valuation": {"valuelist": {"0": "Disabled", "1": "DI", "2": "DO", "3": "IO-Link"}}}


def build_tree(ports, timers=(1, 2), tags=("applicationtag", "machinecode")):
    deviceinfo = [_named(n, _data(STRING, ("getdata",))) for n in
                  ("productcode", "serialnumber", "swrevision", "hwrevision", "vendor")]
    deviceinfo.append(_named("fieldbustype", _data(
        {"type": "enum", "valuation": {"valuelist": {"0": "EtherNet/IP", "1": "Profinet"}}}, ("getdata",))))
    deviceinfo.append(_struct("extra", [_named("note", _data(STRING, ("getdata",)))]))
    devicetag = [_named(t, _data(STRING)) for t in tags]
    portEls = []
    for p in range(1, ports + 1):
        dev = _struct("iolinkdevice", [
            _named("status", _data({"type": "enum", "valuation": {"valuelist": {
                "0": "not connected", "1": "preoperate", "2": "operate", "3": "communication error"}}},
                ("getdata",))),
            _named("pdin", _data(STRING, ("getdata",))),
            _named("pdout", _data(STRING)),
            _struct("iolinkevent", [_service("getdata"), _datachanged()], "data"),
            _service("iolreadacyclic"), _service("iolwriteacyclic"),
        ])
        portEls.append(_struct("port[%d]" % p, [
            _named("mode", _data(MODES)),
            _named("pin2in", _data(NUMBER, ("getdata",))),
            _named("senddatatosmob", _data(NUMBER)),
            _struct("datastorage", [_named("size", _data(NUMBER, ("getdata",))),
                                    _named("chunksize", _data(NUMBER, ("getdata",))),
                                    _service("getblobdata"), _service("start_stream_set"),
                                    _service("stream_set")]),
            dev,
        ]))
    timerEls = [_struct("timer[0]", [_struct("counter", [_service("getdata"), _datachanged()], "data")])]
    for t in timers:
        timerEls.append(_struct("timer[%d]" % t, [
            _struct("counter", [_service("getdata"), _datachanged()], "data"),
            _named("interval", _data(NUMBER)),
        ]))
    iot = _struct("iotsetup", [
        _named("smobip", _data(STRING)), _named("smobport", _data(NUMBER)), _named("smobinterval", _data(NUMBER)),
        _named("accessrights", _data({"type": "enum", "valuation": {"valuelist": {
            "0": "Fieldbus + IoT", "1": "Fieldbus + IoT (read-only)", "2": "IoT only"}}})),
    ])
    return {"identifier": "root", "type": "structure", "subs": [
        _struct("deviceinfo", deviceinfo), _struct("devicetag", devicetag), _struct("iolinkmaster", portEls),
        _struct("firmware", [_service("signal")]), iot] + timerEls}


class IfmModel:
    """The master: element values by address, device parameters per port,
    subscriptions by (element, callback)."""

    def __init__(self, ports=4, timers=(1, 2)):
        self.ports = ports
        self.tree = build_tree(ports, timers)
        self.values = {
            "/deviceinfo/productcode": "AL1350", "/deviceinfo/serialnumber": "000174210147",
            "/deviceinfo/swrevision": "2.1.26", "/deviceinfo/hwrevision": "AD",
            "/deviceinfo/vendor": "ifm electronic gmbh", "/deviceinfo/fieldbustype": 1,
            "/deviceinfo/extra/note": "n", "/devicetag/applicationtag": "line 1", "/devicetag/machinecode": "",
            "/iotsetup/smobip": "", "/iotsetup/smobport": 0, "/iotsetup/smobinterval": 0,
            "/iotsetup/accessrights": 0,
        }
        for t in timers:
            self.values["/timer[%d]/interval" % t] = 0
        for p in range(1, ports + 1):
            base = "/iolinkmaster/port[%d]/" % p
            self.values.update({base + "mode": 3, base + "pin2in": 0, base + "senddatatosmob": 0,
                                base + "iolinkdevice/status": 2, base + "iolinkdevice/pdin": "0A0B",
                                base + "iolinkdevice/pdout": "", base + "iolinkdevice/iolinkevent": "",
                                base + "datastorage/size": 0, base + "datastorage/chunksize": 256})
        # page 1 of every device: cycle time, vendor 0x0136, device 0x000102
        page1 = bytes([0x00, 0x32, 0x11, 0x02, 0x02, 0x00, 0x00, 0x01, 0x36, 0x00, 0x01, 0x02, 0x00, 0, 0, 0])
        self.params = {p: {(0, 0): page1, (16, 0): b"ifm"} for p in range(ports)}
        self.subscriptions = {}
        self.dsBlobs = {p: b"" for p in range(1, ports + 1)}   # data storage by tree port number
        self._dsStreams = {}
        self.codes = {}
        self.iolErrors = {}
        self.multiNoSlash = False
        self.requests = []   # the request texts, in order
        self.lock = threading.Lock()

    # -- answers
    def answer(self, text):
        with self.lock:
            self.requests.append(text)
            req = json.loads(text)
            return self._answer(req)

    def _element(self, adr, suffix):
        return adr[: -len(suffix)] if adr.endswith(suffix) else None

    def _answer(self, req):
        adr = req["adr"]
        data = req.get("data") or {}
        if adr == "gettree":
            return {"cid": req["cid"], "code": 200, "data": self.tree}
        if not adr.startswith("/"):
            adr = "/" + adr
        for el, code in self.codes.items():
            if adr.startswith(el):
                if code == 531:
                    return {"cid": req["cid"], "code": 531, "error": self.iolErrors.get(el, "")}
                return {"cid": req["cid"], "code": code}
        if adr == "/getdatamulti":
            out = {}
            for a in data["datatosend"]:
                key = a[1:] if self.multiNoSlash else a
                if a in self.values:
                    out[key] = {"code": 200, "data": self.values[a]}
                else:
                    out[key] = {"code": 404}
            return {"cid": req["cid"], "code": 200, "data": out}
        el = self._element(adr, "/getdata")
        if el is not None:
            if el in self.values:
                return {"cid": req["cid"], "code": 200, "data": {"value": self.values[el]}}
            return {"cid": req["cid"], "code": 404}
        el = self._element(adr, "/setdata")
        if el is not None:
            if el not in self.values:
                return {"cid": req["cid"], "code": 404}
            self.values[el] = data["newvalue"]
            return {"cid": req["cid"], "code": 200}
        for service in ("subscribe", "unsubscribe", "getsubscriptioninfo"):
            el = self._element(adr, "/datachanged/" + service)
            if el is None:
                continue
            key = (el, data["callback"])
            if service == "subscribe":
                self.subscriptions[key] = (req["cid"], list(data["datatosend"]))
                return {"cid": req["cid"], "code": 200}
            if service == "unsubscribe":
                self.subscriptions.pop(key, None)
                return {"cid": req["cid"], "code": 200}
            return {"cid": req["cid"], "code": 200, "data": {"subscription": key in self.subscriptions}}
        for service in ("iolreadacyclic", "iolwriteacyclic"):
            el = self._element(adr, "/iolinkdevice/" + service)
            if el is None:
                continue
            port = int(el[len("/iolinkmaster/port["):-1]) - 1
            key = (data["index"], data["subindex"])
            if service == "iolreadacyclic":
                if key not in self.params.get(port, {}):
                    return {"cid": req["cid"], "code": 531, "error": "0x8011"}
                return {"cid": req["cid"], "code": 200, "data": {"value": self.params[port][key].hex().upper()}}
            self.params.setdefault(port, {})[key] = bytes.fromhex(data["value"])
            return {"cid": req["cid"], "code": 200}
        for service in ("getblobdata", "start_stream_set", "stream_set"):
            el = self._element(adr, "/datastorage/" + service)
            if el is None:
                continue
            port = int(el[len("/iolinkmaster/port["):-1])
            return dict(self._dataStorage(port, service, data), cid=req["cid"])
        if adr == "/firmware/signal":
            return {"cid": req["cid"], "code": 200}
        return {"cid": req["cid"], "code": 404}


    def _dataStorage(self, port, service, data):
        """The port's data storage as one binary object: read in pieces as
        Base64 text, written as a stream of Base64 pieces after its size."""
        if service == "getblobdata":
            blob = self.dsBlobs[port]
            pos, length = data["pos"], data["length"]
            if pos < 0 or length <= 0 or pos >= len(blob):
                return {"code": 400}
            return {"code": 200, "data": {"data": base64.b64encode(blob[pos:pos + length]).decode()}}
        if service == "start_stream_set":
            self._dsStreams[port] = (int(data["size"]), bytearray())
            if int(data["size"]) == 0:
                self._dsDone(port, b"")
            return {"code": 200}
        if port not in self._dsStreams:
            return {"code": 400}
        size, got = self._dsStreams[port]
        got += base64.b64decode(data["value"], validate=True)
        if len(got) > size:
            del self._dsStreams[port]
            return {"code": 400}
        if len(got) == size:
            self._dsDone(port, bytes(got))
        return {"code": 200}

    def _dsDone(self, port, blob):
        self._dsStreams.pop(port, None)
        self.dsBlobs[port] = blob
        self.values["/iolinkmaster/port[%d]/datastorage/size" % port] = len(blob)

    def setDataStorage(self, port, blob):
        self._dsDone(port, blob)


class IfmPeer(LoopbackPeer):
    """The model served over HTTP at (ip, 80)."""

    def __init__(self, ip, model=None):
        super().__init__()
        self.ip = ip
        self.model = model or IfmModel()
        self.delay = 0
        self.httpStatus = 200
        self.malformed = None
        self.closeMidReply = False
        self.reply = None
        self.active = 0
        self.maxActive = 0
        peer = self

        class Handler(QuietHandler):
            disable_nagle_algorithm = True

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8")
                with peer.model.lock:
                    peer.active += 1
                    peer.maxActive = max(peer.maxActive, peer.active)
                try:
                    if peer.delay:
                        time.sleep(peer.delay)
                    if peer.reply is not None:
                        peer.model.requests.append(body)
                        answer = peer.reply(json.loads(body))
                        data = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                    elif peer.malformed is not None:
                        peer.model.requests.append(body)
                        data = peer.malformed
                    else:
                        data = json.dumps(peer.model.answer(body)).encode()
                    if peer.closeMidReply:
                        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"co")
                        self.close_connection = True
                        return
                    self.send_response(peer.httpStatus)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                finally:
                    with peer.model.lock:
                        peer.active -= 1

        self._srv = self.serve_http(ip, PORT, Handler)

    # -- pushes
    def callback_doc(self, payload, srcurl, cid=4711, adr="/linquo", eventno=1):
        return {"code": "event", "cid": cid, "adr": adr,
                "data": {"eventno": str(eventno), "srcurl": srcurl, "payload": payload}}

    @staticmethod
    def push_bytes(doc, headers=None):
        body = json.dumps(doc, separators=(",", ":")).encode()
        head = headers if headers is not None else [
            "POST /linquo HTTP/1.1", "Content-Type: application/json", "Transfer-Encoding: chunked"]
        return ("\r\n".join(head) + "\r\n\r\n").encode() + b"%X\r\n" % len(body) + body + b"\r\n0\r\n\r\n"

    def _connect(self, target, source=None):
        for attempt in range(50):  # the listener thread may not listen yet
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source or self.ip, 0))
            try:
                s.connect(target)
                return s
            except ConnectionRefusedError:
                s.close()
                time.sleep(0.02)
        raise ConnectionRefusedError(target)

    def send_push(self, target, data, pieces=None, pause=0.0, source=None, closeEarly=False):
        """Sends raw push bytes to the listener at target=(ip, port), from
        this master's own address, optionally cut into pieces."""
        s = self._connect(target, source)
        try:
            if pieces:
                start = 0
                for cut in list(pieces) + [len(data)]:
                    s.sendall(data[start:cut])
                    start = cut
                    time.sleep(pause)
            else:
                s.sendall(data)
            if closeEarly:
                return
            # The listener never answers: wait for it to close its side.
            s.settimeout(3)
            try:
                s.recv(1)
            except OSError:
                pass
        finally:
            s.close()

    def trickle(self, target, interval=0.2, lead=b""):
        """Connects to the listener at target from this master's address and
        sends a push that never ends, one byte per interval; returns the
        sending thread, ended by its `stop` event.  `lead` (a whole push) goes
        first on the connection, in one send with the first byte of the
        never-ending push: a listener that has handled the lead reads on in
        the trickle."""
        head = self.push_bytes(self.event_push(1, b"\0" * 7))[:120]
        stop = threading.Event()
        s = self._connect(target)
        if lead:
            s.sendall(lead + head[:1])

        def send():
            try:
                for i in itertools.count(1 if lead else 0):
                    if stop.wait(interval):
                        return
                    s.sendall(head[i:i + 1] if i < len(head) else b"a")
            except OSError:
                return
            finally:
                s.close()
        t = threading.Thread(target=send, daemon=True, name="ifm-trickle")
        t.stop = stop
        t.start()
        return t

    def event_push(self, port, record, **kw):
        adr = "/iolinkmaster/port[%d]/iolinkevent" % (port + 1)
        return self.callback_doc({adr: {"code": 200, "data": record.hex()}}, MAC + adr, **kw)

    def timer_push(self, timer, counter, pdin, **kw):
        payload = {"/timer[%d]/counter" % timer: {"code": 200, "data": counter}}
        for port, data in pdin.items():
            payload["/iolinkmaster/port[%d]/iolinkdevice/pdin" % (port + 1)] = {"code": 200, "data": data.hex()}
        return self.callback_doc(payload, MAC + "/timer[%d]/counter" % timer, **kw)


class IfmUsbPeer:
    """The model behind a pseudo-terminal in the USB framing."""

    def __init__(self, model=None):
        self.model = model or IfmModel()
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        self._slave = slave
        self.lateUsbReply = 0.0
        self.hold = 0.0          # seconds the serving thread waits before each answer
        self.silent = False
        self.rawReply = None
        self.frames = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def port_entry(self, vid=0x2630, pid=0x1060):
        return {"device": self.path, "name": os.path.basename(self.path), "description": "ifm USB",
                "vid": vid, "pid": pid, "serial_number": "U1", "manufacturer": "ifm", "product": "AL1060"}

    def _read(self, n):
        out = b""
        while len(out) < n and not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(self.master, n - len(out))
                except OSError:
                    return None
                if not chunk:
                    return None
                out += chunk
        return out

    @staticmethod
    def frame(body):
        return b"\x01\x01" + (b"%X" % (len(body) ^ (1 << 36))) + body

    def _serve(self):
        while not self._stop:
            head = self._read(12)
            if head is None or self._stop:
                return
            if head[:2] != b"\x01\x01":
                continue
            n = int(head[2:], 16) ^ (1 << 36)
            body = self._read(n)
            if body is None:
                return
            self.frames.append(head + body)
            if self.silent:
                continue
            if self.rawReply is not None:
                write_all(self.master, self.rawReply)
                continue
            reply = self.frame(json.dumps(self.model.answer(body.decode("ascii"))).encode())
            if self.hold:
                time.sleep(self.hold)
            if self.lateUsbReply:
                # answers late: the reply arrives after the driver gave up
                threading.Timer(self.lateUsbReply, write_all, (self.master, reply)).start()
                continue
            write_all(self.master, reply)

    def close(self):
        self._stop = True
        self._thread.join(2)
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
