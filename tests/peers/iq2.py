"""An IQ2 master with one IO-Link port, as its wire protocol describes it,
on 127.0.0.x:10001 (TCP) or on a pseudo-terminal (USB serial line), and a
discovery responder on 127.0.0.x:30718 (UDP).

Telegram: [length][channel bits 7-6 | 6-bit checksum][command][data]; the
length counts the bytes behind it.  The checksum is the IO-Link M-sequence
checksum: XOR of 0x52, the channel bits and every byte from the command on,
compressed to 6 bits.  A reply confirms with the command OR 0x80 on the
request's channel; channel 0x00 carries an error code.

The master (`Iq2Model`):
  parameters        {number: value bytes}; command 18 reads, 17 writes
  state             port state of the status byte (0..7)
  operateState      the state reported once OPERATE is reached (3 or 5)
  modePolls         status polls after command 33 before the new mode shows
  odPolls           status polls during which an ISDU keeps `od` set
  pdOutPolls        status polls during which written output keeps `pdOutSet`
  pdIn              process input data
  isdu              {(index, subindex): data}; isduErrors {(index, sub): (code, additional)}
  events            raw event records (4 bytes) waiting; status bit `event`
  requests          (command, data) of every request, in order
Misbehaviour, one entry of `faults` per request (None: answer normally):
  ("split", parts, pause)   the reply in `parts` pieces, `pause` s apart
  ("delay", s)              answer after s seconds
  ("badsum",)               checksum bits wrong
  ("truncate", n)           only the first n bytes of the reply
  ("close", n)              n bytes of the reply, then the connection closes
  ("silence",)              no answer
  ("raw", bytes)            these bytes instead of the reply
  ("error", code)           an error reply (channel 0x00) with this code
  ("late", s)               no answer now; the reply follows s seconds later
  ("after", event, s)       no answer until `event` is set; the reply follows s seconds after
"""
import os
import select
import sys
import threading
import time
import tty

if __name__ == "__main__":  # run as a script: the package of the peers is one level up
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peers.scaffold import LoopbackPeer, RequestLog, udp_socket, write_all  # noqa: E402


def checksum6(channel, rest):
    c = 0x52 ^ (channel & 0xC0)
    for b in rest:
        c ^= b
    bit = [(c >> i) & 1 for i in range(8)]
    return ((bit[7] ^ bit[5] ^ bit[3] ^ bit[1]) << 5 | (bit[6] ^ bit[4] ^ bit[2] ^ bit[0]) << 4
            | (bit[7] ^ bit[6]) << 3 | (bit[5] ^ bit[4]) << 2 | (bit[3] ^ bit[2]) << 1 | (bit[1] ^ bit[0]))


def telegram(channel, cmd, data=b""):
    rest = bytes([cmd]) + bytes(data)
    return bytes([len(rest) + 1, channel | checksum6(channel, rest)]) + rest


def error_reply(code):
    rest = bytes([code >> 8, code & 0xFF])
    return bytes([3, checksum6(0, rest)]) + rest


MODE_STATES = {0: 0, 1: 1, 2: 2, 4: 4}


