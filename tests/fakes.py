"""Recording stand-ins for the drivers and front-end objects the registry meets.

Every fake appends what it is asked to do to a shared call list, so a test can
check the order in which the registry reaches into the drivers.  The fakes
behave like the real driver roles towards the registry: a base driver
registers itself and removes its family on close, a master registers on
construction, activates on connect and ends its disconnect with the registry
bookkeeping, a device occupies its port on connect and frees it on disconnect.
"""
import contextlib
import threading

import velkor.base.Toolkin as T


@contextlib.contextmanager
def threads_refused():
    """Refuses every thread start, as a crowded process or an ending interpreter does."""
    def refuse(thread):
        raise RuntimeError("can't start new thread")
    start = threading.Thread.start
    threading.Thread.start = refuse
    try:
        yield
    finally:
        threading.Thread.start = start


class Calls(list):
    def of(self, who):
        return [c[1:] for c in self if c[0] == who]


class RecordingLogger:
    def __init__(self):
        self.lines = []

    def debug(self, fmt, *args):
        self.lines.append(fmt % args)


class FailingLogger:
    def debug(self, fmt, *args):
        raise RuntimeError("logger broken")


class Frontend:
    def __init__(self, logger=None):
        self._logger = logger if logger is not None else RecordingLogger()


def base_driver_class(name):
    """A base-driver class of its own family, named `name`."""

    class FakeBase:
        calls = None

        def __init__(self, registry, calls):
            self.registry = registry
            self.calls = calls
            self._active = False
            if registry.checkBaseDriverActive(type(self)):
                raise T.DriverException(name + " already active.")
            self._active = True
            registry.addBaseDriver(self)

        @staticmethod
        def driverName():
            return name

        def close(self):
            self.calls.append((name, "close"))
            self._active = False
            if self.registry.checkBaseDriverActive(type(self)):
                self.registry.removeBaseDriver(type(self), force=True)

    FakeBase.__name__ = FakeBase.__qualname__ = "Base_" + name.replace("-", "_")
    return FakeBase


class FakeMaster:
    def __init__(self, base, address, info=None):
        self.baseDrv = base
        self.registry = base.registry
        self.calls = base.calls
        self.address = address
        self._connected = False
        self._info = info
        self.info_reads = 0
        self.registry.addMasterDriver(address, self)

    # what the registry reads of a master driver
    @property
    def _masterInfo(self):
        self.info_reads += 1
        return self._info

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def driverName(self):
        return self.baseDrv.driverName()

    def connected(self):
        return self._connected

    def getMasterInfo(self):
        self.calls.append((self.address, "getMasterInfo"))
        raise T.DriverException("master does not answer")

    def connect(self):
        self._connected = True
        self.registry.addActiveMasterDriver(self.address, self)

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        self.calls.append((self.address, "disconnect", options, force, removeDriverOrigin))
        if not self.registry.checkActiveMasterDriver(self.address):
            return
        ports = self.registry.getPorts(self.address)
        if ports:
            if not force:
                raise T.LinquoException("Master has active connections to devices: "
                                        + self.address + ". Use force to disconnect anyway.")
            for dev in list(ports.values()):
                if dev.connected():
                    dev.disconnect()
        self._connected = False
        if not removeDriverOrigin:
            self.registry.removeActiveMasterDriver(self.address, force)


class FakeDevice:
    def __init__(self, master, port):
        self.master = master
        self.port = port
        self.calls = master.calls
        self._connected = False
        self._connectediodd = None

    def connected(self):
        return self._connected

    def connect(self, iodd=None):
        self.master.registry.addPort(self.master.address, self.port, self)
        self._connected = True
        self._connectediodd = iodd

    def disconnect(self):
        self.calls.append(((self.master.address, self.port), "disconnect"))
        self.master.registry.removePort(self.master.address, self.port, None)
        self._connected = False
        self._connectediodd = None


class FakePortmast:
    """The front-end's master object."""

    def __init__(self, master, address=None):
        self._master = master
        self.address = master.address if address is None else address


class FakeDeviceHandle:
    """The front-end's device handle."""

    class _Device:
        def __init__(self, address):
            self._address = address

    def __init__(self, address, port):
        self._port = (address, port)
        self._device = self._Device(address)


MAPS = ("_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports",
        "_portmasts", "_openDevs")


def registry_state(reg):
    """A copy of the registry's maps, one level into lists and dicts."""
    state = {}
    for name in MAPS:
        state[name] = [(k, list(v) if isinstance(v, list) else dict(v) if isinstance(v, dict) else v)
                       for k, v in getattr(reg, name).items()]
    return state
