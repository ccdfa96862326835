"""USB serial masters over a pseudo-terminal peer: the port object, connect,
disconnect, options, status and event buffers, and reconnection."""
import collections
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from frontend import FrontEnd
from line_family import LineBase, Mode, DioMode, registry  # noqa: F401  (fixture)
from out_of_range import INF, SPANS, ids
from peers.line_master_peer import LineMasterPeer

OP, INACT, DI = Mode.OPERATE, Mode.INACTIVE, DioMode.DISABLED


@pytest.fixture
def peer():
    p = LineMasterPeer()
    yield p
    p.close()


@pytest.fixture
def base(registry, peer, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", FrontEnd())
    B._setSerialPorts(lambda: [peer.port_entry()])
    drv = LineBase()
    yield drv
    for master in list(registry._masters.values()):
        if master._connected:
            master.disconnect(force=True)
    drv.close()


def test_serial_errors_are_caught_by_the_host_clauses():
    assert B.SerialTimeoutException.__mro__[1:4] == (B.SerialException, TimeoutError, OSError)
    assert (B.SerialException.__module__, B.SerialTimeoutException.__module__) == ("velkor.base._PortdevBase",) * 2
    e = B.SerialException(2, "No such file or directory", "/dev/ttyNone")
    assert (e.errno, e.strerror, e.filename) == (2, "No such file or directory", "/dev/ttyNone")
    assert str(B.SerialTimeoutException("timed out")) == "timed out"


def test_opening_a_missing_port_is_a_port_error(base, peer):
    master = base.getMaster(peer.path, connect=True)
    h = master.handle
    h.close()
    h.port = peer.path + "-gone"
    with pytest.raises(B.SerialException) as e:
        h.open()
    assert (e.value.errno, e.value.filename) == (2, peer.path + "-gone")
    h.port = peer.path
    h.open()
    with pytest.raises(B.SerialException, match="^Port is already open.$"):
        h.open()


# Not a valid time-out for the port (ValueError) or beyond what its clock
# counts (OverflowError, as the host's own time-outs).
BAD_TIMEOUTS = [(v, ValueError if v != v or abs(v) == INF else e) for v, e in SPANS] + [(-1, ValueError)]


@pytest.mark.parametrize("value, error", BAD_TIMEOUTS, ids=ids(BAD_TIMEOUTS))
def test_time_outs_the_line_cannot_wait_are_refused(base, peer, value, error):
    h = base.getMaster(peer.path, connect=True).handle
    with pytest.raises(error):
        h.timeout = value
    with pytest.raises(error):
        type(h)(None, 115200, value)
    assert h.timeout == 2.3


def test_handle_reads_writes_and_times_out(base, peer):
    master = base.getMaster(peer.path, connect=True)
    h = master.handle
    assert (h.port, h.is_open, h.timeout) == (peer.path, True, 2.3)
    h.timeout = 60
    h.timeout = 0.05                                   # settable while open, the last value holds
    start = time.monotonic()
    assert h.read(10) == b""                           # silent line: empty within the time-out
    assert 0.04 < time.monotonic() - start < 30        # not the minute set before
    assert h.write(b"PORTS\n") == 6
    deadline = time.monotonic() + 5                    # the peer answers from its own thread
    while h.in_waiting < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert h.in_waiting == 2
    assert h.read(1) == b"4" and h.read(10) == b"\n"   # up to n bytes
    with pytest.raises(ValueError):
        h.timeout = -1
    h.close()
    assert not h.is_open
    with pytest.raises(B.SerialException) as e:
        h.read(1)
    assert e.value.errno is not None
    h.open()
    assert h.is_open


# -- connect and disconnect -------------------------------------------------------

def test_connect_brings_the_master_up(base, peer, registry):
    master = base.getMaster(peer.path, connect=True)
    assert master.connected() and master._connected
    assert registry.checkActiveMasterDriver(peer.path)
    assert master.numPorts == 4 and master._portModes == [INACT] * 4
    assert master.activations == 1
    info = master._masterInfo
    assert info["Serial Number"] == "SN-1"
    assert (info["USB VID"], info["USB PID"], info["USB Manufacturer"]) == (0x2843, 0x0207, "Acme GmbH")
    assert info["Product Code"] == "LH-4"
    assert peer.requests[:2] == ["INFO", "PORTS"]
    assert base.discoverCalls == [(peer.path, None, False)]   # no serial and special given
    assert master._getStat(None) is not None and master.stat.masterConnectDuration.count == 1
    with pytest.raises(T.DriverException, match="^Master %s already connected.$" % peer.path):
        master.connect()
    master.disconnect()
    assert master.handle is None and not master._connected
    assert not registry.checkActiveMasterDriver(peer.path)
    with pytest.raises(T.DriverException, match="^Master %s already disconnected.$" % peer.path):
        master.disconnect()
    # a second connect detects nothing again but activates again
    before = len(peer.requests)
    master.connect()
    assert [r for r in peer.requests[before:] if r.startswith(("PORTS", "MODE"))] == []
    assert master.activations == 2


def test_probe_connect_registers_only(base, peer, registry):
    master = base.getMaster(peer.path)
    assert not master._connected and master.handle is None
    assert master.numPorts == 0 and not hasattr(master, "activations")
    assert registry.checkMasterDriver(peer.path) and not registry.checkActiveMasterDriver(peer.path)
    master.connect(check=True)
    assert master._connected and master.numPorts == 0 and master.stat is None
    assert registry.checkActiveMasterDriver(peer.path)


def test_empty_product_code_is_named_from_the_usb_ids(base, peer):
    peer.info["Product Code"] = ""
    master = base.getMaster(peer.path)
    assert (master._masterInfo["Product Name"], master._masterInfo["Product Code"]) == (
        "TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0207")


def test_usb_info_rediscovers_only_without_serial_and_special(base, peer):
    master = base.getMaster(peer.path, connect=True)
    base.discoverCalls.clear()
    assert master.getUsbMasterInfo({"serial": None, "special": {}})["Serial Number"] is None
    assert base.discoverCalls == []
    info = master.getUsbMasterInfo()
    assert base.discoverCalls == [(peer.path, None, False)]
    assert info["Serial Number"] == "SN-1" and info["USB PID"] == 0x0207
    peer.info = {}
    assert master.getUsbMasterInfo() == {}              # an empty answer is returned as it is
    assert len(base.discoverCalls) == 1


@pytest.mark.parametrize("failure", ["missing", "silent"])
def test_failed_open_leaves_no_port(base, peer, registry, failure):
    if failure == "missing":
        with pytest.raises(T.CouldNotOpenMasterException, match="No such file"):
            base.getMaster("/dev/no-such-usb-master")
        return
    master = base.getMaster(peer.path)
    peer.silent = True
    master.refreshOptions({"timeout": 0.02})
    with pytest.raises(T.DriverException, match="^Failed to connect to %s$" % peer.path):
        master.connect()
    assert peer.requests.count("INFO") == 11             # the probe's and ten attempts
    assert master.handle is None and not registry.checkActiveMasterDriver(peer.path)
    assert master.getUsbMasterInfo() is None


def test_refused_activation_closes_the_port(base, peer, registry):
    master = base.getMaster(peer.path)
    registry.addActiveMasterDriver(peer.path, master)     # taken already
    with pytest.raises(T.DriverException, match="Active master already registered"):
        master.connect()
    assert master.handle is None and not master._connected
    registry.removeActiveMasterDriver(peer.path)
    master.connect()                                      # the port is free again
    assert master.connected()


def test_lost_port_can_be_disconnected_without_port_writes(base, peer, registry):
    master = base.getMaster(peer.path, connect=True)
    peer.unplug()
    with pytest.raises(B.SerialException):
        master.getPortConfig(0)
    assert master.hasConnectionError() and not master.connected() and master._connected
    master.disconnect({"disconnectPortMode": "INACTIVE"})
    assert master.handle is None and not master._connected and peer.sets() == []
    assert not registry.checkActiveMasterDriver(peer.path)


def test_disconnect_with_connected_devices_needs_force(base, peer, registry):
    master = base.getMaster(peer.path, connect=True)

    class Dev:
        _connectediodd = None
        def connected(self):
            return True
        def disconnect(self, options=None):
            registry.removePort(peer.path, 1, None)

    registry.addPort(peer.path, 1, Dev())
    with pytest.raises(T.LinquoException, match="Use force"):
        master.disconnect()
    assert master.connected()
    master.disconnect(force=True)
    assert master.handle is None


@pytest.mark.parametrize("options,retries,timeout", [
    ({"receiveRetries": 0}, 1, 2.3),
    ({"receiveRetries": 2.7}, 2, 2.3),
    ({"receiveRetries": -4, "timeout": 5}, 1, 5),
    ({"receiveRetries": None, "timeout": None}, 3, 2.3),
    ({}, 3, 2.3),
    (None, 3, 2.3),
])
def test_refresh_options(base, peer, options, retries, timeout):
    master = base.getMaster(peer.path, connect=True)
    master.refreshOptions(options)
    assert (master._recvRetries, master._timeout, master.handle.timeout) == (retries, timeout, timeout)


def test_status_counters_and_event_buffer(base, peer):
    master = base.getMaster(peer.path, connect=True)
    master.disableEventChecking(); master.disableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 1
    master._lostDevice[1] = True
    master._wrongDevice[1] = True
    master.clearStatus(1)
    master.clearStatus(3)
    assert master._lostDevice == {1: False} and master._wrongDevice == {1: False}
    assert master._getWrongDeviceInfo(1) is False and master._getWrongDeviceInfo(2) is None

    assert master._readEventBuffer() == (None, None)
    master.events = {0: collections.deque(["e0"]), 2: collections.deque(["e2a", "e2b"])}
    master.eventOrder.extend([2, 0, 2])
    assert master._readEventBuffer(3) == (None, None)
    assert list(master.eventOrder) == [2, 0, 2]
    assert master._readEventBuffer(0) == (0, "e0")
    assert master._readEventBuffer() == (2, "e2a")
    master.events[2].clear()
    assert master._readEventBuffer() == (None, None)   # the order entry is consumed anyway
    assert list(master.eventOrder) == [] and master.polls == 5


# -- reconnection -------------------------------------------------------------------

def configured(base, peer, path=None):
    master = base.getMaster(path or peer.path, connect=True)
    master.setPortConfig(1, OP, DI)
    master.setPortConfig(3, Mode.SIO_INPUT, DI)
    peer.requests.clear()
    base.discoverCalls.clear()
    return master


def test_reconnect_without_port_does_nothing(base, peer):
    master = base.getMaster(peer.path)
    assert master.reconnect() is None and peer.requests == ["INFO"]
    master._reconfigurePorts((), ())                      # no ports: no last port to check
    assert peer.requests == ["INFO"]


def test_reconnect_in_place_restores_changed_ports_only(base, peer):
    master = configured(base, peer)
    handle = master.handle
    peer.modes[1] = ("INACTIVE", "DISABLED")              # the master forgot port 1
    master.reconnect()
    assert master.handle is handle and handle.is_open and base.discoverCalls == []
    assert peer.sets() == ["SET 1 OPERATE DISABLED"]
    assert peer.requests[-1] == "PD 3"                     # last port not activated: process data


def test_replug_under_a_new_path(base, peer, registry):
    master = configured(base, peer)
    master.setPortConfig(3, OP, DI)
    master.refreshOptions({"timeout": 0.7})
    old = peer.path
    registry.addPort(old, 2, type("Dev", (), {"_connectediodd": None, "connected": lambda s: True})())
    peer.unplug()
    peer.replug()
    master.reconnect()
    assert master.address == peer.path != old
    assert registry.getMasterDriver(peer.path) is master and not registry.checkMasterDriver(old)
    assert registry.checkActiveMasterDriver(peer.path) and list(registry.getPorts(peer.path)) == [2]
    assert master.handle.port == peer.path and master.handle.timeout == 0.7
    assert base.discoverCalls[-1] == (None, {"usbpid": 0x0207, "serial": "SN-1"}, True)
    assert peer.sets()[-2:] == ["SET 1 OPERATE DISABLED", "SET 3 OPERATE DISABLED"]
    assert peer.requests[-1] == "READ 3 0"                  # last port in OPERATE: index 0
    registry.removePort(peer.path, 2, None)


def test_replug_unopenable_path_fails_without_waiting_for_itself(base, peer, tmp_path):
    # The master's port is a link to the pty; once the cable is pulled it is
    # listed still, but leads nowhere.  (The pty's own path would not do:
    # another run on the machine may have a new pty under that number by then.)
    link = tmp_path / "ttyUSB0"
    link.symlink_to(peer.path)
    B._setSerialPorts([dict(peer.port_entry(), device=str(link))])
    master = configured(base, peer, str(link))
    peer.unplug()
    link.unlink()
    link.symlink_to(tmp_path / "gone")
    done = []
    t = threading.Thread(target=lambda: done.append(pytest.raises(T.DriverException, master.reconnect)))
    t.start()
    t.join(10)
    assert done, "reconnect hangs"
    assert str(done[0].value) == "Failed to reconnect: Line Hub, serial SN-1"
    assert not master._threadLock.locked()


def test_replug_not_found(base, peer):
    master = configured(base, peer)
    handle = master.handle
    peer.unplug()
    B._setSerialPorts([])
    with pytest.raises(T.DriverException, match="^Master not found: Line Hub, serial SN-1$"):
        master.reconnect()
    assert master.handle is handle and not master._threadLock.locked()


def test_replug_of_another_master_does_not_match(base, peer):
    master = configured(base, peer)
    peer.unplug()
    peer.info["Vendor ID"] = 0x999                          # same USB identity, other IO-Link vendor
    peer.replug()
    with pytest.raises(T.DriverException, match="^Master not found"):
        master.reconnect()
