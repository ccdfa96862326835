"""A simulated TMG-protocol master on the network: UDP port 1999 of a
loopback address, answering each request to the address and port it came
from.  Written from the wire description only:

    telegram = length (2 bytes, little-endian, whole telegram) | 0x02 |
               code | port | payload          (one telegram per datagram)

It serves the telegrams of the serial peer (peers.tmg: ISDU, process data,
port state and configuration, data storage, master information) and those
of the network masters: 0x96 discovery, 0x98 blink, 0x99 connect, 0x9A
disconnect, 0x9D factory default, 0xB5 and 0xB6 clock, 0x1E stream start
(9 bytes, sample time in 10 ms) and stop (5 bytes), every data-storage
download chunk answered.  Stream frames carry the port's input record
(process data and status byte) as their whole payload.

Misbehaviour on request: drop the next requests (or each as a function
says), delay answers (all of
them, or the next ones each by its own time while later requests are
answered), answer twice (at once or again later, or as often and as late as a
function says), truncate an answer, send
strays (from this or another loopback address) before the next answer,
events or frames at any time, refuse the connection, go silent.
"""
import socket
import struct
import threading
import time

from peers.scaffold import CopyTimes, LoopbackPeer, RequestLog, udp_socket
from peers.tmg import TmgPeer, tg, event  # noqa: F401  (re-exported)

TOOL = b"RU-Zave-Rizave-Rovi"
DRIVER_PORT = 2000


def discovery_answer(mac, name, firmware=b"140", vid=888, did=18):
    """The 0x96 answer: MAC at byte 6, station name from byte 21 up to its
    00 byte, and in the last 15 bytes firmware, vendor ID and device ID."""
    body = b"\x00" + bytes(mac) + bytes(9) + name + b"\x00" + \
        firmware + b"\x00\x00\x00" + struct.pack(">H", vid) + did.to_bytes(3, "big") + bytes(4)
    return tg(0x96, 0, body)


