"""A scripted stand-in for a simulated device, and fixtures for the simulated master.

The stand-in has the members the simulated master relies on: the front-end
object (`_simdrv`, `_dev`, `_mastercore`, `ioddFile`, identification and
page-1 readers, BLOB buffers, the wrong/lost checks, `dataStorage` and
`master.dataStorage._genDs`), its device driver (`port`, `master`, `core`,
`iodd`, `connected`, `disconnect`, `pluggedin`) and the device core `_dev`,
which records every call the master makes on it.
"""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M

PD = B.PortmastDriver
EV = B.Portdev


class CapturingLogger:
    """The front-end logger: keeps every line with its level."""

    def __init__(self):
        self.lines = []

    def _add(self, level, fmt, *args):
        self.lines.append((level, fmt % args if args else fmt))

    def info(self, fmt, *args):
        self._add("info", fmt, *args)

    def warning(self, fmt, *args):
        self._add("warning", fmt, *args)

    def error(self, fmt, *args):
        self._add("error", fmt, *args)

    def debug(self, fmt, *args):
        self._add("debug", fmt, *args)

    def __getattr__(self, level):
        # The other levels of the front-end's Logger (debugPeriodic, rw, ...).
        if level.startswith("_"):
            raise AttributeError(level)
        return lambda fmt, *args: self._add(level, fmt, *args)

    def texts(self, level="info"):
        return [t for lv, t in self.lines if lv == level]


class FrontEnd:
    def __init__(self):
        self._logger = CapturingLogger()


class DeviceCore:
    """The device core (`_dev`): answers the master and records what it was asked."""

    def __init__(self, vendorId=0x0123, deviceId=7, pdIn=b"\x01\x02", pdInByteLength=2,
                 pdOutByteLength=2):
        self.calls = []
        self.vendorId, self.deviceId = vendorId, deviceId
        self.pdIn, self.pdInByteLength, self.pdOutByteLength = pdIn, pdInByteLength, pdOutByteLength
        self.params = {(16, 0): b"Velkor"}
        self.master = self.port = None
        self._pluggedin, self._valid, self._connected = False, True, False
        self.pdInvalid = False
        self.di = 0
        self.readError = None

    def _rec(self, *call):
        self.calls.append(call)

    def connected(self):
        return self._connected

    def getDeviceInfo(self, identIndexes):
        self._rec("getDeviceInfo", tuple(identIndexes))
        return {"vendorName": "Velkor", "port": self.port}

    def getStatusPdInvalid(self):
        self._rec("getStatusPdInvalid")
        return self.pdInvalid

    def read(self, index, subIdx=0, simAccessRightsCheck=True, data=None):
        self._rec("read", index, subIdx)
        if (index, subIdx) not in self.params:
            raise T.IOLinkException(0x8011, None)
        return self.params[(index, subIdx)]

    def write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True):
        self._rec("write", index, subIdx, data)
        if index == 0xFF:
            raise T.IOLinkException(0x8023, None)
        self.params[(index, subIdx)] = data
        return 0

    def readProcessData(self):
        self._rec("readProcessData")
        if self.readError:
            raise self.readError
        if self.pdInByteLength <= 0:
            raise T.DriverException("Process data in is not available")
        return self.pdIn

    def writeProcessData(self, data):
        self._rec("writeProcessData", data)
        if not isinstance(data, bytes) or len(data) != self.pdOutByteLength:
            raise T.DriverException("Process data out expects %d bit" % (8 * self.pdOutByteLength))
        self.master.core.pdOut[self.port] = data
        return 0

    def transferProcessData(self, data):
        self.writeProcessData(data)
        return self.readProcessData()

    def readDigitalInput(self):
        self._rec("readDigitalInput")
        return self.di

    def readSioInput(self):
        self._rec("readSioInput")
        return int.from_bytes(self.pdIn, "big")

    def setReadProcessData(self, pdIn, invalid=False):
        self._rec("setReadProcessData", pdIn, invalid)
        self.pdIn, self.pdInvalid = pdIn, invalid

    def setReadDigitalInput(self, value):
        self._rec("setReadDigitalInput", value)
        self.di = M.SimMasterCore._intVal(value)

    def setReadSioInput(self, value):
        self._rec("setReadSioInput", value)
        self.pdIn = M.SimMasterCore._intBytesVal(value)

    def _checkActiveConnection(self, force):
        if self._connected and not force:
            address = self.master.address if self.master else None
            raise T.LinquoException("Simulation device has active connection: %s port %s. Use force to "
                                    "unplug from master anyway." % (address, self.port))


