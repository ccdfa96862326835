"""A USB cable between a driver and a serial master peer.

The peers of tests/peers/ serve on a pseudo-terminal.  A `SerialRelay`
puts a second pseudo-terminal of its own in front of one and copies bytes
both ways, so that a test can do to the line what a plant does to a USB
cable:

- `cut()` pulls the cable: the relay's pseudo-terminal closes, its device
  node disappears, and the driver's open line reads end of file and fails
  its writes with EIO, as a USB serial adapter that is unplugged;
- `plug()` plugs it back, under the same name (the stable link `path`) or
  under another one (`plug(newName=True)`: the old link is gone, `path`
  names the new one);
- `toDriver` (a callable taking and giving bytes) damages, drops or adds
  bytes on their way from the master to the driver; `delay` holds each
  piece that long; `split` hands them over one byte at a time.

The driver opens `path`, a symbolic link that the relay points at its
current pseudo-terminal; `port_entry()` lists it for the serial port
enumeration as the peer's own entry would.
"""
import os
import select
import threading
import time
import tty


class SerialRelay:
    def __init__(self, peer, folder):
        self.peer = peer
        self.folder = os.fspath(folder)
        self.toDriver = None         # callable(bytes) -> bytes, master to driver
        self.delay = 0.0             # seconds each piece is held, master to driver
        self.split = False           # master to driver one byte at a time
        self.fromDriver = []         # every piece the driver wrote, in order
        self._names = 0
        self._lock = threading.Lock()
        self._line = None            # the relay's pseudo-terminal (its master side)
        self.path = None
        self._peerFd = os.open(peer.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self._peerFd)
        self._stop = False
        self.plug()
        self._thread = threading.Thread(target=self._copy, daemon=True, name="serial-relay")
        self._thread.start()

    # -- the cable
    def plug(self, newName=False):
        """Makes the device node (again): a new pseudo-terminal behind the
        link `path`; with `newName` behind a link of another name."""
        with self._lock:
            if self._line is not None:
                return
            line, slave = os.openpty()
            tty.setraw(slave)
            target = os.ttyname(slave)
            os.close(slave)           # the driver opens it by name
            if self.path is None or newName:
                if self.path is not None and os.path.lexists(self.path):
                    os.unlink(self.path)
                self._names += 1
                self.path = os.path.join(self.folder, "ttyUSB-relay%d" % self._names)
            if os.path.lexists(self.path):
                os.unlink(self.path)
            os.symlink(target, self.path)
            self._line = line

    def cut(self):
        """Pulls the cable: the device node is gone, the driver's line reads
        end of file and its writes fail with EIO."""
        with self._lock:
            line, self._line = self._line, None
            if line is None:
                return
            os.close(line)
            if os.path.lexists(self.path):
                os.unlink(self.path)

    @property
    def plugged(self):
        return self._line is not None

    def port_entry(self, **kw):
        entry = self.peer.port_entry(**kw)
        entry.update(device=self.path, name=os.path.basename(self.path))
        return entry

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.cut()
        try:
            os.close(self._peerFd)
        except OSError:
            pass

    # -- copying
    def _copy(self):
        while not self._stop:
            line = self._line
            fds = [self._peerFd] + ([line] if line is not None else [])
            try:
                ready = select.select(fds, [], [], 0.02)[0]
            except (OSError, ValueError):
                continue               # the line was cut meanwhile
            if self._peerFd in ready:
                data = self._read(self._peerFd)
                if data:
                    self._to_driver(data)
            if line is not None and line in ready:
                data = self._read(line)
                if data:
                    self.fromDriver.append(data)
                    self._write(self._peerFd, data)

    @staticmethod
    def _read(fd):
        try:
            return os.read(fd, 4096)
        except (BlockingIOError, OSError):
            return b""

    def _to_driver(self, data):
        if self.toDriver is not None:
            data = self.toDriver(data)
        if self.delay:
            time.sleep(self.delay)
        with self._lock:
            line = self._line
            if line is None or not data:
                return                 # no cable: the master's bytes go nowhere
            pieces = [data[i:i + 1] for i in range(len(data))] if self.split else [data]
            for piece in pieces:
                self._write(line, piece)

    @staticmethod
    def _write(fd, data):
        while data:
            try:
                n = os.write(fd, data)
            except BlockingIOError:
                select.select([], [fd], [], 0.05)
                continue
            except OSError:
                return
            data = data[n:]
