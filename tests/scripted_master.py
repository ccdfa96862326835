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
