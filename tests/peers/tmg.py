"""A simulated 4-port TMG-protocol master on a pseudo-terminal.

Written from the wire description of the TMG telegram protocol only:

    telegram = length (2 bytes, little-endian, whole telegram) | 0x02 |
               code | port | payload

The serial line carries bare telegrams back to back.  Pin 2 of port p is
the pseudo-port p + 4; port 0xFF means all ports and pins at once.

Codes served: 0x01 port command, 0x02 ISDU read (answer 0x09), 0x03 ISDU
write (answer 0x08), 0x0A process-data read, 0x0B write, 0x0C write and
read, 0x0D read back, 0x0E port state, 0x0F set configuration, 0x10 get
configuration, 0x15 data-storage command, 0x16 data-storage upload (chunk
answers 0x16), 0x17 download chunk, 0x18 data-storage download, 0x1E stream
start, 0x1F stream stop, 0x67 master information.  Unasked telegrams: events
(0x04) and stream frames (0x20).

Misbehaviour on request (see the attributes in __init__): silence, delay,
byte-by-byte writes, telegrams sent before or together with an answer, an
answer replaced by arbitrary bytes, an answer sent twice, an answer sent
late while the next requests are served, master-error and IO-Link error answers,
stream refusal, data-storage chunks out of order, repeated or missing, and a
chunk size of 0.  RTS and DTR cannot be seen on a pty.
"""
import os
import select
import struct
import threading
import time
import tty

from peers.scaffold import write_all

NUM_PORTS = 4
ALL = 0xFF

# raw port modes of the configuration telegrams
INACTIVE, PREOPERATE, SIO, SIO_OUT, OPERATE = 0, 1, 3, 4, 12


def tg(code, port, payload=b""):
    """One telegram."""
    return struct.pack("<HBBB", 5 + len(payload), 2, code, port) + bytes(payload)


def event(port, code, master=False, mode=0xC0, kind=0x30):
    """An event telegram: instance, mode, type, -, source, code (LE)."""
    return tg(0x04, port, bytes([4, mode, kind, 0, 1 if master else 0]) + struct.pack("<H", code))


def page1(vid, did, pdIn=2, pdOut=1):
    """Direct parameter page 1 of a device."""
    return bytes([0, 0x0A, 0x0A, 0x01, 0x11, pdIn, pdOut]) + struct.pack(">H", vid) + did.to_bytes(3, "big") + \
        bytes([0, 0, 0, 0, 0])


class Port:
    def __init__(self, n):
        self.mode, self.detail, self.rev, self.ds, self.insp = INACTIVE, 0, 0x11, 0, 0
        self.vidCheck, self.didCheck, self.inBytes, self.outBytes = 0, 0, 32, 32
        self.pinMode, self.pinDetail = 0, 0
        self.deviceVid, self.deviceDid = 0x0310, 0x0700 + n
        self.params = {(0, 0): page1(self.deviceVid, self.deviceDid)}
        for i, name in enumerate(["Acme", "acme.example", "Sensor %d" % n, "S-%d" % n, "a sensor",
                                  "SN%04d" % n, "HW1", "FW2", "tag"]):
            self.params[(16 + i, 0)] = name.encode()
        self.pdIn, self.status, self.pdOut = bytes([0x10 + n, 0x20 + n]), 0x09, b""
        self.pinIn, self.pinStatus, self.pinOut = bytes([n % 2]), 0x01, b""
        self.dsImage = b""


