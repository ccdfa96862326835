"""Shared pieces of the network transport tests: a logger that keeps every
level, a free port, and Python families that script the hooks a master
family supplies.  The tests' child processes import it too, so it imports
no pytest (the fixtures are in tests/net_fixtures.py)."""
import socket

import velkor.base._PortdevBase as B

D = B.IoddBaseDriver


def free_port(ip="127.0.0.1"):
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


class LevelLogger:
    """Keeps (level, text) for every line, at any level."""

    # The level the drivers read: that of a logger that writes every line,
    # the traces of warnings and errors included.
    _logLevel = 11

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level.startswith("__"):
            raise AttributeError(level)

        def write(fmt, *args):
            self.lines.append((level, fmt % args if args else fmt))
        return write

    def texts(self, level=None):
        return [t for lv, t in self.lines if level is None or lv == level]


class Frontend:
    def __init__(self):
        self._logger = LevelLogger()


class UdpFamily(B.UdpBaseDriver, D):
    """A datagram family: a reply b"M|mac|fw|vid|did|name|vendor|prod|code|serial"
    is a master; anything else is handed to `other` and not decoded."""

    NAME = "UDP-Fam"

    @staticmethod
    def driverName():
        return UdpFamily.NAME

    def __init__(self, udpPort, timeout=0.3, retries=3):
        D.__init__(self, None, None, 0)
        B.UdpBaseDriver.__init__(self, udpPort, timeout=timeout)
        self._discoverRetries = retries
        self.stopped = []
        self.seen = []
        self.ret = None  # replaces _processDiscoverRet's answer when set
        self.initUdp(0)

    def _processDiscoverRet(self, data, addr):
        self.seen.append((addr, data))
        if self.ret is not None:
            return self.ret(data, addr)
        return (data, True) if data.startswith(b"M|") else (None, False)

    def _processDiscoverData(self, data, addr, options=None):
        fields = data.decode().split("|")[1:]
        return [f if f != "-" else None for f in fields]

    def _checkAndStopStreaming(self, stat):
        self.stopped.append(stat)


class HttpFamily(B.HttpBaseDriver):
    """An HTTP family whose master information comes from `infos`:
    address -> dict or exception; other addresses raise ValueError."""

    NAME = "HTTP-Fam"

    @staticmethod
    def driverName():
        return HttpFamily.NAME

    def __init__(self, timeout=5.0, retries=3, infos=None):
        B.HttpBaseDriver.__init__(self, timeout=timeout)
        self._masterThreadLocks = {}
        self._lastEventCheckTime = {}
        self._discoverRetries = retries
        self.infos = dict(infos or {})
        self.asked = []
        self.initHttp()

    def getMasterInfo(self, address, stat=None, noLock=False):
        self.asked.append(address)
        info = self.infos.get(address, ValueError("no master"))
        if isinstance(info, BaseException):
            raise info
        return info


class Device:
    """The device-driver classes the statistics store is made over."""

    def __init__(self, base):
        self.base = base

    def getBaseDriverType(self):
        return self.base

    def driverName(self):
        return self.base.driverName()


def inet(addr, mask, brd=None):
    return (socket.AF_INET, addr, mask, brd)


class _Writes(dict):
    """A dictionary that keeps every write made to it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append((key, value))
        super().__setitem__(key, value)


def _counting_pool(pool_class):
    class Counting(pool_class):
        requests = 0

        def urlopen(self, *args, **kw):
            Counting.requests += 1
            return super().urlopen(*args, **kw)
    return Counting


# What an HTTP exchange reads of its base driver and of the front-end,
# replaced between two exchanges; the second exchange must follow it.
HTTP_REPLACED = ("front-end logger", "logger level", "_lastEventCheckTime", "_masterThreadLocks", "_hasConnErr",
                 "_http")


def replaced_between_exchanges(case, drv, address, exchange, frontend, read_output):
    """Runs `exchange()` (one exchange of `drv` with the master at
    `address`), replaces what `case` names, runs it again and checks that the
    second one used the replacement.  `read_output()` returns what was
    written to the standard output since it was last called."""
    import urllib3
    exchange()
    if case == "front-end logger":
        frontend._logger = LevelLogger()
        exchange()
        assert any(address in t for t in frontend._logger.texts("debugSendRecv"))
    elif case == "logger level":
        # The host's own logger: a trace is written while its level and the
        # debug unlock let it through, and not after the level is lowered.
        import velkor.base.Toolkin as T
        unlocked = T.Logger._dev
        T.Logger.enableDbg(b"Z-")
        try:
            frontend._logger = T.Logger(11)
            read_output()
            exchange()
            assert address in read_output()
            frontend._logger._logLevel = 3
            exchange()
            assert read_output() == ""
        finally:
            T.Logger._dev = unlocked
    elif case in ("_lastEventCheckTime", "_masterThreadLocks"):
        old = getattr(drv, case)[address]
        setattr(drv, case, {})
        exchange()
        assert address in getattr(drv, case) and getattr(drv, case)[address] is not old
    elif case == "_hasConnErr":
        drv._hasConnErr = _Writes({address: True})
        exchange()
        assert drv._hasConnErr.writes == [(address, False)]
        assert frontend._logger.texts("debug")[-1].endswith("%s: connection back again" % address)
    elif case == "_http":
        pool = _counting_pool(urllib3.PoolManager)()
        drv._http = pool
        try:
            exchange()
        finally:
            pool.clear()
        assert type(pool).requests == 1
