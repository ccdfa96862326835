"""A simulated Bluetooth LE central with Aerwin peripherals, installed in
place of the module globals BleakScanner, BleakClient, BleakError and
BleakBluetoothNotAvailableError.  A peripheral answers command frames
written to its command characteristic with a notification on it (now, late,
or never), may push events before the reply, offers the process-data
characteristic (read, and notifications pushed by the test), and can miss a
characteristic, drop its link, time out or not be found at connect."""
import asyncio
import struct

from peers.aerwin_udp import reply
from peers.scaffold import (BleakBluetoothNotAvailableError, BleakError, Device,  # noqa: F401  (re-exported)
                            FakeBleCentral, FakeBleClient)

RW = "309bafc8-8203-4782-0d4a-7f33a3d1dbc9"
PD = "35163022-af20-20ae-164a-c8d66593bf13"
SERVICE = "82d3bd6c-e61e-4c82-f343-77126cdcf903"


class BleakDeviceNotFoundError(BleakError):
    pass


class Char:
    def __init__(self, uuid, handle):
        self.uuid, self.handle = uuid, handle


class Services:
    def __init__(self, chars):
        self.characteristics = {c.handle: c for c in chars}

    def get_characteristic(self, uuid):
        for c in self.characteristics.values():
            if c.uuid == uuid:
                return c
        return None


class Adv:
    def __init__(self, uuids, rssi=-50, tx_power=None):
        self.service_uuids, self.rssi, self.tx_power = uuids, rssi, tx_power


class Peripheral:
    def __init__(self, address, name="AW-BLE", appTag=None, hasPd=True, isdu=None, page=None):
        self.address, self.name = address, name
        self.appTag = appTag                # text of the characteristic at handle 21, or none
        self.hasPd = hasPd
        self.isdu = dict(isdu or {})
        self.page = page if page is not None else bytes([0, 0x0A, 0x0A, 0x11, 0x11, 0x01, 0x01, 0x01, 0x23, 0x04,
                                                         0x56, 0x78, 0, 0, 0, 0])
        self.wholePage = True
        self.pdIn = b"\x10\x20"
        self.pdReply = b""
        self.delay = 0.0                    # seconds before each reply; none: no reply
        self.plan = []                      # per request: "never", ("late", s), ("events", [frames]), "wrongcmd",
                                            # "held": the reply comes right after the next request
        self.held = None
        self.replied = 0                    # replies sent after a delay
        self.connects = []                  # outcomes of connect attempts: True, or an error to raise
        self.written = []
        self.info = {32: b"\x12\xab", 33: b"AW-BLE", 34: b"aer-win", 35: b"2.1", 36: b"1.0.7"}

    def chars(self):
        out = [Char(RW, 11)]
        if self.hasPd:
            out.append(Char(PD, 14))
        if self.appTag is not None:
            out.append(Char("tag", 21))
        return out

    def answer(self, frame):
        cmd = frame[0]
        if cmd == 1:
            at = frame[2] % 16
            return reply(1, self.page[at:] if self.wholePage else self.page[at:at + 1])
        if cmd == 4:
            index, sub, direction = struct.unpack_from("<HBB", frame, 2)
            value = self.isdu.get((index, sub))
            if direction == 0:
                self.isdu[(index, sub)] = frame[8:8 + frame[7]]
                return reply(4, b"", index=index, sub=sub)
            if value is None:
                value = 0x8011
            if isinstance(value, int):
                return reply(4, struct.pack(">H", value), err=1, index=index, sub=sub)
            return reply(4, value, index=index, sub=sub)
        if cmd in (6, 8):
            return reply(cmd, self.pdReply)
        if cmd in self.info:
            return reply(cmd, self.info[cmd])
        return reply(cmd, b"", err=0x7F)


class FakeClient(FakeBleClient):
    def __init__(self, address, timeout=10.0, disconnected_callback=None):
        self.notify = {}
        entry = self.central.peripherals.get(address)
        self.p = entry[0] if entry else None
        self.name = self.p.name if self.p else None
        super().__init__(address, timeout, disconnected_callback)

    async def connect(self):
        self.calls.append("connect")
        await asyncio.sleep(0)
        if self.p is None:
            raise BleakDeviceNotFoundError("Device with address %s was not found." % self.address)
        outcome = self.p.connects.pop(0) if self.p.connects else True
        if isinstance(outcome, BaseException):
            raise outcome
        self.services = Services(self.p.chars())
        self.is_connected = True

    async def disconnect(self):
        self.calls.append("disconnect")
        was = self.is_connected
        self.is_connected = False
        self.notify = {}
        if was and self.callback:
            self.callback(self)

    def close(self):
        self.calls.append("close")

    async def start_notify(self, uuid, handler):
        self.calls.append(("start_notify", uuid))
        self.notify[uuid] = handler

    async def stop_notify(self, uuid):
        self.calls.append(("stop_notify", uuid))
        self.notify.pop(uuid, None)

    async def read_gatt_char(self, char):
        self._up()
        if isinstance(char, Char) and char.handle == 21:
            return bytearray(self.p.appTag.encode())
        return bytearray(self.p.pdIn)

    async def write_gatt_char(self, uuid, data, response=True):
        self._up()
        assert uuid == RW and response is True
        frame = bytes(data)
        self.p.written.append(frame)
        action = self.p.plan.pop(0) if self.p.plan else None
        actions = action if isinstance(action, list) else [action]
        loop = asyncio.get_running_loop()
        handler = self.notify.get(RW)
        if self.p.held is not None:
            held, self.p.held = self.p.held, None
            loop.call_soon(handler, None, held)
        for a in actions:
            if isinstance(a, tuple) and a[0] == "events":
                for ev in a[1]:
                    loop.call_soon(handler, None, bytearray(ev))
        if "never" in actions:
            return
        out = self.p.answer(frame)
        if "wrongcmd" in actions:
            out = bytes([out[0] + 1]) + out[1:]
        if "held" in actions:
            self.p.held = bytearray(out)
            return
        delay = self.p.delay
        for a in actions:
            if isinstance(a, tuple) and a[0] == "late":
                delay = a[1]
        loop.call_later(delay, self._reply, bytearray(out))

    def _reply(self, out):
        if self.notify.get(RW):
            self.notify[RW](None, out)
        self.p.replied += 1

    def _up(self):
        if not self.is_connected:
            raise BleakError("Not connected")

    def drop(self):
        self.notify = {}
        super().drop()


class Central(FakeBleCentral):
    Client = FakeClient

    def __init__(self):
        self.peripherals = {}
        super().__init__()

    def add(self, p, uuids=(SERVICE,)):
        self.peripherals[p.address] = (p, Adv(list(uuids)))
        return p

    def _scanner(self):
        central = self

        class FakeScanner:
            @classmethod
            async def discover(cls, timeout=5.0, return_adv=False, **kw):
                await asyncio.sleep(0)
                return {a: (Device(a), adv) for a, (p, adv) in central.peripherals.items()}
        return FakeScanner

    def live(self, address):
        return [c for c in self.clients if c.address == address and c.is_connected]