class TmgPeer:
    def __init__(self, firmware=b"320", numPorts=NUM_PORTS, stack=b"110"):
        self.numPorts = numPorts
        self.firmware = firmware
        self.stack = stack           # stack version of the master information
        self.ports = [Port(n) for n in range(numPorts)]
        self.requests = []
        # misbehaviour knobs
        self.silent = False          # answer nothing
        self.delay = 0.0             # seconds before each answer
        self.byteByByte = False      # write answers one byte at a time
        self.before = []             # telegrams sent in the same write before the next answer
        self.replace = None          # bytes (or callable(answer)) that replace the next answer
        self.repeat = 0              # the next n answers are sent twice (in one write)
        self.late = None             # seconds: the next answer comes that much later, the next requests
        self.lateSent = threading.Event()  # are answered meanwhile; set once the late one is written;
        #                              or (event, seconds): that much after the event is set
        self.fixed = {}              # code -> bytes answered instead, every time
        self.streamStatus = 0        # status byte of the stream start answer
        self.streamData = 2          # process-data bytes of a stream frame (counter, 0x20 + port, filler)
        self.streamTail = b""        # bytes a stream frame carries after its record
        self.streamSent = []         # the process data of every stream frame written
        self.chunkSize = 8           # chunk size answered to 0x18
        self.chunkOrder = None       # upload: order of running chunk numbers (repeats, gaps allowed)
        self.failIolink = {}         # port -> number of state reads reporting a failed IO-Link start
        self.dsChunks = []           # download chunks received: (number, data, time)
        self.dsRefuseFinal = None    # master error code answered to the final download chunk
        self._stream = None
        self._afterAnswer = []       # started once the answer of the request is written (a stream's frames)
        self._streamLock = threading.Lock()  # no frame is written once the stream is stopped
        self._wlock = threading.Lock()
        self._open()

    # -- the pty and its serving thread
    def _open(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        tty.setraw(master)
        self.path = os.ttyname(slave)
        self._slave = slave
        self._fd = master
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True, name="tmg-peer")
        self._thread.start()

    def close(self):
        self._stop = True
        self.stopStream()
        self._thread.join(2)
        for f in (self._fd, self._slave):
            try:
                os.close(f)
            except OSError:
                pass

    def port_entry(self, pid=0x0207, serial="TMG-1"):
        return {"device": self.path, "name": os.path.basename(self.path), "description": "TMG USB master",
                "vid": 0x2843, "pid": pid, "serial_number": serial, "manufacturer": "TMG", "product": "IOL"}

    def write(self, data):
        """Raw bytes onto the line (unasked)."""
        with self._wlock:
            if self.byteByByte:
                for b in data:
                    os.write(self._fd, bytes([b]))
                    time.sleep(0.002)
            else:
                write_all(self._fd, data)

    def _serve(self):
        buf = b""
        while not self._stop:
            if not select.select([self._fd], [], [], 0.02)[0]:
                continue
            try:
                chunk = os.read(self._fd, 4096)
            except OSError:
                time.sleep(0.005)
                continue
            buf += chunk
            while len(buf) >= 2:
                n = struct.unpack_from("<H", buf)[0]
                if n < 5:
                    buf = b""
                    break
                if len(buf) < n:
                    break
                t, buf = buf[:n], buf[n:]
                self.requests.append(t)
                if self.silent:
                    continue
                answers = self._answers(t)
                starts, self._afterAnswer = self._afterAnswer, []
                for answer in answers:
                    if self.delay:
                        time.sleep(self.delay)
                    if self.replace is not None:
                        r, self.replace = self.replace, None
                        answer = r(answer) if callable(r) else r
                    before, self.before = self.before, []
                    data = b"".join(before) + answer
                    if self.late is not None:
                        delay, self.late = self.late, None
                        self.lateSent.clear()
                        threading.Thread(target=self._write_late, args=(data, delay, starts), daemon=True).start()
                        starts = []
                        continue
                    if self.repeat:
                        self.repeat -= 1
                        data += answer
                    self.write(data)
                for start in starts:
                    start()

    def _write_late(self, data, delay, starts=()):
        if isinstance(delay, tuple):
            after, delay = delay
            after.wait(10)
        time.sleep(delay)
        self.lateWrittenAt = time.monotonic()
        try:
            self.write(data)
        except OSError:
            return
        for start in starts:
            start()
        self.lateSent.set()

    def sent(self, code):
        return [r for r in self.requests if r[3] == code]

    # -- answers
    def _answers(self, t):
        code, port, payload = t[3], t[4], t[5:]
        if code in self.fixed:
            return [self.fixed[code]]
        handler = getattr(self, "_c%02x" % code, None)
        if handler is None:
            return [tg(code, port, b"\x01")]
        return handler(port, payload)

    def _c67(self, port, payload):
        data = self.firmware + b"\x00\x00\x00" + struct.pack(">H", 0x2843) + b"\x00\x01\x07" + self.stack + b"\x00"
        return [tg(0x67, 0, data)]

    def _c01(self, port, payload):
        return [tg(0x01, port, b"\x00")]

    def _param(self, port, key):
        return self.ports[port].params.get(key) if port < self.numPorts else None

    def _c02(self, port, payload):
        index, sub = struct.unpack_from("<HB", payload)
        value = self._param(port, (index, sub))
        if value is None:
            return [tg(0x02, port, b"\x80\x11")]       # IO-Link error: index not available
        return [tg(0x09, port, bytes([len(value)]) + value)]

    def _c03(self, port, payload):
        index, sub, n = struct.unpack_from("<HBB", payload)
        self.ports[port].params[(index, sub)] = bytes(payload[4:4 + n])
        return [tg(0x08, port)]

    def _record_in(self, q):
        if q < self.numPorts:
            p = self.ports[q]
            return p.pdIn + bytes([p.status])
        p = self.ports[q - self.numPorts]
        return p.pinIn + bytes([p.pinStatus])

    def _all_in(self):
        out = b""
        for q in range(2 * self.numPorts):
            r = self._record_in(q)
            out += bytes([len(r)]) + r
        return out

    def _c0a(self, port, payload):
        if port == ALL:
            return [tg(0x0A, ALL, self._all_in())]
        return [tg(0x0A, port, self._record_in(port))]

    def _store_out(self, q, value):
        if q < self.numPorts:
            self.ports[q].pdOut = bytes(value)
        else:
            self.ports[q - self.numPorts].pinOut = bytes(value)

    def _c0b(self, port, payload):
        if port == ALL:
            i = 0
            for q in range(2 * self.numPorts):
                n = payload[i]
                if n:
                    self._store_out(q, payload[i + 1:i + 1 + n])
                i += 1 + n
        else:
            self._store_out(port, payload)
        return [tg(0x0B, port)]

    def _c0c(self, port, payload):
        self._c0b(port, payload)
        return [tg(0x0C, port, self._all_in() if port == ALL else self._record_in(port))]

    def _c0d(self, port, payload):
        if port == ALL:
            out = b""
            for q in range(2 * self.numPorts):
                v = self.ports[q].pdOut if q < self.numPorts else self.ports[q - self.numPorts].pinOut
                out += bytes([len(v)]) + v
            return [tg(0x0D, ALL, out)]
        return [tg(0x0D, port, self.ports[port].pdOut)]

    def _c0e(self, port, payload):
        p = self.ports[port]
        mode = p.mode & 0x0F
        if mode in (OPERATE, PREOPERATE) and self.failIolink.get(port, 0) > 0:
            self.failIolink[port] -= 1
            mode = INACTIVE
        ids = struct.pack(">H", p.deviceVid) + p.deviceDid.to_bytes(3, "big")
        return [tg(0x0E, port, bytes([0, mode, 0x0A, 0, 0]) + ids)]

    def _c0f(self, port, payload):
        if port >= self.numPorts:
            p = self.ports[port - self.numPorts]
            p.pinDetail, p.pinMode = payload[0], payload[1]
            return [tg(0x0F, port)]
        p = self.ports[port]
        p.detail, p.mode, p.rev, p.ds = payload[0], payload[1], payload[2], payload[3]
        p.insp = payload[7]
        p.vidCheck = struct.unpack_from(">H", payload, 8)[0]
        p.didCheck = int.from_bytes(payload[10:13], "big")
        p.inBytes, p.outBytes = payload[29], payload[30]
        return [tg(0x0F, port)]

    def _c10(self, port, payload):
        if port >= self.numPorts:
            p = self.ports[port - self.numPorts]
            return [tg(0x10, port, bytes([0, p.pinDetail, p.pinMode]) + bytes(29))]
        p = self.ports[port]
        data = bytes([0, p.detail, p.mode, p.rev, p.ds, 0, 0, 0, p.insp]) + struct.pack(">H", p.vidCheck) + \
            p.didCheck.to_bytes(3, "big") + bytes(16) + bytes([p.inBytes, p.outBytes])
        return [tg(0x10, port, data)]

    def _c15(self, port, payload):
        return [tg(0x15, port, b"\x00")]

    def _c16(self, port, payload):
        image = self.ports[port].dsImage
        if not image:
            return [tg(0x16, port, b"\x80")]
        chunks = [image[i:i + self.chunkSize] for i in range(0, len(image), self.chunkSize)]
        last = len(chunks) - 1
        order = self.chunkOrder if self.chunkOrder is not None else range(len(chunks))
        out = []
        for i in order:
            number = i | (0x80 if i == last else 0)
            out.append(tg(0x16, port, bytes([number]) + struct.pack("<H", len(chunks[i])) + chunks[i]))
        return out

    def _c18(self, port, payload):
        self.dsChunks = []
        return [tg(0x18, port, b"\x00" + struct.pack("<H", self.chunkSize))]

    def _c17(self, port, payload):
        number, n = payload[0], struct.unpack_from("<H", payload, 1)[0]
        self.dsChunks.append((number, bytes(payload[3:3 + n]), time.monotonic()))
        if number & 0x80 and self.dsRefuseFinal is not None:
            return [tg(0x02, port, bytes([self.dsRefuseFinal]))]
        if number & 0x80:
            self.ports[port].dsImage = b"".join(c for _, c, _ in sorted(self.dsChunks, key=lambda c: c[0] & 0x7F))
            return [tg(0x17, port, b"\x00")]
        return []

    # -- hardware streaming
    def _c1e(self, port, payload):
        if self.streamStatus:
            return [tg(0x1E, port, bytes([self.streamStatus]))]
        dt = payload[0]
        self.stopStream()
        self._stream = threading.Event()
        # as a master does, the first frame follows the start's answer
        self._afterAnswer.append(threading.Thread(target=self._streaming, args=(port, dt / 1000.0, self._stream),
                                                  daemon=True, name="tmg-peer-stream").start)
        return [tg(0x1E, port, bytes([0, dt]))]

    def _streaming(self, port, period, stop):
        n = 0
        while not stop.wait(period):
            n += 1
            data = (bytes([n & 0xFF, 0x20 + port]) + bytes(range(0x40, 0x60)))[:self.streamData]
            rec = data + b"\x08"
            with self._streamLock:
                if stop.is_set():
                    return
                try:
                    self.write(tg(0x20, port, bytes([0, len(rec)]) + rec + self.streamTail))
                except OSError:
                    return
                self.streamSent.append(data)

    def stopStream(self):
        stream, self._stream = self._stream, None
        if stream is not None:
            stream.set()
            # a frame being written goes out before the stop is answered
            if self._streamLock.acquire(timeout=2):
                self._streamLock.release()

    def _c1f(self, port, payload):
        self.stopStream()
        return [tg(0x1F, port)]
