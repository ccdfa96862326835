"""The ifm-IP base driver, its HTTP exchange, the IP master driver and the
device driver IfmIp against the ifm master peer on 127.0.18.2:80."""
import json
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from ifm_support import MASTER_IP, base, base_options, frontend, free_port, peer  # noqa: F401
from net_support import HTTP_REPLACED, replaced_between_exchanges
from peers.ifm import IfmPeer

B = P.IfmIpBaseDriver
NO_ACTIVATION = {"general": {"activatePorts": "off"}}


def test_construction_defaults_and_one_per_process(frontend):
    b = B(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}]})
    try:
        assert (b._httpTimeout, b._maxConnections, b._eventListenPort, b._eventListenerMaxConnections) == (
            10.0, 10, 8080, 20)
        assert (b._maxNumParallelDiscoveries, b._smobEnabled, b._timersEnabled, b._cbAdr) == (
            32, True, (1, 2), "/linquo")
        assert b.getDriverInfo() == {"name": "ifm-IP", "version": "1.6.13", "build": "0005", "date": "2024/11/21"}
        with pytest.raises(T.DriverException, match="^ifm-IP already active.$"):
            B(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}]})
    finally:
        b.close()
    B(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}]}).close()


def test_options(frontend, monkeypatch):
    monkeypatch.setattr(B, "_discoverTimeout", 5.0)
    b = B(None, base_options(httpTimeout=3, timeout=4, maxConnections="5", timersEnabled=[2],
                             smobEnabled=0, discoverTimeout=1.0, debugEventTimer=1))
    try:
        assert b._httpTimeout == 4 and b._maxConnections == 5 and b._timersEnabled == (2,)
        assert b._smobEnabled is False and B._discoverTimeout == 1.0
        assert [t for lv, t in frontend._logger.lines if lv == "deprecated"] == ["'httpTimeout': use 'timeout' instead."]
        pool = b._http
        b.refreshOptions({"maxConnections": 7})
        assert b._http is pool                     # without a time-out the pool stays
        b.refreshOptions({"timeout": 2.5})
        assert b._http is not pool and b._httpTimeout == 2.5
    finally:
        b.close()


