"""Simulated device: process data in and out, status flags, pin-2 and SIO
inputs, and device events through the master."""
import threading
import time

import pytest

from simdev import D, M, T, EventMode, EventSource, EventType, base, frontend, master, sim  # noqa: F401


@pytest.fixture
def dev(master):
    """A connected device without description: 2 bytes in, 2 bytes out."""
    d = master.createSimDevice(5, D.without_description())
    d.connect()
    return d


B1, B2, B3 = b"\x01\x01", b"\x02\x02", b"\x03\x03"


@pytest.mark.parametrize("pdIn, invalid, reads, statuses", [
    ([B1, B2, B3], False, [B1, B2, B3, B3], [False] * 4),
    ([1, 2, 3], False, [b"\x01\x02\x03"] * 2, [False] * 2),             # integers: one value
    ([(1, 2), (3, 4)], [False, True], [b"\x01\x02", b"\x03\x04", b"\x03\x04"], [False, True, True]),
    ((B1, B2), [True], [B1, B2], [True, True]),                        # a shorter flag list repeats its last
    (B1, True, [B1, B1], [True, True]),
    (bytearray(B2), False, [B2], [False]),
])
def test_process_data_in_sequences(dev, master, pdIn, invalid, reads, statuses):
    dev.setReadProcessData(pdIn, invalid)
    assert master.getStatusPdInvalid(5) is True  # nothing read since the set
    for expected, status in zip(reads, statuses):
        got = dev.readProcessData()
        assert isinstance(got, bytearray) and got == expected
        assert dev.getStatusPdInvalid() == status


def test_fresh_device_reports_zero_flagged_invalid(dev):
    assert dev.getStatusPdInvalid() is True
    assert dev.readProcessData() == b"\0\0"
    assert dev.getStatusPdInvalid() is True


def test_value_function_is_called_with_the_read_count(dev, master):
    seen = []

    def fn(n):
        seen.append(n)
        return bytes([n, n]), n % 2 == 1

    dev.setReadProcessData(fn, invalid=True)
    assert dev.getStatusPdInvalid() is True
    assert [dev.readProcessData() for _ in range(3)] == [b"\0\0", b"\1\1", b"\2\2"]
    assert seen == [0, 1, 2]
    assert dev.getStatusPdInvalid() is False  # the flag as returned, a bare flag
    assert master.readProcessData(5, None) == b"\3\3"  # every reader advances the cursor


@pytest.mark.parametrize("pdIn, error, text", [
    (5, ValueError, "^Invalid raw data type: <class 'int'>$"),
    ([b"\x01", 7], ValueError, "^Invalid raw data type: "),
    ([object()], TypeError, None),   # a byte list with an item that is no integer
    ([300], ValueError, None),      # a byte outside 0..255
])
def test_unusable_process_data_in_keeps_the_old_store(dev, pdIn, error, text):
    dev.setReadProcessData([B1, B2])
    with pytest.raises(error, match=text):
        dev.setReadProcessData(pdIn)
    assert dev.readProcessData() == B1


def test_convert_pd_in_raw_on_the_class():
    assert M.SimCommon.convertPdInRaw([1, 2]) == [b"\x01\x02"]
    values = [b"\x01", [2, 3]]
    assert M.SimCommon.convertPdInRaw(values) is values and values == [bytearray(b"\x01"), b"\x02\x03"]


def test_process_data_out(master, base):
    dev = master.createSimDevice(6, D.described(pdOutLen=32))
    dev.connect()
    assert dev.writeProcessData(bytearray(b"\1\2\3\4")) == 0
    assert master.core.pdOut[6] == b"\1\2\3\4" and type(master.core.pdOut[6]) is bytes
    assert dev.getWriteProcessData() == b"\1\2\3\4"
    with pytest.raises(T.DriverException, match="^Process data out expects 32 bit, data is 16 bit$"):
        dev.writeProcessData(b"\1\2")
    with pytest.raises(T.DriverException, match="^Process data out requires bytes data$"):
        dev.writeProcessData([1, 2, 3, 4])
    dev.setReadProcessData([b"\x0a\x0b\x0c", b"\x0d\x0e\x0f"])
    assert dev.transferProcessData(b"\x09\x09\x09\x09") == b"\x0a\x0b\x0c"
    assert master.core.pdOut[6] == b"\x09\x09\x09\x09"
    dev.setWriteProcessDataValid(False)
    assert master.core.evPdOutStatus[6][1] is False


