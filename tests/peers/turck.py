"""A Turck IO-Link master on its own loopback address: the TCP object
protocol on port 58554 and the UDP discovery on port 58553.

Written from the wire description: request frames AA kind type len(LE16)
[object id, 00, port, 00, data length(LE16), data] CRC(LE16), replies
AA kind type|0x40 len(LE16) payload CRC(LE16), CRC-16/MCRF4XX over the
frame.  The master keeps an object store (port configuration, process-data
images, port identification, diagnosis and statistics, master identity,
event history), answers an ISDU request after `isdu_polls` empty polls, and
can be told to ignore a pin-4 mode on one port (`ignore_mode_port`).

Misbehaviours, queued with `misbehave(kind, ...)` and used up one per reply:
  "split"      the reply in two parts, 0.05 s apart
  "delay"      the reply after `arg` seconds
  "late"       no reply until `arg` seconds later (past the client's time-out)
  "other-kind" the reply names another request kind
  "bad-crc"    the reply's CRC is wrong
  "truncate"   only the first half of the reply, then silence
  "close"      half of the reply, then the connection is closed
  "duplicate"  the reply twice
  "again"      the reply now and a stray copy `arg` seconds later
  "silence"    no reply at all
  "drip"       a head announcing 65 535 bytes, then one byte every `arg`
               seconds for 60 s (or until the client leaves or the peer
               closes), then the connection is closed
Every request frame is recorded in `requests` as (connection, frame).
"""
import collections
import struct
import threading

from peers.scaffold import LoopbackPeer, RequestLog, udp_socket

TCP_PORT = 58554
UDP_PORT = 58553

PORT_CONFIG = b"\x39\x10\x44"
INPUT_IMAGE = b"\x37\x10\x44"
OUTPUT_IMAGE = b"\x38\x10\x44"
ISDU = b"\x09\x00\x3c"
IDENT = b"\x0e\x00\x3c"
DIAG = b"\x13\x00\x3c"
STATISTICS = b"\x0d\x00\x3c"
NAME = b"\x01\x00\x2d"
KEEP_ALIVE = b"\x10\x00\x0f"
RUN_TIME = b"\x05\x00\x1c"
HISTORY = b"\x18\x00\x3c"
PD_IN = b"\x07\x00\x3c"
PD_OUT = b"\x08\x00\x3c"


def crc16(data):
    """CRC-16/MCRF4XX, the reflected form (poly 0x8408, init 0xFFFF)."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def frame(kind, payload, object_reply=True):
    head = bytes([0xAA, kind, 0x49 if object_reply else 0x41]) + struct.pack("<H", len(payload))
    body = head + payload
    return body + struct.pack("<H", crc16(body))


def request(kind, gom=b"", port=0, data=b""):
    """A request frame as a client sends it (used by the benchmark's raw client)."""
    if not gom:
        body = bytes([0xAA, kind, 0x01, 0, 0])
    else:
        body = bytes([0xAA, kind, 0x09]) + struct.pack("<H", 8 + len(data)) + gom + bytes([0, port, 0])
        body += struct.pack("<H", len(data) or 1) + data
    return body + struct.pack("<H", crc16(body))


def block(mode_code=0, ds=3, vid=0, did=0):
    b = bytearray(16)
    b[0] = mode_code | (ds << 4)
    b[8:10] = struct.pack("<H", vid)
    b[10:13] = struct.pack("<I", did)[:3]
    return b


def ident(vid, did, name, cycle=0x40 | 9):
    """Port identification: vid (BE 2), -, did (BE 3), -, -, name (16), -, -, -, cycle byte."""
    rec = struct.pack(">H", vid) + b"\0" + struct.pack(">I", did)[1:] + b"\0\0"
    rec += name.encode()[:16].ljust(16, b"\0") + b"\0\0\0" + bytes([cycle])
    return rec


def history_slot(ts, port, qualifier, code):
    return struct.pack("<I", ts) + bytes([port + 1, qualifier]) + struct.pack(">H", code)


class TurckPeer(LoopbackPeer):
    def __init__(self, ip="127.0.0.190", ports=4, tcp=True, udp=True, mac=b"\x00\x07\x46\x01\x02\x03"):
        super().__init__()
        self.ip = ip
        self.ports = ports
        self.mac = mac
        self.lock = threading.Lock()
        self.requests = RequestLog()
        self.writes = []
        self.actions = collections.deque()
        self.isdu_polls = 0
        self.ignore_mode_port = None
        self.refuse = set()       # object ids whose writes are answered with a payload (refused)
        self.params = {}          # (port, index, subindex) -> bytes | ("device", code) | ("master", code)
        self._pending = None
        self._polls_left = 0
        cfg = bytearray(6)
        for p in range(ports):
            cfg += block(mode_code=0 if p % 2 == 0 else 4)
        self.objects = {
            (PORT_CONFIG, 0): bytes(cfg),
            (INPUT_IMAGE, 0): bytes(4 + 32 * ports),
            (OUTPUT_IMAGE, 0): bytes(2 + 32 * ports),
            (NAME, 0): b"my master\0\0\0",
            (b"\x03\x00\x06", 0): b"TBEN-S2-4IOL\0\0",
            (b"\x16\x00\x42", 0): struct.pack("<I", 6814024),
            (b"\x01\x00\x42", 0): bytes([4, 3, 2, 1]),
            (b"\x1e\x00\x42", 0): struct.pack("<H", 7),
            (b"\x25\x00\x42", 0): bytes([2]),
            (b"\x02\x00\x1c", 0): bytes([0, 9, 1]),
            (b"\x18\x00\x0f", 0): bytes([10, 1, 168, 192, 0, 255, 255, 255, 1, 1, 168, 192]),
            (KEEP_ALIVE, 0): b"\x01\x02",
            (RUN_TIME, 0): struct.pack("<I", 60000),
            (HISTORY, 0): b"\0\0\0\0",
            (b"\x1d\x00\x3c", 0): b"\0\0",
        }
        for p in range(ports):
            self.objects[(IDENT, p)] = ident(0x013D, 0x0A0B0C, "DEV%d" % p) if p == 0 else ident(0, 0, "")
            self.objects[(DIAG, p)] = b"\x00\x00"
            self.objects[(STATISTICS, p)] = bytes(72)
            self.objects[(PD_IN, p)] = b"\x00"
            self.objects[(PD_OUT, p)] = b"\x00"
        self.discovery_requests = []
        self.discovery_reply = None   # callable(request) -> datagram or None, replaces the default
        self.claimed_ip = None        # IPv4 text written into replies instead of our own
        self._srv = self._udp = None
        if tcp:
            self._srv = self.listen(ip, TCP_PORT)
        if udp:
            self._udp = udp_socket(ip, UDP_PORT, reuseaddr=True)
            self.serve_datagrams(self._udp, self._discovery)

    # ------------------------------------------------------------------ set-up helpers

    def misbehave(self, kind, arg=None):
        self.actions.append((kind, arg))

    def set_object(self, gom, value, port=0):
        with self.lock:
            self.objects[(gom, port)] = bytes(value)

    def get_object(self, gom, port=0):
        with self.lock:
            return self.objects[(gom, port)]

    def set_history(self, slots, start=0, current=0):
        self.set_object(HISTORY, struct.pack("<HH", start, current) + b"".join(slots))

    def requests_of(self, gom=None, kind=None):
        """The recorded requests (kind, object id, port, data) matching the filters."""
        out = []
        for _, f in list(self.requests):
            k, g, port, data = f[1], f[5:8] if f[2] == 0x09 else b"", f[9] if f[2] == 0x09 else 0, f[13:-2]
            if (gom is None or g == gom) and (kind is None or k == kind):
                out.append((k, g, port, data))
        return out

    def clear(self):
        self.requests.clear()
        self.writes.clear()

    # ------------------------------------------------------------------ connections

    def _read_frame(self, conn, buf):
        while True:
            if len(buf) >= 5:
                if buf[0] != 0xAA:
                    raise ValueError("bad start byte")
                need = 7 + struct.unpack_from("<H", buf, 3)[0]
                if len(buf) >= need:
                    return buf[:need], buf[need:]
            part = conn.recv(65536)
            if not part:
                return None, b""
            buf += part

    def serve_connection(self, n, conn, addr):
        conn.settimeout(0.2)
        buf = b""
        while not self._stop.is_set():
            try:
                req, buf = self._read_frame(conn, buf)
            except TimeoutError:
                continue
            if req is None:
                return
            if crc16(req[:-2]) != struct.unpack("<H", req[-2:])[0]:
                continue
            self.requests.append((n, req))
            reply = self._answer(req)
            if not self._send(conn, reply):
                return

    def _send(self, conn, reply):
        """Sends one reply, misbehaving as queued; False when the connection is closed."""
        kind, arg = self.actions.popleft() if self.actions else (None, None)
        if kind == "silence":
            return True
        if kind == "other-kind":
            body = bytearray(reply[:-2])
            body[1] = (body[1] + 1) & 0xFF
            reply = bytes(body) + struct.pack("<H", crc16(body))
        elif kind == "bad-crc":
            reply = reply[:-2] + bytes([reply[-2] ^ 0xFF, reply[-1]])
        if kind == "split":
            self.send_steps(conn.sendall, [(0, reply[:3]), (0.05, reply[3:])])
        elif kind == "delay":
            self.send_steps(conn.sendall, [(arg, reply)])
        elif kind == "late":
            self.send_later(conn.sendall, reply, arg)
        elif kind == "truncate":
            conn.sendall(reply[:len(reply) // 2])
        elif kind == "close":
            conn.sendall(reply[:len(reply) // 2])
            conn.close()
            return False
        elif kind == "drip":
            conn.sendall(reply[:3] + b"\xff\xff")
            for _ in range(int(60 / arg)):
                if self._stop.wait(arg):
                    break
                conn.sendall(b"\0")
            conn.close()
            return False
        elif kind == "duplicate":
            conn.sendall(reply + reply)
        elif kind == "again":
            conn.sendall(reply)
            self.send_later(conn.sendall, reply, arg)
        else:
            conn.sendall(reply)
        return True

    # ------------------------------------------------------------------ object protocol

    def _answer(self, req):
        kind, typ = req[1], req[2]
        if typ == 0x01:
            return frame(kind, self.mac[::-1] if kind == 37 else b"", object_reply=False)
        gom, port = req[5:8], req[9]
        data = req[13:-2]
        with self.lock:
            if kind == 72:
                self.writes.append((gom, port, data))
                return frame(kind, self._write(gom, port, data))
            return frame(kind, self._read(gom, port))

    def _write(self, gom, port, data):
        if gom in self.refuse:
            return b"\x01"
        if gom == PORT_CONFIG:
            new = bytearray(data)
            p = self.ignore_mode_port
            if p is not None:
                old = self.objects[(PORT_CONFIG, 0)]
                at = 6 + 16 * p
                new[at] = (new[at] & 0xF0) | (old[at] & 0x0F)
            self.objects[(PORT_CONFIG, 0)] = bytes(new)
        elif gom == ISDU:
            self._pending = data
            self._polls_left = self.isdu_polls
        else:
            self.objects[(gom, port)] = data
        return b""

    def _read(self, gom, port):
        if gom == ISDU:
            return self._isdu_answer()
        return self.objects.get((gom, port), b"")

    def _isdu_answer(self):
        if self._pending is None:
            return b""
        if self._polls_left > 0:
            self._polls_left -= 1
            return b""
        req, self._pending = self._pending, None
        port, service = req[1] - 1, req[4]
        index, sub = struct.unpack(">H", req[5:7])[0], req[7]
        head = bytes([0x08, port + 1, 0xFE, 0x4A])
        if service == 0x02:
            self.params[(port, index, sub)] = req[8:]
            return head + b"\x00" + req[5:8]
        value = self.params.get((port, index, sub))
        if value is None:
            value = ("device", 0x8011)
        if isinstance(value, tuple) and value[0] == "device":
            return head + b"\x01" + req[5:8] + b"\0\0" + struct.pack(">H", value[1])
        if isinstance(value, tuple) and value[0] == "master":
            return bytes([0x08, 0, 0xFE, 0x4A, 0x05, 0xFF, 0xFF, 0]) + struct.pack(">H", value[1])
        if isinstance(value, tuple) and value[0] == "raw":
            return value[1]
        return head + b"\x00" + req[5:8] + value

    # ------------------------------------------------------------------ discovery

    def discovery_datagram(self, rid=0, product=b"TBEN-S2-4IOL", station=b"turck-master"):
        d = bytearray(256)
        d[0:5] = b"\x5e\x13\x06\x03\x04"
        ip = self.claimed_ip or self.ip
        d[8:12] = bytes(int(x) for x in reversed(ip.split(".")))
        d[20:26] = self.mac
        d[44:44 + len(product)] = product
        d[141] = rid
        d[148:148 + len(station)] = station
        return bytes(d)

    def _discovery(self, data, sender):
        self.discovery_requests.append((sender, data))
        if self.discovery_reply is not None:
            replies = self.discovery_reply(data)
        elif data[:7] == b"\x5e\x13\x06\x03\x02\x01\x01" and len(data) == 64:
            replies = [self.discovery_datagram()]
        elif data[:7] == b"\x5e\x13\x06\x03\x04\x01\x0c" and len(data) == 255 and data[20:26] == self.mac:
            replies = [self.discovery_datagram(rid=data[141])]
        else:
            replies = []
        for r in replies or []:
            self._udp.sendto(r, sender)
