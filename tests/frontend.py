"""A fake front-end: the objects of the front-end that the driver layer calls.

Every object records the calls made on it in ``calls`` as (operation, args,
kwargs) so tests can check what was asked and in which order.
"""


class Recorder:
    def __init__(self):
        self.calls = []

    def _record(self, op, *args, **kwargs):
        self.calls.append((op, args, kwargs))

    def ops(self):
        return [op for op, _, _ in self.calls]


class RecordingLogger(Recorder):
    """Stands in for the front-end's Logger: keeps the lines instead of printing."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def deprecated(self, msg, *args):
        self._record("deprecated", msg, *args)
        self.lines.append("DEPRECATED: " + (msg % args if args else msg))

    def debug(self, msg, *args):
        self._record("debug", msg, *args)
        self.lines.append("DEBUG: " + (msg % args if args else msg))


class FrontEnd:
    """The front-end object the registry holds: the holder of the logger."""

    def __init__(self, logger=None):
        self._logger = logger if logger is not None else RecordingLogger()


class BaseDriver:
    def __init__(self, portNumbering=0):
        self.portNumbering = portNumbering


class MasterDriver(Recorder):
    """A master driver as far as the records use it."""

    def __init__(self, name="TMG-IP", address="127.0.0.2", portNumbering=0, wrongDevice=False):
        super().__init__()
        self._name = name
        self.address = address
        self.baseDrv = BaseDriver(portNumbering)
        self.wrongDevice = wrongDevice

    def driverName(self):
        self._record("driverName")
        return self._name

    def isWrongDevice(self, handle):
        self._record("isWrongDevice", handle)
        if isinstance(self.wrongDevice, BaseException):
            raise self.wrongDevice
        return self.wrongDevice


class DeviceDriver(Recorder):
    def __init__(self, pdInvalid=False):
        super().__init__()
        self.pdInvalid = pdInvalid

    def getStatusPdInvalid(self):
        self._record("getStatusPdInvalid")
        if isinstance(self.pdInvalid, BaseException):
            raise self.pdInvalid
        return self.pdInvalid


class SystemCommands:
    """The values of index 2 as a device description defines them: name -> (value, text)."""

    def __init__(self, commands):
        self.commands = dict(commands)

    def value(self, name):
        return self.commands[name][0]

    def text(self, value):
        for number, text in self.commands.values():
            if number == value:
                return text
        raise KeyError(value)


class Device:
    def __init__(self, address):
        self._address = address


class DeviceHandle(Recorder):
    """A front-end device handle with its device description.

    parameters: {(index, subindex): value} and {index: whole record};
    variables: {name: value}; commands: SystemCommands.
    Answers may be exceptions, which are raised instead.
    """

    def __init__(self, connected=True, lost=False, connectionError=False, wrongDev=False,
                 iolink=0, master=None, dev=None, port=1, parameters=None, variables=None,
                 writeResult=0, error="no error", commands=None):
        super().__init__()
        self.connected = connected
        self.lost = lost
        self.connectionError = connectionError
        self.wrongDev = wrongDev
        self.iolink = iolink
        self._master = master if master is not None else MasterDriver()
        self._dev = dev if dev is not None else DeviceDriver()
        self.port = port
        self._port = (self._master.address, port)
        self._device = Device(self._master.address)
        self.parameters = dict(parameters or {})
        self.variables = dict(variables or {})
        self.writeResult = writeResult
        self.error = error
        self.commands = commands if commands is not None else SystemCommands({})

    @staticmethod
    def _answer(value):
        if isinstance(value, BaseException):
            raise value
        return value

    def _checkLostDev(self):
        self._record("_checkLostDev")
        return self._answer(self.lost)

    def _hasConnectionError(self):
        self._record("_hasConnectionError")
        return self._answer(self.connectionError)

    def _checkInspectionLevelWrongDev(self):
        self._record("_checkInspectionLevelWrongDev")
        return self._answer(self.wrongDev)

    def _hasIolink(self, diag=False):
        self._record("_hasIolink", diag=diag)
        return self._answer(self.iolink)

    def read(self, index, subindex=None):
        self._record("read", *((index,) if subindex is None else (index, subindex)))
        if isinstance(index, str):
            return self._answer(self.variables[index])
        key = index if subindex is None else (index, subindex)
        return self._answer(self.parameters[key])

    def write(self, *args):
        self._record("write", *args)
        if isinstance(args[0], str):
            name, value = args
            if self.writeResult == 0:
                self.variables[name] = value
            return self.writeResult
        index, subindex, value = args
        self.parameters[(index, subindex)] = value
        return None

    def getError(self):
        self._record("getError")
        return self.error

    def getVariableNames(self, sort=False, matlabNaming=False):
        self._record("getVariableNames", sort=sort, matlabNaming=matlabNaming)
        names = list(self.variables)
        return sorted(names) if sort else names

    def getValueNames(self, index, sort=False):
        self._record("getValueNames", index, sort=sort)
        names = list(self.commands.commands)
        return sorted(names) if sort else names

    def getValue(self, index, key):
        self._record("getValue", index, key)
        if isinstance(key, str):
            return self.commands.value(key)
        return self.commands.text(key)

    def sysCmd(self, name):
        self._record("sysCmd", name)
        return "ran " + name

    def disconnect(self):
        self._record("disconnect")
        self.connected = False
