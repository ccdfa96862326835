"""A simulated Bluetooth LE central with the interface of the one the driver
uses: a scanner class with `discover` and a client class created per
connection attempt.  Installed in place of the module globals BleakScanner,
BleakClient, BleakError and BleakBluetoothNotAvailableError."""
import asyncio

from peers.scaffold import (BleakBluetoothNotAvailableError, BleakError, Device,  # noqa: F401  (re-exported)
                            FakeBleCentral, FakeBleClient)


class Adv:
    def __init__(self, rssi, tx_power=None, service=True):
        self.rssi, self.tx_power, self.service = rssi, tx_power, service


class FakeClient(FakeBleClient):
    async def connect(self):
        self.calls.append("connect")
        await asyncio.sleep(0)
        outcomes = self.central.connectable.get(self.address, [])
        outcome = outcomes.pop(0) if outcomes else False
        if isinstance(outcome, BaseException):
            raise outcome
        if not outcome:
            raise BleakError("Device with address %s was not found." % self.address)
        self.is_connected = True

    async def disconnect(self):
        self.calls.append("disconnect")
        self.is_connected = False


class Central(FakeBleCentral):
    """The air around us: advertising devices, and which connects succeed."""
    Client = FakeClient

    def __init__(self):
        self.devices = {}        # address -> Adv, in advertising order
        self.scanError = None
        self.scans = []
        self.connectable = {}    # address -> list of outcomes per attempt: True, False or an error
        super().__init__()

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