def test_exchange_serialises_per_master(base, peer):
    peer.delay = 0.1
    threads = [threading.Thread(target=base._getTlgValue, args=(MASTER_IP, "/deviceinfo/vendor/getdata", None),
                                kwargs={"noLock": True}) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert peer.maxActive == 1
    assert list(base._masterThreadLocks) == [MASTER_IP]


def test_exchange_traces_and_request_id(base, peer, frontend):
    before = time.time()
    base._getTlg(MASTER_IP, "/deviceinfo/vendor/getdata", None, cid=99, auth=("admin", "secret"))
    assert base._lastEventCheckTime[MASTER_IP] >= before
    sent = json.loads(peer.model.requests[-1])
    assert sent["cid"] == base._cid and sent["auth"]["passwd"] == "c2VjcmV0"
    traces = [t for lv, t in frontend._logger.lines if lv == "debugSendRecv"]
    assert traces[0].endswith(',"auth":"***"}') and "c2VjcmV0" not in traces[0]
    assert traces[1].startswith("ifm-IP %s: recv " % MASTER_IP)


def test_exchange_failures(base, peer, frontend):
    peer.httpStatus = 204
    with pytest.raises(T.DriverException, match=r"^Failed to read request for 127.0.18.2: 204$"):
        base._getTlg(MASTER_IP, "/deviceinfo/vendor/getdata", None)
    peer.httpStatus = 200
    peer.closeMidReply = True
    with pytest.raises(T.RequestException) as e:
        base._getTlg(MASTER_IP, "/deviceinfo/vendor/getdata", None)
    assert e.value.code == 404


def test_connection_error_logged_once(base, frontend):
    down = "127.0.18.9"
    for _ in range(2):
        with pytest.raises(Exception) as e:
            base._getTlg(down, "x", None)
        assert not isinstance(e.value, T.LinquoException)
    assert base.hasConnectionError(down)
    lines = [t for lv, t in frontend._logger.lines if lv == "debug" and down in t]
    assert lines == ["ifm-IP %s: connection error" % down]
    p = IfmPeer(down)
    try:
        base._getTlg(down, "/deviceinfo/vendor/getdata", None)
    finally:
        p.close()
    assert not base.hasConnectionError(down)
    assert [t for lv, t in frontend._logger.lines if lv == "debug" and down in t][-1] == (
        "ifm-IP %s: connection back again" % down)


@pytest.mark.parametrize("target,setup", [
    ("no-such-host.invalid", None),
    ("127.0.18.9", None),
    (MASTER_IP, "malformed"),
])
def test_get_master_cannot_open(base, peer, target, setup):
    if setup == "malformed":
        peer.malformed = b"{not json"
    with pytest.raises(T.CouldNotOpenMasterException):
        base.getMaster(target)


def test_probe_and_full_connect(base, peer):
    m = base.getMaster(MASTER_IP)
    reg = P.IoddBaseDriver.commonDrivers
    assert reg.checkMasterDriver(MASTER_IP) and not m.connected() and m.numPorts == 0
    assert m._masterInfo["Serial Number"] == "000174210147"
    m.connect(NO_ACTIVATION)
    try:
        assert m.connected() and m.numPorts == 4 and m._timerWithIntervals == [1, 2]
        assert m.getPortMode(0) == P.PortmastDriver.Mode.OPERATE
        with pytest.raises(T.DriverException, match="already connected"):
            m.connect()
        assert m.read(0, 16) == b"ifm"
        assert m.write(0, 17, 0, b"\x01\xab") == 0 and peer.model.params[0][(17, 0)] == b"\x01\xab"
        peer.model.codes["/iolinkmaster/port[1]/iolinkdevice/iolwriteacyclic"] = 503
        assert m.write(0, 17, 0, b"\x01") == 503
        with pytest.raises(T.IOLinkException) as e:
            m.read(0, 99)
        assert e.value.code == 0x8011
        assert m.readProcessData(1, None) == b"\x0a\x0b"
    finally:
        m.disconnect()
    with pytest.raises(T.DriverException, match="already disconnected"):
        m.disconnect()


def test_port_modes_and_count(base, peer):
    peer.model.values["/iolinkmaster/port[2]/mode"] = 1
    peer.model.values["/iolinkmaster/port[3]/iolinkdevice/status"] = 0
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    try:
        Mode = P.PortmastDriver.Mode
        assert [m.getPortMode(p) for p in range(3)] == [Mode.OPERATE, Mode.SIO_INPUT, Mode.STARTUP]
        assert m._portModes[:3] == [Mode.OPERATE, Mode.SIO_INPUT, Mode.STARTUP]
        m.setPortConfig(1, Mode.SIO_OUTPUT)
        assert peer.model.values["/iolinkmaster/port[2]/mode"] == 2
        with pytest.raises(T.NotSupportedError):
            m.getStatusPdInvalid(0)
    finally:
        m.disconnect()


def test_link_check(base, peer):
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    try:
        n = len(peer.model.requests)
        m._checkMasterComm()
        assert len(peer.model.requests) == n       # a request less than 1 s ago
        base._lastEventCheckTime[MASTER_IP] -= 1.0
        m.disableEventChecking()
        m._checkMasterComm()
        assert len(peer.model.requests) == n
        m.enableEventChecking()
        m._checkMasterComm()
        assert json.loads(peer.model.requests[-1])["adr"] == "/deviceinfo/serialnumber/getdata"
    finally:
        m.disconnect()


def test_device_subscribes_its_events(base, peer):
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    try:
        dev = P.IfmIp(m, 2, None)
        assert dev.connect() is True
        url = "http://%s:%d/linquo" % (m._netip, m._netport)
        assert ("/iolinkmaster/port[3]/iolinkdevice/iolinkevent", url) in peer.model.subscriptions
        assert m._hasEventListener(2) and m._getEventCallbackAddr() in base._eventListenerThreads
        assert dev.read(16) == b"ifm"
        dev.disconnect()
        assert not m._hasEventListener(2) and not peer.model.subscriptions
        assert base._eventListenerThreads == {}
        with pytest.raises(T.NotConnectedException):
            dev.read(16)
    finally:
        m.disconnect()
    with pytest.raises(T.MasterNotConnectedException):
        P.IfmIp(m, 0, None)


def test_failed_subscription_leaves_port_polled(base, peer, frontend):
    peer.model.codes["/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged"] = 500
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    try:
        dev = P.IfmIp(m, 0, None)
        dev.connect()
        assert not m._hasEventListener(0)
        assert any(t.startswith("ifm failed to subscribe IO-Link events at 127.0.18.2 port 0: callback ")
                   for t in frontend._logger.texts("debug"))
        peer.model.values["/iolinkmaster/port[1]/iolinkdevice/iolinkevent"] = "00c0300000" + "0018"
        assert m.getStatusEventAvailable(0) is True
        port, event, _ = m.readEvent(0)
        assert port == 0 and event[0] == 0x1800
        dev.disconnect()
    finally:
        m.disconnect()


def test_disconnect_waits_for_a_tick_without_the_lock(base, peer):
    """The tick clears its flag under the master's lock: the device waits for
    it with the lock free and removes its subscription as soon as it clears."""
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    try:
        dev = P.IfmIp(m, 1, None)
        dev.connect()
        m._eventTimerCbActive = True
        returned, cleared = threading.Event(), []

        def tick_ends():
            time.sleep(0.3)
            with m._threadLock:
                m._eventTimerCbActive = False
                cleared.append("while the disconnect waited" if not returned.is_set() else "after it")
        t = threading.Thread(target=tick_ends)
        t.start()
        dev.disconnect()
        returned.set()
        t.join()
        assert cleared == ["while the disconnect waited"]
        assert not m._hasEventListener(1)
    finally:
        m.disconnect()


def test_disconnect_from_the_event_tick_does_not_wait_for_itself(base, peer):
    """A device disconnected by its master's event callback runs on the tick
    it would wait for: the flag of a running tick is not even asked."""
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    master_class = type(m)

    class TickRunning(master_class):
        asked = 0

        @property
        def _eventTimerCbActive(self):
            TickRunning.asked += 1
            return True

        @_eventTimerCbActive.setter
        def _eventTimerCbActive(self, value):
            pass

    timer = m._eventTimer
    try:
        dev = P.IfmIp(m, 1, None)
        dev.connect()
        assert m._hasEventListener(1)
        failed = []

        def tick():
            try:
                dev.disconnect()
            except Exception as e:  # noqa: BLE001  (reported below)
                failed.append(e)
        t = threading.Thread(target=tick)
        m._eventTimer, m.__class__ = t, TickRunning
        t.start()
        t.join(30)
        m.__class__, m._eventTimer = master_class, timer
        assert not t.is_alive() and not failed, failed
        assert TickRunning.asked == 0 and not m._hasEventListener(1)
    finally:
        m.__class__, m._eventTimer = master_class, timer
        m.disconnect()


def test_update_timeout_keeps_other_options(frontend):
    b = B(None, base_options(debugEventTimer=2, timeout=3.0))
    try:
        m_port = b._eventListenPort

        class Dev:
            baseDrv = b
        P.IfmIp._updateTimeout(Dev(), 30.81)
        assert b._httpTimeout == 30.81 and b.debugEventTimer == 2 and b._eventListenPort == m_port
        P.IfmIp._updateTimeout(Dev(), 5.0)
        assert b._httpTimeout == 30.81
    finally:
        b.close()


def test_discovery_of_an_address_and_blink(base, peer):
    bridge = base.discover(MASTER_IP)
    assert bridge.address == MASTER_IP
    base.discoveryBlink(MASTER_IP)
    assert json.loads(peer.model.requests[-1])["adr"] == "firmware/signal"


def test_device_description(base, peer):
    m = base.getMaster(MASTER_IP, NO_ACTIVATION, True)
    try:
        dev = P.IfmIp(m, 0, None)
        dev.connect()
        peer.model.params[0][(18, 0)] = b"AL2\x00\x00"
        desc = json.loads(repr(dev))["Portdev"]
        assert (desc["address"], desc["port"], desc["connected"]) == (MASTER_IP, 0, True)
        assert desc["deviceInfo"] == {"vendorName": "ifm", "productName": "AL2"}
        dev.disconnect()
    finally:
        m.disconnect()


def test_exchange_without_a_front_end(base, peer, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    assert base._getTlgValue(MASTER_IP, "/deviceinfo/vendor/getdata", None) == "ifm electronic gmbh"


def test_stop_event_callback_skips_polled_ports(base, peer):
    m = base.getMaster(MASTER_IP, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True)
    try:
        P.IoddBaseDriver.commonDrivers.addPort(MASTER_IP, 3, object())
        n = len(peer.model.requests)
        m._stopEventCallback()
        assert len(peer.model.requests) == n
        P.IoddBaseDriver.commonDrivers.removePort(MASTER_IP, 3, None)
    finally:
        m.disconnect()


@pytest.mark.parametrize("case", HTTP_REPLACED)
def test_a_value_replaced_between_exchanges_rules_the_next_one(base, peer, frontend, case, capsys):
    replaced_between_exchanges(case, base, MASTER_IP,
                               lambda: base._getTlg(MASTER_IP, "/deviceinfo/vendor/getdata", None), frontend,
                               lambda: capsys.readouterr().out)
