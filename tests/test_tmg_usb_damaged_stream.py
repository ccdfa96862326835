"""A TMG USB hardware stream whose line damages one frame while a parameter
read runs: the read, the stream and its stop each end within their bounds,
the stream records on behind the damaged frame and counts it as an error.

The damage is done by a relay between the master peer and the driver."""
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from serial_relay import SerialRelay
from tmg_usb_setup import QUICK, SHORT, base, frontend, peer, registry  # noqa: F401

# Generous against a loaded machine: a receive is bounded by 2 x SHORT here.
BOUND = 20.0
FRAME_START = b"\x0a\x00\x02\x20"  # the peer's stream frames: 10 bytes, format 0x02, code 0x20


class OneShot:
    """Damages the first stream frame that passes once armed; remembers the
    sample counter the frame carried."""

    def __init__(self, damage):
        self.damage = damage
        self.armed = False
        self.counter = None

    def __call__(self, data):
        i = data.find(FRAME_START)
        if not self.armed or i < 0 or len(data) < i + 10:
            return data
        self.armed = False
        self.counter = data[i + 7]
        return self.damage(bytearray(data), i)


def flip_high_length_bit(data, i):
    data[i + 1] ^= 0x04
    return bytes(data)


def lengthen_into_the_next_frame(data, i):
    data[i] = 0x1A  # 26 bytes: the next frame and the start of the one after it
    return bytes(data)


def drop_byte(data, i):
    del data[i]
    return bytes(data)


def insert_byte(data, i):
    data[i:i] = b"\x55"
    return bytes(data)


@pytest.fixture
def relay(peer, tmp_path):
    r = SerialRelay(peer, tmp_path)
    yield r
    r.close()


@pytest.fixture
def master(base, relay):
    B._setSerialPorts(lambda: [relay.port_entry()])
    m = base.getMaster(relay.path, options=QUICK, connect=True)
    m.handle.timeout = SHORT
    return m


def bounded(call):
    """Runs `call` on a thread; its result or error, or a hang."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except Exception as e:  # noqa: BLE001  (any error of the family is an end)
            out["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(BOUND)
    out["hung"] = t.is_alive()
    return out


# the stream timer reports each error it counts as a RuntimeWarning
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("damage", [flip_high_length_bit, lengthen_into_the_next_frame, drop_byte, insert_byte])
def test_damaged_frame_during_a_read_costs_a_bounded_time(master, relay, peer, damage):
    shot = OneShot(damage)
    relay.toDriver = shot
    master.streamProcessDataStart(1, None, 10)
    stopped = False
    try:
        assert not master._pdTimedReading
        threading.Event().wait(0.3)
        peer.delay = 0.05  # the damaged frame comes while the read waits for its answer
        shot.armed = True
        read = bounded(lambda: master.read(1, 16))
        peer.delay = 0.0
        assert not read["hung"], "the read during the stream did not return"
        assert read.get("value") == b"Acme" or isinstance(read.get("error"), (T.DriverException,
                                                                               B.SerialTimeoutException))
        threading.Event().wait(0.6)
        assert shot.counter is not None
        stop = bounded(master.streamProcessDataStop)
        stopped = not stop["hung"]
        assert stopped, "the stream stop did not return"
        assert "error" not in stop, stop.get("error")
    finally:
        if not stopped:
            relay.cut()  # frees a reader that hangs on the line
    counters = {row[1][0] for row in stop["value"].rows}
    # the stream records on behind the damaged frame (counters wrap at 256),
    # from the frame right after it
    behind = {(shot.counter + k) % 256 for k in range(2, 30)}
    assert len(counters & behind) >= 10
    assert (shot.counter + 1) % 256 in counters
    assert master.streamProcessDataGetNumErrors() >= 1
    # the stop's confirmation answers nothing after it
    assert [master.read(1, 16) for _ in range(3)] == [b"Acme"] * 3
