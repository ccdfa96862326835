"""A simulated Aerwin master on 127.0.0.x:5010, written from the protocol's
frame tables: discovery, master information (commands 32 to 36), the direct
parameter page (command 1, whole or byte-wise), ISDU read and write
(command 4) with error codes, process data out and the valid flag (6, 8), and
the hardware stream (request 30 02, process-data frames on a raster).

Misbehaviour on request, for the next requests in order (``peer.plan``):
"drop", ("delay", s) (the serving thread waits), ("late", s) (the reply
sent s later while the next requests are answered), "dup" (the reply sent
twice), ("echo", s) (sent again s later), ("copies", [s, ...]) (sent again
after each of these delays), ("held", n) (sent n times more, ahead of the
reply to the next request of the same command: copies a round trip late),
("cut", n), "wrongcmd", "wrongindex",
("before", frame) (sent ahead of the reply, e.g. an event or process data),
("stray", (host, port), frame) (sent from another socket first), "short" (an
empty datagram, a 2-byte and a 1-byte event frame and the reply cut by its
last byte, sent ahead of the reply; for a stream request ahead of the frames).
``peer.lose``, a function, drops each request it says (counted in
``peer.lost``).  ``peer.push(frame)`` sends an unasked frame at once."""
import struct
import time

from peers.scaffold import CopyTimes, LoopbackPeer, RequestLog, udp_socket

PORT = 5010
DISCOVERY = bytes(0xFF - i for i in range(20))


def reply(cmd, data=b"", err=0, index=0, sub=0):
    return bytes([cmd, (8 + len(data)) & 0xFF, err]) + struct.pack("<HB", index, sub) + bytes([0, len(data)]) + data


def pd_frame(data):
    return bytes([3, 0, 0, 0, len(data)]) + data


def event_short(code):
    return bytes([5, 0, 0, 0, 1, code])


def event_full(instance, etype, mode, code, master=0):
    return bytes([7, 0, 0, 0, 6, instance, etype, mode]) + struct.pack("<H", code) + bytes([master])


def bind(host, port=PORT):
    return udp_socket(host, port, reuseaddr=True, reuseport=True)


def _raw(text):
    """A text field as the master sends it: str in UTF-8, bytes as they are."""
    return text if isinstance(text, bytes) else text.encode()


