"""Closes and waiters on one USB serial line.  A base driver's close ends
every wait on the line at once: the exchange in flight and the reads queued
behind it, each of which would otherwise first wait a whole time-out for
the late answer of the one before it.  A forced close that finds the master
streaming closes its port too, and a read after a close reports the closed
port."""
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from iq2_support import frontend  # noqa: F401  (fixture)
from peers.ifm import IfmUsbPeer
from peers.iq2 import Iq2PtyPeer
from peers.tmg import TmgPeer

# A read time-out long against the time a waiter may take to end on a loaded
# machine: a waiter that waited one for its predecessor's late answer shows.
TIMEOUT = 3.0
PROMPT = 1.5
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0, "timeout": TIMEOUT, "receiveRetries": 1}


def silence_iq2(peer):
    peer.faults.extend([("silence",)] * 1000)


def silence(peer):
    peer.silent = True


# family: (peer, base driver, silence, read)
FAMILIES = {
    "TMG": (TmgPeer, P.TmgUsbSerialBaseDriver, silence, lambda m: m.read(1, 16)),
    "ifm": (IfmUsbPeer, P.IfmUsbSerialBaseDriver, silence,
            lambda m: m._getTlgValue("/deviceinfo/vendor/getdata", None)),
    "IQ2": (Iq2PtyPeer, P.Iq2UsbSerialBaseDriver, silence_iq2, lambda m: m.read(0, 16)),
}


@pytest.fixture(params=sorted(FAMILIES))
def usb(request, frontend):  # noqa: F811  (fixture)
    """(base driver, master, peer, silence, read) of one family, connected."""
    makePeer, makeBase, silencer, read = FAMILIES[request.param]
    peer = makePeer()
    B._setSerialPorts(lambda: [peer.port_entry()])
    base = makeBase()
    master = base.getMaster(peer.path, dict(QUICK), connect=True)
    yield base, master, peer, silencer, read
    if master.connected():
        master.disconnect(force=True)
    base.close()
    B._setSerialPorts(None)
    peer.close()


def start_waiters(n, call):
    """`n` threads that each call `call` once; what each ended with and when."""
    ended = [None] * n

    def wait(i):
        try:
            call()
            ended[i] = ("returned", time.monotonic())
        except Exception as e:  # noqa: BLE001  (reported)
            ended[i] = (type(e).__name__, time.monotonic(), str(e))
    threads = [threading.Thread(target=wait, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    return threads, ended


@pytest.mark.parametrize("waiters", [1, 2, 4])
def test_a_base_close_ends_every_wait_on_a_silent_line_at_once(usb, waiters):
    base, master, peer, silencer, read = usb
    silencer(peer)
    threads, ended = start_waiters(waiters, lambda: read(master))
    time.sleep(0.5)  # one read in flight, the others queued behind it
    assert not any(ended)
    start = time.monotonic()
    base.close()
    took = time.monotonic() - start
    for t in threads:
        t.join(6 * TIMEOUT)
    # the line's error, or the family's own for a port already closed
    assert all(e[0] == "SerialException" or "port not open" in e[2] for e in ended), ended
    # at once, where each waiter used to wait a time-out for the one before
    assert max(e[1] for e in ended) - start < PROMPT, [e[1] - start for e in ended]
    # the close's own exchange gives the silent master one attempt
    assert took < TIMEOUT + PROMPT
    assert not master.connected() and master.handle is None


@pytest.mark.parametrize("usb", ["TMG"], indirect=True)
def test_a_forced_close_of_a_silent_streaming_master_closes_its_port(usb):
    base, master, peer, silencer, read = usb
    master.streamProcessDataStart(2, sampleTimeMs=20, timedSampling=False)
    assert master.isStreamingActive()
    port = master.handle
    silencer(peer)
    try:
        base.close()
    except T.DriverException as e:  # the stop the silent master never confirmed
        assert "Stream stop not confirmed" in str(e)
    assert not port.is_open and master.handle is None
    assert not master.isStreamingActive() and not master.connected()
    # the device can be opened again: nothing holds it exclusively
    again = P.TmgUsbSerialBaseDriver()
    try:
        peer.silent = False
        assert again.getMaster(peer.path, dict(QUICK), connect=True).connected()
    finally:
        again.close()


@pytest.mark.parametrize("call", ["read", "send"])
@pytest.mark.parametrize("usb", ["TMG"], indirect=True)
def test_a_call_after_the_close_reports_the_closed_port(usb, call):
    base, master, peer, silencer, read = usb
    base.close()
    calls = {"read": lambda: read(master), "send": lambda: master._sendTMGdata(b"\x05\x00\x02\x67\x00")}
    with pytest.raises(B.SerialException, match="Port is not open"):
        calls[call]()
