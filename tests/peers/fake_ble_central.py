"""A simulated Bluetooth LE central with the interface of the one the driver
uses: a scanner class with `discover` and a client class created per
connection attempt.  Installed in place of the module globals BleakScanner,
BleakClient, BleakError and BleakBluetoothNotAvailableError."""
import asyncio


class BleakError(Exception):
    pass


class BleakBluetoothNotAvailableError(BleakError):
    pass


class Adv:
    def __init__(self, rssi, tx_power=None, service=True):
        self.rssi, self.tx_power, self.service = rssi, tx_power, service


class Device:
    def __init__(self, address):
        self.address = address


class Central:
    """The air around us: advertising devices, and which connects succeed."""

    def __init__(self):
        self.devices = {}        # address -> Adv, in advertising order
        self.scanError = None
        self.scans = []
        self.clients = []
        self.connectable = {}    # address -> list of outcomes per attempt: True, False or an error
        self.scanner = self._scanner()
        self.client = self._client()

    def _scanner(self):
        central = self

        class FakeScanner:
            @classmethod
            async def discover(cls, timeout=5.0, return_adv=False, **kw):
                central.scans.append((timeout, return_adv))
                await asyncio.sleep(0)
                if central.scanError is not None:
                    raise central.scanError
                if not return_adv:
                    return [Device(a) for a in central.devices]
                return {a: (Device(a), adv) for a, adv in central.devices.items()}

        return FakeScanner

    def _client(self):
        central = self

        class FakeClient:
            def __init__(self, address, timeout=10.0, disconnected_callback=None):
                self.address, self.timeout, self.callback = address, timeout, disconnected_callback
                self.is_connected = False
                self.calls = []
                central.clients.append(self)

            async def connect(self):
                self.calls.append("connect")
                await asyncio.sleep(0)
                outcomes = central.connectable.get(self.address, [])
                outcome = outcomes.pop(0) if outcomes else False
                if isinstance(outcome, BaseException):
                    raise outcome
                if not outcome:
                    raise BleakError("Device with address %s was not found." % self.address)
                self.is_connected = True

            async def disconnect(self):
                self.calls.append("disconnect")
                self.is_connected = False

            def drop(self):
                """The link drops: the central calls the disconnect callback."""
                self.is_connected = False
                self.callback(self)

        return FakeClient

    def install(self, monkeypatch, module):
        # without bleak installed, only the scanner entry exists (as None)
        for name, value in (("BleakScanner", self.scanner), ("BleakClient", self.client),
                            ("BleakError", BleakError),
                            ("BleakBluetoothNotAvailableError", BleakBluetoothNotAvailableError)):
            monkeypatch.setattr(module, name, value, raising=False)