class AerwinUdpMaster(LoopbackPeer):
    def __init__(self, host="127.0.0.71", serial=b"\x01\xab", product="AW-Master", vendor="aer-win",
                 stack="2.1", firmware="1.0.7", page=None, wholePage=True, isdu=None, answerDiscovery=True):
        super().__init__()
        self.host = host
        self.serial, self.product, self.vendor, self.stack, self.firmware = serial, product, vendor, stack, firmware
        # direct parameter page 1 by address: MasterCycleTime (1) and MinCycleTime (2) 0x0A (1.0 ms),
        # VendorID (7-8) 0x0123, DeviceID (9-11) 0x045678
        self.page = page if page is not None else bytes([0, 0x0A, 0x0A, 0x11, 0x11, 0x01, 0x01, 0x01, 0x23, 0x04,
                                                         0x56, 0x78, 0, 0, 0, 0])
        self.wholePage = wholePage
        self.duplicates = 0                # duplicate replies sent so far ("dup")
        self.delayed = 0                   # replies sent so far after a ("delay", s)
        self.isdu = dict(isdu or {})       # (index, sub) -> bytes, or an int: ISDU error code
        self.answerDiscovery = answerDiscovery
        self.pdReply = b""                 # reply data of commands 6 and 8
        self.pdIn = b"\x10\x20"
        self.raster = 0.25                 # stream frame period
        self.streamFor = 1.2               # seconds of frames one stream request asks for
        self.plan = []
        self.lose = None                   # a function: True drops this request (a lossy link)
        self.lost = 0
        self.refuse = set()                # commands answered with an error
        self.copiesSent = []               # how late each "copies" copy went out after its reply (seconds)
        self.copyTimes = []                # each "copies" copy as it went out (a CopyTimes)
        self.answerTimes = []              # (before it went, when its request came) of each reply but settles
        self.askTimes = []                 # (when it came, a settle, the same as the one before) of each request
        self.askedAgain = set()            # the numbers of the replies of a request that came twice in a row
        self._answered = 0                 # replies sent so far
        self._lastAsked = None             # (the latest request, the numbers of its replies, whether it came again)
        self._asked = 0.0                  # when the request served now came
        self.held = {}                     # command -> copies of its latest reply held back ("held")
        self.heldGaps = []                 # seconds from the held copies' release to the reply behind them
        self.requests = RequestLog()       # (bytes, (host, port))
        self.silent = False
        self.client = None
        self._streamUntil = 0.0
        self._streamCount = 0
        self.sock = bind(host)
        self.serve_datagrams(self.sock, self._serve)
        self.spawn(self._stream)

    # ---- wire

    def send(self, frame, to=None):
        self.sock.sendto(frame, to or self.client)

    def push(self, frame):
        self.send(frame)

    def _serve(self, data, addr):
        self._asked = self.arrived()
        self.client = addr
        self.requests.append((data, addr))
        if self.silent:
            return
        try:
            self._answer(data, addr)
        except OSError:
            pass

    def _answer(self, data, addr):
        if data == DISCOVERY:
            if self.answerDiscovery:
                self.sock.sendto(b"0", addr)
            return
        actions = self.plan.pop(0) if self.plan else []
        again = self._lastAsked is not None and self._lastAsked[0] == data
        if again:
            self.askedAgain.update(self._lastAsked[1])
        self._lastAsked = (data, [], again)
        self.askTimes.append((self._asked, data[:1] == b"\x20", again))
        if self.lose and self.lose():
            self.lost += 1
            return
        if isinstance(actions, (str, tuple)):
            actions = [actions]
        cmd = data[0]
        out = self._reply(data, actions)
        if "short" in actions:
            whole = out if out is not None else reply(cmd, b"\x01")
            for frame in (b"", event_full(1, 1, 1, 5)[:2], event_short(5)[:1], whole[:-1]):
                self.sock.sendto(frame, addr)
        if out is None:
            return
        for a in actions:
            if a == "drop":
                return
            if isinstance(a, tuple) and a[0] == "delay":
                time.sleep(a[1])
            if isinstance(a, tuple) and a[0] == "before":
                self.sock.sendto(a[1], addr)
            if isinstance(a, tuple) and a[0] == "stray":
                s = bind(*a[1])
                s.sendto(a[2], addr)
                s.close()
            if isinstance(a, tuple) and a[0] == "cut":
                out = out[:a[1]]
        if "wrongcmd" in actions:
            out = bytes([cmd + 1]) + out[1:]
        later = {a[0]: a[1] for a in actions if isinstance(a, tuple) and a[0] in ("late", "echo")}
        held = [a[1] for a in actions if isinstance(a, tuple) and a[0] == "held"]
        released = self.held.pop(cmd, [])
        if held:
            self.held[cmd] = [out] * held[0]
        self._answered += 1
        n = self._answered
        sentAt = time.monotonic()   # before the reply goes: a copy's lateness is never understated
        releasedAt = time.monotonic()  # before the first held copy: a pause between two parts it from the reply
        for copy in released:
            self.sock.sendto(copy, addr)
        if "late" in later:
            self.send_later(lambda d: self.sock.sendto(d, addr), out, later["late"])
        else:
            self.sock.sendto(out, addr)
        answered = time.monotonic()
        if released:
            self.heldGaps.append(answered - releasedAt)
        self._lastAsked[1].append(n)
        if again:
            self.askedAgain.add(n)
        if cmd != 32:
            self.answerTimes.append((sentAt, self._asked))
        if any(isinstance(a, tuple) and a[0] == "delay" for a in actions):
            self.delayed += 1
        if "dup" in actions:
            self.sock.sendto(out, addr)
            self.duplicates += 1
        if "echo" in later:
            self.send_later(lambda d: self.sock.sendto(d, addr), out, later["echo"])
        for a in actions:
            if isinstance(a, tuple) and a[0] == "copies":
                for after in a[1]:
                    def copy(d):
                        sending = time.monotonic()
                        self.sock.sendto(d, addr)
                        sent = time.monotonic()
                        self.copiesSent.append(sent - sentAt)
                        self.copyTimes.append(CopyTimes(n, sentAt, answered, sending, sent))
                    self.send_later(copy, out, after)

    def _reply(self, data, actions):
        cmd = data[0]
        if cmd == 1:
            at = data[2] % 16   # the connect counter runs to 16: addresses past the page wrap
            return reply(1, self.page[at:] if self.wholePage else self.page[at:at + 1])
        if cmd == 4:
            index, sub, direction = struct.unpack_from("<HBB", data, 2)
            if "wrongindex" in actions:
                index += 1
            value = self.isdu.get((index, sub))
            if direction == 0:
                n = data[7]
                if isinstance(value, int):
                    return reply(4, struct.pack(">H", value), err=1, index=index, sub=sub)
                self.isdu[(index, sub)] = data[8:8 + n]
                return reply(4, b"", index=index, sub=sub)
            if value is None:
                return reply(4, struct.pack(">H", 0x8011), err=1, index=index, sub=sub)
            if isinstance(value, int):
                return reply(4, struct.pack(">H", value), err=1, index=index, sub=sub)
            return reply(4, value, index=index, sub=sub)
        if cmd in (6, 8):
            return reply(cmd, self.pdReply)
        texts = {32: self.serial, 33: _raw(self.product), 34: _raw(self.vendor), 35: _raw(self.stack),
                 36: _raw(self.firmware)}
        if cmd in self.refuse:
            return reply(cmd, b"", err=0x7F)
        if cmd in texts:
            return reply(cmd, texts[cmd])
        if cmd == 48:
            self._streamUntil = time.monotonic() + self.streamFor
            return None
        return reply(cmd, b"", err=0x7F)

    def _stream(self):
        while not self._stop.is_set():
            time.sleep(self.raster)
            if time.monotonic() < self._streamUntil and self.client:
                self._streamCount += 1
                try:
                    self.sock.sendto(pd_frame(bytes([self._streamCount & 0xFF]) + self.pdIn), self.client)
                except OSError:
                    pass

    def sent(self, cmd=None):
        return [d for d, _ in self.requests if cmd is None or (d and d[0] == cmd)]
