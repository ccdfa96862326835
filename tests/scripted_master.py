"""A scripted master family for the tests of the master driver interface.

`ScriptedMaster` derives from `PortmastDriver` the way a family driver does and
answers the family operations from a script (port modes, page data, master
information, wrong-device events) while recording every call in `calls`.  Its
`connect` and `disconnect` follow the contract the interface sets for the
families: open, read the information, register, record the connect time; and
check, shared steps, close, bookkeeping.
"""
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

D = B.IoddBaseDriver
PM = B.PortmastDriver
Mode = PM.Mode


class ScriptedBase(D):
    """Base driver of the scripted family."""

    @staticmethod
    def driverName():
        return "Scripted"

    def __init__(self, portNumbering=0):
        D.__init__(self, None, None, portNumbering)
        self._version, self._build, self._datum = "2.0", "5", "2024-02-02"
        self._active = True
        D.commonDrivers.addBaseDriver(self)


class ScriptedDevice:
    """The family's device-driver class, as the statistics store knows it."""

    @staticmethod
    def getBaseDriverType():
        return ScriptedBase

    @staticmethod
    def driverName():
        return "Scripted"


class ScriptedMaster(PM):
    MIN_PERIOD = 0.1
    DEFAULT_PERIOD = 0.5

    @classmethod
    def getMinEventCheckPeriod(cls):
        return cls.MIN_PERIOD

    @classmethod
    def getDefaultEventCheckPeriod(cls):
        return cls.DEFAULT_PERIOD

    @staticmethod
    def driverName():
        return "Scripted"

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def __init__(self, baseDrv, address, options=None, connect=False, numPorts=4):
        PM.__init__(self, baseDrv, address, options, connect)
        self.calls = []
        self.numPorts = numPorts
        self._portModes = [None] * numPorts
        self._dioModes = [None] * numPorts
        self._inspLevels = [None] * numPorts
        self.modes = [Mode.OPERATE] * numPorts
        self.pages = {}
        self.info = {"Vendor Name": "Acme", "Product Name": "Hub", "Product Code": "H-4"}
        self.wrongEvents = {}
        self.period = 0.5
        self.streamingPort = None
        if address:
            D.commonDrivers.addMasterDriver(address, self)

    # -- the family's connection
    def connect(self, options=None, check=False, activatePorts=True):
        if self._connected:
            raise T.DriverException("already connected")
        start = time.time()
        self.calls.append(("open",))
        self.getMasterInfo()
        D.commonDrivers.addActiveMasterDriver(self.address, self)
        self._connected = True
        self._connectStat(time.time() - start)

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        if not self._connected:
            raise T.DriverException("not connected")
        self._disconnectMaster(options, force, removeDriverOrigin, True)
        self._disconnectDefault(None, options, check)
        self.calls.append(("close",))
        self._disconnectMaster(options, force, removeDriverOrigin)

    def getMasterInfo(self):
        self.calls.append(("getMasterInfo",))
        if isinstance(self.info, BaseException):
            raise self.info
        self._masterInfo = self.info
        return self.info

    # -- ports
    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port))
        return self.modes[port]

    def getPortConfig(self, port):
        self.calls.append(("getPortConfig", port))
        return {}

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=PM.DataStorageCfg.DISABLED, iolVer=PM.IolVersion.IOL_11,
                      inspLevel=PM.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        self.calls.append(("setPortConfig", port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer,
                           inspLevel, vid, did, lastPort, noLock, check))
        if pinCQ is not None:
            self._portModes[port] = pinCQ

    def _getWrongDeviceInfo(self, port):
        return self.wrongEvents.get(port)

    # -- parameters
    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index, subIdx, stat, iodd, noLock))
        page = self.pages.get(port)
        if isinstance(page, BaseException):
            raise page
        return page

    # -- the event and streaming state that the lifecycle reaches
    def _stopEventTimer(self, disconnect=False):
        self.calls.append(("stopEventTimer", disconnect, self._threadLock.locked()))
        if self._eventTimer is not None:
            self._eventTimer.cancel()
            self._eventTimer = None

    @property
    def eventCheckPeriod(self):
        return self.period

    @eventCheckPeriod.setter
    def eventCheckPeriod(self, value):
        self.calls.append(("eventCheckPeriod", value))
        self.period = value

    def isStreamingActive(self, port=None):
        if self.streamingPort is None:
            return None
        return port is None or port == self.streamingPort

    def streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0):
        self.calls.append(("streamProcessDataStop", port))
        self.streamingPort = None


class ScriptedPort:
    """A device driver registered on a port of a scripted master."""

    def __init__(self, master, port, frontend=None):
        self.master, self.port = master, port
        self._connectediodd = frontend
        self._connected = True
        D.commonDrivers.addPort(master.address, port, self)

    def connected(self):
        return self._connected

    def disconnect(self, options=None, iodd=None):
        self.master.calls.append(("device.disconnect", self.port, options))
        self._connected = False
        self._connectediodd = None
        D.commonDrivers.removePort(self.master.address, self.port)


class FrontendDevice:
    """The front-end object a device is connected for."""

    def __init__(self, calls):
        self.calls = calls
        self._logger = None

    def disconnect(self):
        self.calls.append(("frontend.disconnect",))