class Iq2Model:
    def __init__(self):
        self.parameters = {5: b"IQ2-0042", 16: b"\x01\x02", 24: b"\x11", 25: b"\x00", 26: b"\x00\x00",
                           27: b"\x00\x00\x00", 60: b"\x01", 61: b"\x00", 62: b"\x00"}
        self.state = 5
        self.operateState = 5
        self.modePolls = 0
        self.odPolls = 1
        self.pdOutPolls = 1
        self.pdIn = b"\x12\x34"
        self.pdOut = None
        self.isdu = {(0, 0): bytes(16)}
        self.isduErrors = {}
        self.events = []
        self.requests = RequestLog()
        self.faults = []
        self._pendingMode = None
        self._od = 0
        self._pdOut = 0
        self._result = None
        self.lock = threading.Lock()

    def commands(self):
        return [c for c, _ in self.requests]

    # -- the protocol
    def answer(self, request):
        """The reply telegram to one request telegram, or an error reply."""
        if len(request) < 3 or request[0] != len(request) - 1:
            return error_reply(0x1202)
        channel, cmd, data = request[1] & 0xC0, request[2], request[3:]
        if request[1] & 0x3F != checksum6(channel, request[2:]):
            return error_reply(0x1203)
        with self.lock:
            self.requests.append((cmd, data))
            reply = self._command(channel, cmd, data)
        if isinstance(reply, int):
            return error_reply(reply)
        return telegram(channel, cmd | 0x80, reply)

    def _status(self):
        if self._pendingMode is not None:
            if self.modePolls <= 0:
                self.state, self._pendingMode = self._pendingMode, None
            else:
                self.modePolls -= 1
        s = self.state | (0x20 if self.events else 0) | (0x40 if self._od > 0 else 0) \
            | (0x80 if self._pdOut > 0 else 0)
        self._od = max(0, self._od - 1)
        self._pdOut = max(0, self._pdOut - 1)
        return bytes([s]) + self.pdIn

    def _command(self, channel, cmd, data):
        if channel == 0xC0:
            return bytes([data[0]]) if cmd == 127 and data else 0x1802
        if cmd == 18:
            value = self.parameters.get(data[0])
            return 0x1501 if value is None else value
        if cmd == 17:
            self.parameters[data[0]] = bytes(data[1:])
            return b""
        if cmd == 19:
            return b""
        if cmd == 33:
            code = data[0]
            self._pendingMode = self.operateState if code == 5 else MODE_STATES.get(code, 0)
            return b""
        if cmd == 34:
            return self._status()
        if cmd == 35:
            self.pdOut = bytes(data)
            self._pdOut = self.pdOutPolls
            return b""
        if cmd in (36, 38):
            key = (data[0] << 8 | data[1], data[2])
            self._od = self.odPolls
            if key in self.isduErrors:
                self._result = bytes(self.isduErrors[key])
            elif cmd == 38:
                self._result = b"\x00" + self.isdu.get(key, b"")
            else:
                self.isdu[key] = bytes(data[3:])
                self._result = b"\x00"
            return b""
        if cmd in (37, 39):
            result, self._result = self._result, None
            return 0x1701 if result is None else result
        if cmd == 40:
            return self.events.pop(0) if self.events else 0x1701
        return 0x1204

    # -- misbehaviour: the bytes to send for one request, with timing
    def plan(self, request):
        """[(pause before, bytes)] for one request, and whether to close after."""
        reply = self.answer(request)
        fault = self.faults.pop(0) if self.faults else None
        if fault is None:
            return [(0, reply)], False
        kind = fault[0]
        if kind == "split":
            n, pause = fault[1], fault[2]
            size = max(1, -(-len(reply) // n))
            return [(pause if i else 0, reply[i:i + size]) for i in range(0, len(reply), size)], False
        if kind in ("delay", "late"):
            return [(fault[1], reply)], False
        if kind == "after":
            fault[1].wait(5)
            return [(fault[2], reply)], False
        if kind == "badsum":
            return [(0, bytes([reply[0], reply[1] ^ 0x01]) + reply[2:])], False
        if kind == "truncate":
            return [(0, reply[:fault[1]])], False
        if kind == "close":
            return [(0, reply[:fault[1]])], True
        if kind == "silence":
            return [], False
        if kind == "raw":
            return [(0, fault[1])], False
        if kind == "error":
            return [(0, error_reply(fault[1]))], False
        raise ValueError(fault)


def read_request(recv):
    """One request telegram through recv(n) (b"" ends)."""
    head = recv(1)
    if not head:
        return None
    body = b""
    while len(body) < head[0]:
        more = recv(head[0] - len(body))
        if not more:
            return None
        body += more
    return head + body


class Iq2TcpPeer(Iq2Model, LoopbackPeer):
    """The master on (ip, 10001); one connection at a time."""

    def __init__(self, ip, port=10001):
        Iq2Model.__init__(self)
        LoopbackPeer.__init__(self)
        self.address = ip
        self._srv = self.listen(ip, port, backlog=4, name="iq2-tcp-peer")

    def serve_connection(self, n, conn, addr):
        conn.settimeout(0.1)

        def recv(n):
            while not self._stop.is_set():
                try:
                    return conn.recv(n)
                except TimeoutError:
                    continue
            return b""
        while True:
            request = read_request(recv)
            if request is None:
                return
            steps, close = self.plan(request)
            self.send_steps(conn.sendall, steps)
            if close:
                return


class Iq2PtyPeer(Iq2Model):
    """The master on a pseudo-terminal (RTS and DTR are not visible here)."""

    def __init__(self, serial="IQ2-SER-1"):
        super().__init__()
        self.serial = serial
        self.writeFault = False
        master, slave = os.openpty()
        tty.setraw(master)
        self.path = os.ttyname(slave)
        self._slave = slave
        self._fd = master
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True, name="iq2-pty-peer")
        self._thread.start()

    def _recv(self, n):
        while not self._stop:
            if not select.select([self._fd], [], [], 0.05)[0]:
                continue
            try:
                return os.read(self._fd, n)
            except OSError:
                time.sleep(0.005)
        return b""

    def _serve(self):
        while not self._stop:
            request = read_request(self._recv)
            if request is None:
                return
            steps, _ = self.plan(request)
            for pause, data in steps:
                if pause:
                    time.sleep(pause)
                try:
                    write_all(self._fd, data)
                except OSError:
                    return

    def port_entry(self, vid=0x1FC9, pid=0x0100):
        return {"device": self.path, "name": os.path.basename(self.path), "description": "IQ2 USB",
                "vid": vid, "pid": pid, "serial_number": self.serial, "manufacturer": "IQ2",
                "product": "iqInterface"}

    def close(self):
        self._stop = True
        self._thread.join(2)
        for fd in (self._fd, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Iq2DiscoveryPeer(LoopbackPeer):
    """Answers the discovery request 00 01 00 F6 on (ip, 30718) with each of
    `replies` (payload bytes), from its own address."""

    def __init__(self, ip, replies=(), port=30718):
        super().__init__()
        self.replies = list(replies)
        self.requests = RequestLog()
        self._sock = udp_socket(ip, port, reuseaddr=True, reuseport=True)
        self.serve_datagrams(self._sock, self._serve, size=1024, name="iq2-discovery-peer")

    def _serve(self, request, sender):
        self.requests.append((request, sender))
        if request == b"\x00\x01\x00\xf6":
            for payload in self.replies:
                self._sock.sendto(payload, sender)


def discovery_reply(mac, size=30):
    """A reply datagram of `size` bytes carrying `mac` (6 bytes) at offset 24."""
    data = bytearray(b"\x55" * max(size, 0))
    data[24:30] = mac
    return bytes(data[:size])


if __name__ == "__main__":
    # A peer in its own process: `iq2.py tcp <ip>` or `iq2.py pty`; it prints
    # "ready" (TCP) or the pty's path, and serves until stdin closes.
    if sys.argv[1] == "tcp":
        served = Iq2TcpPeer(sys.argv[2])
        print("ready", flush=True)
    else:
        served = Iq2PtyPeer()
        print(served.path, flush=True)
    served.requests = RequestLog(keep=False)
    sys.stdin.read()
    served.close()