def test_device_without_process_data(master):
    dev = master.createSimDevice(7, D.described(pdInLen=0, pdOutLen=0))
    dev.connect()
    for op, args, text in [(dev.writeProcessData, (b"",), "out"), (dev.getWriteProcessData, (), "out"),
                           (dev.readProcessData, (), "in"), (dev.setReadProcessData, (b"\1",), "in")]:
        with pytest.raises(T.DriverException, match="^Process data %s is not available$" % text):
            op(*args)
    dev.core._reset()
    assert master.core.pdOut[7] is None


def test_pin_and_sio_inputs(dev, master):
    dev.setReadDigitalInput([1, 0, True])
    assert [dev.readDigitalInput() for _ in range(4)] == [1, 0, 1, 1]
    dev.setReadDigitalInput(True)
    assert dev.readDigitalInput() == 1 and master.readDigitalInput(5, None) == 1
    dev.setReadDigitalInput(lambda n: n * 10)
    assert [dev.core.readDigitalInput() for _ in range(3)] == [0, 10, 20]
    dev.setReadSioInput(1)
    assert [dev.readSioInput(), dev.readSioInput()] == [1, 1]
    with pytest.raises(OverflowError):
        dev.setReadSioInput(256)
    assert dev.readSioInput() == 1
    dev.setReadSioInput([3, 4])
    assert [dev.core.readSioInput() for _ in range(3)] == [3, 4, 4]
    dev.setReadProcessData(b"\x01\x00")
    assert dev.readSioInput() == 256


def test_sim_process_data_after_a_forced_unplug(dev, master):
    dev.unplug(force=True)
    assert dev.connected()
    assert dev.readProcessData() == b"\0"
    assert dev.writeProcessData(b"\1\2") == 0
    assert dev.getWriteProcessData() == b"\0"
    with pytest.raises(T.CommunicationFailedError):
        dev.transferProcessData(b"\1\2")
    dev.disconnect()


def test_stream_timer_and_user_reads_share_the_cursor(dev):
    """Each read advances the cursor exactly once, whichever thread reads."""
    n = 400
    dev.setReadProcessData([bytes([k // 256, k % 256]) for k in range(n)])
    got = []

    def reader():
        for _ in range(n // 4):
            got.append(bytes(dev.core.readProcessData()))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == [bytes([k // 256, k % 256]) for k in range(n)]


# ---- events

def drain(master, port):
    while master.readEvent(port)[0] is not None:
        pass


def test_device_event_reaches_the_port_collection(dev, master):
    drain(master, 5)
    dev.triggerEvent(0x1234, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE)
    port, event, pin2 = master.readEvent(5)
    assert (port, event[:4]) == (5, (0x1234, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE))


def test_delayed_event_is_recorded_later(dev, master):
    drain(master, 5)
    dev.triggerEvent(0x4321, EventType.NOTIFICATION, EventMode.SINGLE_SHOT, EventSource.DEVICE, delay=0.3)
    assert master.getStatusEventAvailable(5) in (False, 0)
    deadline = time.monotonic() + 5
    while not master.getStatusEventAvailable(5) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert master.readEvent(5)[1][0] == 0x4321


def test_unplugged_device_raises_no_event(dev, master):
    dev.disconnect()
    dev.unplug()
    with pytest.raises(T.SimNotPluggedinException):
        dev.triggerEvent(1, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE)
    assert master.readEvent(5)[1][0] == 16  # only the earlier no-device event of the plug-in
