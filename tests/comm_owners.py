"""Owners of event state built as the master families build them.

`UsbOwner` is a USB master: `UsbCommDriver` first, then the master driver
interface, each constructor run by name.  `IpOwner` is a network base driver:
`IpCommDriver` with `IoddBaseDriver`.  Both supply `_checkUpdateEvents` as a
scripted poll: it records its argument and whether the owner's lock was held,
and hands the telegrams queued in `feed` to `_processEventTmg`, as a family's
poll of the master would.
"""
import velkor.base._PortdevBase as B

TYPE = B.Portdev.EventType
MODE = B.Portdev.EventMode
SOURCE = B.Portdev.EventSource


def telegram(port, record):
    """A TMG event telegram: length, format 02, code 04, the port, the record."""
    body = bytes([0x02, 0x04, port]) + bytes(record)
    return (len(body) + 2).to_bytes(2, "little") + body


def record(code, mode=0xC0, type=0x30, master=1, instance=3):
    return bytes([instance, mode, type, 0xAA, master]) + code.to_bytes(2, "little")


class _Base:
    debugEventTimer = 0

    @staticmethod
    def driverName():
        return "Test-USB"


class _ScriptedPoll:
    def _checkUpdateEvents(self, address=None):
        self.polls.append((address, self._threadLock.locked()))
        while self.feed:
            item = self.feed.pop(0)
            if isinstance(item, tuple):
                self._processEventTmg(item[1], item[0])
            else:
                self._processEventTmg(item)


class UsbOwner(_ScriptedPoll, B.UsbCommDriver, B.PortmastDriver):
    def __init__(self, numPorts=4):
        B.UsbCommDriver.__init__(self)
        B.PortmastDriver.__init__(self, _Base(), "/dev/ttyUSB7")
        self.numPorts = numPorts
        self.polls = []
        self.feed = []

    @staticmethod
    def driverName():
        return "Test-USB"


class IpOwner(_ScriptedPoll, B.IpCommDriver, B.IoddBaseDriver):
    def __init__(self):
        B.IoddBaseDriver.__init__(self)
        B.IpCommDriver.__init__(self)
        self._hasConnErr = {}
        self.polls = []
        self.feed = []

    @staticmethod
    def driverName():
        return "Test-IP"
