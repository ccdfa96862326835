"""Run as a script in a child under the locale its environment names (after
locale.setlocale(LC_ALL, ""), as a program of a plant would): makes the
calls whose texts and errors the locale must not change and prints, as
JSON, one row a call: its result, or its error's class and errno (also of
the error it wraps) and whether its text holds the C library's message as
the host decodes it (os.strerror, in the locale's encoding)."""
import ctypes
import errno
import json
import locale
import os
import random
import tempfile

locale.setlocale(locale.LC_ALL, "")

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
from net_support import Frontend, inet  # noqa: E402
from peers.iq2 import Iq2PtyPeer, Iq2TcpPeer  # noqa: E402
from waiters import ended_by_close  # noqa: E402

D = B.IoddBaseDriver
# The IQ2 TCP port is fixed: a loopback net of this child's own.
NET = "127.%d.%d." % (random.SystemRandom().randrange(1, 255), random.SystemRandom().randrange(256))
TURCK = "127.0.0.190"
PAGE = [0, 0x17, 0x45, 0, 0x11, 0x83, 0x02, 0x01, 0x2A, 0, 0, 7, 0, 0, 0, 0]
UNRESOLVED = "no-such-host.invalid"
LOOK_UP = object()


def gai_text(code):
    """gai_strerror(code), decoded as the host decodes the C library's texts."""
    libc = ctypes.CDLL(None)
    libc.gai_strerror.restype = ctypes.c_char_p
    return libc.gai_strerror(code).decode(locale.getencoding(), "surrogateescape")


def summary(e, expected):
    """Class and errno of the error and of the one it wraps; whether its text
    holds the C library's message of `expected`: an errno, or LOOK_UP (the
    look-up error's own code)."""
    inner = e.__cause__ or e.__context__
    code = getattr(e, "errno", None)
    text = (gai_text(code) if isinstance(code, int) else None) if expected is LOOK_UP else os.strerror(expected)
    return [type(e).__name__, getattr(e, "errno", None), type(inner).__name__ if inner else None,
            getattr(inner, "errno", None), text is not None and text in str(e)]


def outcome(call, expected=None):
    try:
        result = call()
    except Exception as e:  # noqa: BLE001  (the row)
        return summary(e, expected) if expected is not None else [type(e).__name__, str(e)]
    if isinstance(result, BaseException):  # a call cut by close gives its error
        return summary(result, expected)
    return ["=", repr(result)]


def turck_connect():
    base = P.TurckIpBaseDriver()
    try:
        return base.getMaster(TURCK, {"Turck-IP": {"eventCheckPeriod": 0}}, connect=True)
    finally:
        base.close()


def iq2_connect(address):
    base = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": NET + "9", "netmask": "/32"}]})
    try:
        return base.getMaster(address, {"IQ2-IP": {"tcpTimeout": 0.5, "eventCheckPeriod": 0}}, connect=True)
    finally:
        base.close()


def usb_open():
    path = os.path.join(tempfile.gettempdir(), "no-such-line-%d" % os.getpid())
    B._setSerialPorts([{"device": path, "name": "line", "description": "IQ2", "vid": 0x1FC9, "pid": 1,
                        "serial_number": "S", "manufacturer": "m", "product": "p"}])
    base = P.Iq2UsbSerialBaseDriver()
    try:
        return base.getMaster(path, {"timeout": 0.2, "eventCheckPeriod": 0}, connect=True)
    finally:
        base.close()
        B._setSerialPorts(None)


def tcp_read_cut():
    """A receive of a master's socket, cut by its close from another thread."""
    peer = Iq2TcpPeer(NET + "61")
    base = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": NET + "9", "netmask": "/32"}]})
    try:
        m = base.getMaster(peer.address, {"IQ2-IP": {"tcpTimeout": 0.5, "eventCheckPeriod": 0}}, connect=True)
        sock = m.sock
        sock.settimeout(None)
        cut = ended_by_close(lambda: sock.recv(16), sock.close)
        m.disconnect()
        return cut
    finally:
        base.close()
        peer.close()


def serial_read_cut():
    """A read of a USB master's line, cut by its close from another thread."""
    peer = Iq2PtyPeer()
    B._setSerialPorts(lambda: [peer.port_entry()])
    base = P.Iq2UsbSerialBaseDriver()
    try:
        m = base.getMaster(peer.path, {"timeout": 0.2, "eventCheckPeriod": 0}, connect=True)
        line = m.handle
        line.timeout = None
        cut = ended_by_close(lambda: line.read(16), line.close)
        m.disconnect()
        return cut
    finally:
        base.close()
        B._setSerialPorts(None)
        peer.close()


def lock_log_line():
    """The time field of a lock-debug log line (the log is a text file)."""
    D.dbgLocks = True
    try:
        with D.getThreadingLock():
            pass
    finally:
        D.dbgLocks = False
        B.DbgThreadingLock.close()
    with open("lock_dbg_1.txt", encoding="locale") as f:
        return len(f.readline().split()[1])


def main():
    T.CommonDriverManager.iodd = Frontend()
    B._setHostInterfaces([inet(TURCK, "255.255.255.255", TURCK)])
    os.chdir(tempfile.mkdtemp())
    missing = os.path.join(os.getcwd(), "missing")
    rows = {
        "cycle time 0x17": outcome(lambda: P.Portdev.parseCycleTimeMs(0x17)),
        "cycle time 0x45": outcome(lambda: P.Portdev.parseCycleTimeMs(0x45)),
        "cycle time 0xBF": outcome(lambda: P.Portdev.parseCycleTime(0xBF)),
        "page 1": outcome(lambda: P.Portdev.parseDirectParameterPage(PAGE)),
        "REST base driver": outcome(lambda: P.RestIpBaseDriver(None, None).close()),
        "lock-debug log": outcome(lock_log_line),
        "filesha256 of a missing file": outcome(lambda: T.filesha256(missing), errno.ENOENT),
        "filesha256 of a folder": outcome(lambda: T.filesha256(os.getcwd()), errno.EISDIR),
        "Turck connect refused": outcome(turck_connect, errno.ECONNREFUSED),
        "IQ2 connect refused": outcome(lambda: iq2_connect(NET + "63"), errno.ECONNREFUSED),
        "callback address not found": outcome(lambda: B.TcpListenerBaseDriver._initCallbackIp(UNRESOLVED),
                                              LOOK_UP),
        "USB line not opened": outcome(usb_open, errno.ENOENT),
        "TCP read cut by close": outcome(tcp_read_cut, errno.EBADF),
        "serial read cut by close": outcome(serial_read_cut, errno.EBADF),
    }
    print(json.dumps({"locale": locale.setlocale(locale.LC_ALL), "ENOENT": os.strerror(errno.ENOENT),
                      "rows": rows}, ensure_ascii=True))


if __name__ == "__main__":
    main()
