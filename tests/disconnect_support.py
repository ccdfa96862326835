"""A TCP master disconnected while its exchanges run, the scenario of the TCP
families (Turck, IQ2): the master stays disconnected, every read raises the
not-connected error and no socket is left open."""
import os
import random
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def settled(cond, secs=3.0):
    end = time.monotonic() + secs
    while not cond() and time.monotonic() < end:
        time.sleep(0.02)
    return cond()


def assert_stays_disconnected(master, read, fds):
    """Two reads after the disconnect: both refused, nothing reopened, and
    the descriptors back to `fds` once the peer has closed its side."""
    for _ in range(2):
        with pytest.raises(T.MasterNotConnectedException):
            read()
    assert not master.connected() and master.sock is None
    assert not B.IoddBaseDriver.commonDrivers.checkActiveMasterDriver(master.address)
    assert settled(lambda: open_fds() == fds), open_fds() ^ fds


def disconnect_scenario(master, read, fds, race):
    """A plain disconnect followed by reads, or `race_disconnect`."""
    if race:
        race_disconnect(master, read, fds)
    else:
        master.disconnect()
        assert_stays_disconnected(master, read, fds)


def race_disconnect(master, read, fds, cycles=15):
    """Disconnects while a reader thread reads in a loop: the reader ends with
    the not-connected error and the master stays disconnected."""
    for _ in range(cycles):
        if not master.connected():
            master.connect()
        errors = []
        first = threading.Event()

        def reader():
            while True:
                try:
                    read()
                except Exception as e:  # noqa: BLE001 - the test inspects it
                    errors.append(e)
                    return
                finally:
                    first.set()
        t = threading.Thread(target=reader)
        t.start()
        first.wait(5)
        time.sleep(random.uniform(0, 0.04))
        master.disconnect()
        t.join(10)
        assert not t.is_alive()
        assert [type(e) for e in errors] == [T.MasterNotConnectedException], errors
        assert_stays_disconnected(master, read, fds)