class SimDriver:
    """The device driver (`_simdrv`) of the stand-in."""

    def __init__(self, core, iodd):
        self.core, self.iodd = core, iodd
        self.port, self.master = None, None
        self.disconnects = 0

    def connected(self):
        return self.core._connected

    def pluggedin(self):
        return self.core._pluggedin

    def disconnect(self, options=None, iodd=None):
        self.disconnects += 1
        self.core._connected = False


class Content:
    def __init__(self, vendorId, deviceId, checksum, indexList, data, ds0):
        self.vendorId, self.deviceId, self.checksum = vendorId, deviceId, checksum
        self.indexList, self._data, self._ds0 = indexList, data, ds0


class DataStorage:
    """The front-end object's data-storage accessor."""

    def __init__(self, calls):
        self.calls = calls
        self.checksum = 0x11
        self.content = Content(0x0123, 7, 0x11, [(16, 0)], {16: b"Velkor"}, 0)

    def readDevice(self):
        self.calls.append(("readDevice",))
        return self.content

    def writeDevice(self, image):
        self.calls.append(("writeDevice", image))

    def _genDs(self, *args):
        self.calls.append(("_genDs",) + args)
        return ("image",) + args


class Holder:
    pass


class FrontObject:
    """The front-end device object (`iodd` of the device driver)."""

    def __init__(self, core, ioddFile="/devices/Dev-IODD1.1.xml"):
        self.calls = []
        self._dev = core
        self._simdrv = SimDriver(core, self)
        self.ioddFile = ioddFile
        self.dataStorage = DataStorage(self.calls)
        self.master = Holder()
        self.master.dataStorage = self.dataStorage
        self.blobs = {}
        self.wrongDev, self.lost = False, False
        self._mastercore = None  # set by the master's addSimDevice

    def _readDeviceIdentification(self, identIndexes):
        self.calls.append(("_readDeviceIdentification", identIndexes))
        return {"port": self._simdrv.port}

    def _readPage1(self):
        self.calls.append(("_readPage1",))
        return {"vendorId": self._dev.vendorId}

    def setBlobRead(self, bid, data):
        self.blobs[bid] = data

    def getBlobWritten(self, bid):
        return self.blobs.get(bid, b"")

    def _checkInspectionLevelWrongDev(self):
        self.calls.append(("_checkInspectionLevelWrongDev",))
        return self.wrongDev

    def _checkLostDev(self):
        self.calls.append(("_checkLostDev",))
        return self.lost


def attach(master, port, **kw):
    """A stand-in plugged into `port` of the simulated master driver."""
    obj = FrontObject(DeviceCore(**kw))
    master.addSimDevice(obj._simdrv, port)
    obj._dev._pluggedin = True
    return obj


class SimDeviceType:
    """What the statistics store needs of the family's device-driver class."""

    @staticmethod
    def getBaseDriverType():
        return M.SimBaseDriver

    @staticmethod
    def driverName():
        return "Sim"


@pytest.fixture
def frontend(monkeypatch):
    """A fresh registry and statistics store, and a front-end object with a capturing logger."""
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([SimDeviceType]))
    fe = FrontEnd()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    return fe


@pytest.fixture
def base(frontend):
    """The simulation base driver with its master "sim"; closed after the test."""
    drv = M.SimBaseDriver()
    yield drv
    drv.close()


@pytest.fixture
def master(base):
    return base.getMaster("sim")


@pytest.fixture
def connected(master):
    """Connected without the event timer: the tests read the event queues
    themselves, and a timer tick would take the events from under them."""
    master.connect()
    master.eventCheckPeriod = 0
    return master


def make_master(base, address="m4", numPorts=4, mode=None, connect=True):
    m = base.createSimMasterDriver(address, numPorts, mode)
    if connect:
        m.connect()
    return m