def send_from(address, data, to=("127.0.0.1", DRIVER_PORT)):
    """One datagram from a loopback address (any free port)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        s.sendto(data, to)


class TmgUdpPeer(TmgPeer, LoopbackPeer):
    def __init__(self, address="127.0.0.2", vid=0x2843, did=0x000107, name=b"TMG-1",
                 mac=b"\x02\x11\x22\x33\x44\x55", port=1999, **kwargs):
        LoopbackPeer.__init__(self)
        self.address, self.udpPort = address, port
        self.vid, self.did, self.name, self.mac = vid, did, name, mac
        self.drop = 0                # requests left unanswered (counted down)
        self.lose = None             # a function: True drops this request (a lossy link)
        self.lost = 0                # requests it dropped
        self.duplicate = False       # every answer sent twice
        self.late = []               # the next answers sent this many seconds later (0: at once), in order
        self.echoAfter = None        # every answer sent again this many seconds later
        self.copies = None           # a function giving each answer's further copies, their delays in seconds
        self.copiesSent = []         # how late each of those copies went out after its answer (seconds)
        self.copyTimes = []          # each of those copies as it went out (a CopyTimes)
        self.answerTimes = []        # (before it went, when its request came) of each answer but settles
        self.askTimes = []           # (when it came, a settle, the same as the one before) of each request
        self.askedAgain = set()      # the numbers of the answers of a request that came twice in a row
        self._answered = 0           # answers sent so far
        self._lastAsked = None       # (the latest request, the numbers of its answers, whether it came again)
        self.held = 0                # every answer sent this many times more, ahead of the answer to the
        self._held = {}              # next request of its code (held back until then): code -> copies
        self.heldGaps = []           # seconds from the held copies' release to the answer behind them
        self.duplicates = 0          # duplicate answers sent so far
        self.truncate = None         # the next answer cut to this many bytes
        self.strays = []             # (bytes, from address or None) sent before the next answer
        self.connectStatus = 0       # first payload byte of the 0x99 answer (None: no payload)
        self.clock = 0x65000000      # seconds of the 0xB6 answer
        self.client = None           # where the last request came from
        self.log = []                # (time, request)
        super().__init__(**kwargs)

    # -- the socket and its serving thread
    def _open(self):
        self.sock = udp_socket(self.address, self.udpPort)
        self.serve_datagrams(self.sock, self.handle, name="tmg-udp-peer")

    def close(self):
        self._stop.set()
        self.stopStream()
        LoopbackPeer.close(self)

    def write(self, data, to=None):
        """One datagram to the driver (unasked)."""
        with self._wlock:
            self.sock.sendto(data, to or self.client or ("127.0.0.1", DRIVER_PORT))

    def handle(self, t, src):
        """Serves one request as if it came from `src`."""
        self.client = src
        self.requests.append(t)
        asked = self.arrived()
        self.log.append((asked, t))
        again = self._lastAsked is not None and self._lastAsked[0] == t
        if again:
            self.askedAgain.update(self._lastAsked[1])
        self._lastAsked = (t, [], again)
        self.askTimes.append((asked, t[3:4] == b"\x67", again))
        if self.silent:
            return
        if self.drop:
            self.drop -= 1
            return
        if self.lose and self.lose():
            self.lost += 1
            return
        code = t[3] if len(t) > 3 else None
        # The copies held back go right ahead of the first answer, as a link
        # releases them: nothing of the answer's making between them, which on
        # a loaded machine could part them further than the link ever would.
        released = self._held.pop(code, [])
        for answer in self._answers(t):
            if self.delay:
                # Not time.sleep: tests replace it to remove the driver's pauses.
                threading.Event().wait(self.delay)
            for data, origin in self.strays:
                if origin:
                    send_from(origin, data, src)
                else:
                    self.write(data, src)
            self.strays = []
            if self.replace is not None:
                r, self.replace = self.replace, None
                answer = r(answer) if callable(r) else r
            if self.truncate is not None:
                answer, self.truncate = answer[:self.truncate], None
            late = self.late.pop(0) if self.late else 0
            self._answered += 1
            n = self._answered
            sentAt = time.monotonic()   # before the answer goes: a copy's lateness is never understated
            # from before the first held copy goes: a pause between two of
            # them parts the first from the answer as well
            releasedAt = time.monotonic() if released else None
            for copy in released:
                self.write(copy, src)
            released = []
            if late:
                # later, from another thread: the next requests are answered meanwhile
                self.send_later(lambda d, src=src: self.write(d, src), answer, late)
            else:
                self.write(answer, src)
            answered = time.monotonic()
            if releasedAt is not None:
                self.heldGaps.append(answered - releasedAt)
            self._lastAsked[1].append(n)
            if again:
                self.askedAgain.add(n)
            if code != 0x67:
                self.answerTimes.append((sentAt, asked))
            if self.echoAfter is not None:
                self.send_later(lambda d, src=src: self.write(d, src), answer, self.echoAfter)
            for after in (self.copies() if self.copies else ()):
                def copy(d, src=src, sentAt=sentAt, answered=answered, n=n):
                    sending = time.monotonic()
                    self.write(d, src)
                    sent = time.monotonic()
                    self.copiesSent.append(sent - sentAt)
                    self.copyTimes.append(CopyTimes(n, sentAt, answered, sending, sent))
                self.send_later(copy, answer, after)
            if self.duplicate:
                self.write(answer, src)
                self.duplicates += 1
            if self.held:
                self._held.setdefault(code, []).extend([answer] * self.held)
        for copy in released:   # no answer went: the link releases them all the same
            self.write(copy, src)

    # -- telegrams of the network masters
    def _c67(self, port, payload):
        data = self.firmware + b"\x00\x00\x00" + struct.pack(">H", self.vid) + self.did.to_bytes(3, "big") + \
            self.stack + b"\x00"
        return [tg(0x67, 0, data)]

    def _c96(self, port, payload):
        return [discovery_answer(self.mac, self.name, self.firmware, self.vid, self.did)]

    def _c98(self, port, payload):
        return [tg(0x98, 0)]

    def _c99(self, port, payload):
        return [tg(0x99, 0, b"" if self.connectStatus is None else bytes([self.connectStatus]))]

    def _c9a(self, port, payload):
        return [tg(0x9A, 0, b"\x00")]

    def _c9d(self, port, payload):
        return [tg(0x9D, 0, b"\x00")]

    def _cb5(self, port, payload):
        return [tg(0xB5, 0, b"\x00")]

    def _cb6(self, port, payload):
        return [tg(0xB6, 0, struct.pack(">I", self.clock))]

    def _c17(self, port, payload):
        answers = super()._c17(port, payload)
        return answers or [tg(0x17, port, b"\x00")]

    def _c1e(self, port, payload):
        if not payload:                      # stop
            self.stopStream()
            return [tg(0x1E, port, b"\x00")]
        if self.streamStatus:
            return [tg(0x1E, port, bytes([self.streamStatus]))]
        dt = payload[0]
        self.stopStream()
        self._stream = threading.Event()
        threading.Thread(target=self._streaming, args=(port, dt / 100.0, self._stream, self.client), daemon=True,
                         name="tmg-udp-peer-stream").start()
        return [tg(0x1E, port, bytes([0, dt]))]

    def _streaming(self, port, period, stop, to):
        n = 0
        while not stop.wait(period):
            n += 1
            data = bytes([n & 0xFF, 0x20 + port])
            with self._streamLock:  # no frame is written once the stream is stopped
                if stop.is_set():
                    return
                try:
                    self.write(tg(0x20, port, data + b"\x08"), to)
                except OSError:
                    return
                self.streamSent.append(data)


class Relay(LoopbackPeer):
    """The broadcast address of a test interface (127.0.0.9/32): hands each
    request to the peers as if it came to them, so they answer the driver."""

    def __init__(self, peers, address="127.0.0.9", port=1999):
        super().__init__()
        self.peers = list(peers)
        self.sock = udp_socket(address, port)
        self.requests = RequestLog()
        self.serve_datagrams(self.sock, self._serve, name="tmg-udp-relay")

    def _serve(self, data, src):
        self.requests.append(data)
        for p in self.peers:
            p.handle(data, src)