@pytest.fixture
def family(monkeypatch):
    """A fresh registry and statistics store with the scripted family's base driver."""
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics([ScriptedDevice]))
    return ScriptedBase()


# ---------------------------------------------------------------- a family on CommonMasterDriver

CM = B.CommonMasterDriver
DioMode = PM.DioMode

# A device's page 1: ISDU supported, 2 octets in, 3 octets out, vendor 26, device 42.
PAGE1 = bytes([0, 0x64, 0x0A, 0x01, 0x11, 0x81, 0x82, 0x00, 0x1A, 0x00, 0x00, 0x2A, 0, 0, 0, 0])
# The same device without ISDU support.
PAGE1_NO_ISDU = bytes([0, 0x64, 0x0A, 0x00, 0x11, 0x81, 0x82, 0x00, 0x1A, 0x00, 0x00, 0x2A, 0, 0, 0, 0])


class LineLogger:
    """The front-end logger: keeps (level, text) pairs."""

    def __init__(self):
        self.lines = []

    def _line(self, level, fmt, args):
        self.lines.append((level, fmt % args if args else fmt))

    def debug(self, fmt, *args):
        self._line("debug", fmt, args)

    def info(self, fmt, *args):
        self._line("info", fmt, args)

    def warning(self, fmt, *args):
        self._line("warning", fmt, args)

    def error(self, fmt, *args):
        self._line("error", fmt, args)

    def of(self, level):
        return [text for lvl, text in self.lines if lvl == level]


class ScriptedCommonMaster(CM):
    """A vendor master family built on CommonMasterDriver, answering from per-port scripts.

    modes: the pin-4 mode the master reports per port (setPortConfig changes it
      unless the port is in `refused`);
    pages: port -> answer of read(port, 0): bytes, None, an exception, or a list of
      those taken one per read (the last one stays);
    answerFrom: port -> the _isPortActive call (1, 2, ...) from which the device answers;
    reactivate: port -> count returned by _checkAndReactivateIolinkMode;
    turnDio: ports that the check hook moves to _dioPorts;
    idents: port -> getDeviceInfo answer (or an exception);
    calls: (operation, port, ...) of every family operation.
    """

    def __init__(self, baseDrv=None, address="127.0.0.7", options=None, numPorts=4, name="Scripted"):
        CM.__init__(self, baseDrv, address, {} if options is None else options, False, numPorts)
        self.name = name
        self.calls = []
        self._portModes = [Mode.INACTIVE] * numPorts
        self._dioModes = [DioMode.DISABLED] * numPorts
        self.modes = [Mode.INACTIVE] * numPorts
        self.refused = set()
        self.pages = {}
        self.answerFrom = {}
        self.reactivate = {}
        self.turnDio = set()
        self.idents = {}
        self.polls = {}
        self.lowerPortsTo = None
        self._masterInfo = {"Product Name": "Hub 4", "Vendor ID": 26, "Device ID": 3}

    def driverName(self):
        return self.name

    def _getStat(self, port):
        return None

    def _activatePorts(self, ports=None, options=None, noLock=False):
        return self._activatePortsEx(ports, options, "auto", noLock)

    def ops(self, *names):
        """The calls of the named operations, as (operation, port)."""
        return [c[:2] for c in self.calls if not names or c[0] in names]

    # -- ports
    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port, noLock))
        return self.modes[port]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=PM.DataStorageCfg.DISABLED, iolVer=PM.IolVersion.IOL_11,
                      inspLevel=PM.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        self.calls.append(("setPortConfig", port, pinCQ, outBytes, dsCfg, lastPort, noLock))
        if pinCQ is not None and port not in self.refused:
            self.modes[port] = pinCQ
        self._updatePortCfg(port, pinCQ, pinDIO, lastPort, noLock, check)

    def clearStatus(self, port):
        self.calls.append(("clearStatus", port))

    # -- the activation hooks
    def _isPortActive(self, port, noLock=False):
        n = self.polls[port] = self.polls.get(port, 0) + 1
        self.calls.append(("_isPortActive", port, noLock))
        if self.lowerPortsTo is not None:
            self.numPorts = self.lowerPortsTo
        answers = n >= self.answerFrom.get(port, 1 << 30)
        return answers, ("device %s" % port if answers else None), "status %s" % port

    def _checkAndReactivateIolinkMode(self, port, portMode, dsCfg=PM.DataStorageCfg.DISABLED,
                                      outBytes=32, checkConn=False, noLock=False):
        self.calls.append(("_checkAndReactivateIolinkMode", port, portMode, dsCfg, outBytes,
                           checkConn, noLock))
        if port in self.turnDio and port not in self._dioPorts:
            self._dioPorts.append(port)
        return self.reactivate.get(port, 0)

    # -- device access
    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index, noLock))
        answer = self.pages.get(port)
        if isinstance(answer, list):
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self.calls.append(("getDeviceInfo", ports, identIndexes))
        answer = self.idents.get(ports, {})
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def frontend_log(monkeypatch):
    """The front-end with a logger that keeps its lines."""
    logger = LineLogger()
    holder = type("FrontEnd", (), {})()
    holder._logger = logger
    monkeypatch.setattr(T.CommonDriverManager, "iodd", holder)
    return logger


@pytest.fixture
def pauses(monkeypatch):
    """time.sleep replaced: the pauses asked for, in seconds."""
    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked
