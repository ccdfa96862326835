"""The test family "LINE-USB": a USB master family built on the serial
transport the way the vendor families are, speaking the line protocol of
tests/peers/line_master_peer.py over the master's `handle`."""
import json

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

D = B.IoddBaseDriver
PM = B.PortmastDriver
Mode, DioMode = PM.Mode, PM.DioMode


class LineBase(B.SerialBaseDriver):
    usbvid, usbpid = (0x2843,), 0
    discoverCalls = None

    @staticmethod
    def driverName():
        return "LINE-USB"

    def __init__(self, driverPaths=None, options=None, portNumbering=0):
        B.SerialBaseDriver.__init__(self, driverPaths, options, portNumbering)
        self._version, self._build, self._datum = "1.0", "1", "2026-01-01"
        self._active = True
        D.commonDrivers.addBaseDriver(self)
        self.discoverCalls = []

    def getMasterDriverType(self):
        return LineMaster

    def discover(self, address=None, options=None, match=None, info=None, noLock=False):
        self.discoverCalls.append((address, match, noLock))
        return self._getSerialMasters(self.usbvid, self.usbpid, address, options, match, info, noLock)


class LineLogic(PM):
    """The family's master logic: the line protocol over `handle`."""

    @staticmethod
    def driverName():
        return "LINE-USB"

    @classmethod
    def getMinEventCheckPeriod(cls):
        return 0

    @classmethod
    def getDefaultEventCheckPeriod(cls):
        return 0

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def _ask(self, line, noLock=False):
        if not noLock:
            with self._threadLock:
                return self._ask(line, True)
        try:
            self.handle.write(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                got = self.handle.read(1)
                if not got:
                    raise T.CommException("no answer to " + line)
                answer += got
        except OSError:
            self._hasConnErr = True
            raise
        self._hasConnErr = False
        return answer.decode().strip()

    def getMasterInfo(self, noLock=False):
        if self.handle is None:
            return None
        try:
            return json.loads(self._ask("INFO", noLock))
        except T.CommException:
            return {}

    def _getNumPorts(self, options=None):
        self.numPorts = int(self._ask("PORTS"))
        self._portModes = [None] * self.numPorts
        self._dioModes = [None] * self.numPorts

    def _readPortModes(self):
        for p in range(self.numPorts):
            cfg = self.getPortConfig(p)
            self._portModes[p], self._dioModes[p] = cfg["modeCQ"], cfg["modeDIO"]

    def _activatePorts(self, ports, options, noLock=False):
        self.activations = getattr(self, "activations", 0) + 1

    def getPortConfig(self, port, noLock=False):
        cq, dio = self._ask("MODE %d" % port, noLock).split()
        return {"modeCQ": Mode[cq], "modeDIO": DioMode[dio]}

    def getPortMode(self, port, noLock=False):
        return self.getPortConfig(port, noLock)["modeCQ"]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=PM.DataStorageCfg.DISABLED, iolVer=PM.IolVersion.IOL_11,
                      inspLevel=PM.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        cur = self.getPortConfig(port, noLock)
        cq = pinCQ if pinCQ is not None else cur["modeCQ"]
        dio = pinDIO if pinDIO is not None else cur["modeDIO"]
        self._ask("SET %d %s %s" % (port, cq.name, dio.name), noLock)
        if port < len(self._portModes):
            self._portModes[port], self._dioModes[port] = cq, dio

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        return bytes.fromhex(self._ask("READ %d %d" % (port, index), noLock))

    def write(self, port, index, subIdx, data, stat=None, iodd=None):
        return 0

    def readProcessData(self, ports, stat=None, noLock=False):
        return bytes.fromhex(self._ask("PD %d" % ports, noLock))

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        answer = json.loads(self._ask("PAGE1 %d" % port, noLock))
        return answer["page"], 2, 2, answer["cycle"]


class LineMaster(B.UsbSerialMasterDriver, B.UsbCommDriver, LineLogic):
    def __init__(self, baseDrv, address, options=None, connect=False):
        B.UsbCommDriver.__init__(self)
        LineLogic.__init__(self, baseDrv, address, options, connect)
        B.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        try:
            self.connect(options, check=not connect)
        finally:
            if not connect and self._connected:
                self.disconnect(options, check=True)
        D.commonDrivers.addMasterDriver(self.address, self)

    # the family's event poll (its comm class comes before its logic)
    def _checkUpdateEvents(self, address=None):
        self.polls = getattr(self, "polls", 0) + 1


class LineDevice(B.UsbSerial):
    @staticmethod
    def getBaseDriverType():
        return LineBase

    @staticmethod
    def getMasterDriverType():
        return LineMaster


@pytest.fixture
def registry(monkeypatch):
    """A fresh registry and statistics store, and no real port list."""
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics([LineDevice]))
    yield D.commonDrivers
    B._setSerialPorts(None)
