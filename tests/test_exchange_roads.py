"""Every family's exchange taken both ways: by a driver whose classes
override none of the steps (the steps then run directly, without calls
through the object) and by drivers whose steps are replaced from Python,
each replacement calling the step it replaces: a Python subclass of the
master, and the base driver's class changed after it was made (a base
driver is registered by its class, so it is not subclassed).  Against the
family's peer, both roads send the same requests and give the same results,
errors, log lines and statistics, also when the peer misbehaves (a broken
reply, a reply twice, a closed connection)."""
import socket
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

_store = B.IoddBaseDriver.globalStat
import velkor.base._Portdev as P  # noqa: E402
B.IoddBaseDriver.globalStat = _store
from net_support import Frontend  # noqa: E402
from program_changes import ACTIONS  # noqa: E402
from peers.aerwin_udp import AerwinUdpMaster  # noqa: E402
from peers.ifm import IfmPeer  # noqa: E402
from peers.iq2 import Iq2TcpPeer  # noqa: E402
from peers.rest import RestPeer  # noqa: E402
from peers.turck import TurckPeer  # noqa: E402

D = B.IoddBaseDriver


def passing(cls, names, seen):
    """A subclass of `cls` whose methods `names` note their call and hand on."""
    def step(name):
        def method(self, *args, **kwargs):
            seen.add(name)
            return getattr(super(sub, self), name)(*args, **kwargs)
        return method
    sub = type("Passing" + cls.__name__, (cls,), {n: step(n) for n in names})
    return sub


def replace_steps(monkeypatch, cls, names, seen):
    """Replaces the methods `names` of `cls` by ones that note their call and
    call the method they replace."""
    def step(name, orig):
        def method(self, *args, **kwargs):
            seen.add(name)
            return orig(self, *args, **kwargs)
        return method
    for name in names:
        monkeypatch.setattr(cls, name, step(name, getattr(cls, name)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LISTEN_PORT = free_port()  # one port for both roads: it is in the requests


def ifm_road(monkeypatch, slow, seen):
    peer = IfmPeer("127.0.18.2")
    master_cls = P.IfmIpMasterDriver
    if slow:
        replace_steps(monkeypatch, P.IfmIpBaseDriver, ["_sendRcv", "postHttp", "_reqHttp"], seen)
        master_cls = passing(master_cls, ["read", "_getTlgValue"], seen)
    base = P.IfmIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}],
                           "eventListenerPort": LISTEN_PORT, "timeout": 3.0})
    opts = base.getOptions({"general": {"activatePorts": "off", "eventCheckPeriod": 0}})
    master = master_cls(base, "127.0.18.2", opts, True)
    dev = P.IfmIp(master, 0, None)
    dev.connect()
    dev.objects = {"base": base, "master": master}

    def close():
        dev.disconnect()
        master.disconnect()
        base.close()
        peer.close()
    return dev, lambda: list(peer.model.requests), close, peer.ip


def rest_road(monkeypatch, slow, seen):
    peer = RestPeer("127.0.0.61")
    if slow:
        replace_steps(monkeypatch, P.RestIpBaseDriver, ["_sendRcv", "getHttp", "_reqHttp"], seen)
    base = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
    master = base.getMaster(peer.address, {"general": {"eventCheckPeriod": 0, "checkDevSetPortRepeats": 0}}, True)

    class Dev:
        stat = master._getStat(0)

        def read(self, index):
            return master.read(0, index, 0, self.stat)

    Dev.objects = {"base": base, "master": master}

    def close():
        master.disconnect()
        base.close()
        peer.close()
    return Dev(), lambda: [r[:3] for r in peer.requests], close, peer.address


TCP_STEPS = ["_tcpWriteRead", "_tcpWriteReadLock", "_tcpWriteReadNoLock", "_tcpWriteNoLock", "_tcpReadNoLock"]


def turck_road(monkeypatch, slow, seen):
    peer = TurckPeer("127.0.0.194", udp=False)
    peer.params[(0, 16, 0)] = b"Turck"
    B._setHostInterfaces([(socket.AF_INET, peer.ip, "255.255.255.255", peer.ip)])
    master_cls = P.TurckIpMasterDriver
    if slow:
        master_cls = passing(master_cls, TCP_STEPS + ["_tcpReplyLength"], seen)
    base = P.TurckIpBaseDriver()
    try:
        master = master_cls(base, peer.ip, base.getOptions({"Turck-IP": {"eventCheckPeriod": 0}}), True)
    except BaseException:
        base.close()
        peer.close()
        B._setHostInterfaces(None)
        raise

    class Dev:
        stat = master._getStat(0)

        def read(self, index):
            return master.read(0, index, 0, self.stat)

        def fault(self, kind):
            peer.misbehave(kind, 0.05)

    Dev.objects = {"base": base, "master": master}

    def close():
        master.disconnect()
        base.close()
        peer.close()
        B._setHostInterfaces(None)
    return Dev(), lambda: [r for _, r in peer.requests], close, peer.ip


def iq2_road(monkeypatch, slow, seen):
    peer = Iq2TcpPeer("127.0.0.95")
    peer.parameters[5] = b"\x01\x02"
    master_cls = P.Iq2IpMasterDriver
    if slow:
        master_cls = passing(master_cls, ["_iolCmd", "_iq2comm", "_iq2sendRcv", "_iq2sendRcvLock",
                                          "_iq2sendRcvNoLock", "_tcpWriteNoLock"], seen)
    base = P.Iq2IpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}]})
    try:
        # the connect and the plain reads with the default time-out, which a
        # loaded machine does not reach; the misbehaviours with a short one
        master = master_cls(base, peer.address, base.getOptions({"IQ2-IP": {"eventCheckPeriod": 0}}), True)
    except BaseException:
        base.close()
        peer.close()
        raise

    class Dev:
        stat = master._getStat(0)

        def read(self, par):
            return master._readParam(par, self.stat)

        def fault(self, fault):
            master.tcpTimeout = 0.3
            peer.faults.append(fault)

    Dev.objects = {"base": base, "master": master}

    def close():
        master.disconnect()
        base.close()
        peer.close()
    return Dev(), lambda: list(peer.requests), close, peer.address


def aerwin_road(monkeypatch, slow, seen):
    peer = AerwinUdpMaster("127.0.0.72", isdu={(16, 0): b"aer-win", (99, 0): 0x11})
    B._setHostInterfaces([(socket.AF_INET, peer.host, "255.255.255.255", peer.host)])
    if slow:
        replace_steps(monkeypatch, P.AerwinIpBaseDriver, ["_sendRcv", "_sendRcvNoLock"], seen)
    base = P.AerwinIpBaseDriver(None, {"timeout": 0.3})
    master = base.getMaster(peer.host, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True)
    # The idle link's refresh is a request of its own, sent when a slow run
    # leaves the link idle long enough: the roads compare only the reads'.
    master._refreshConnTimer.cancel()

    class Dev:
        stat = master._getStat(0)
        copies = 0

        def read(self, index):
            try:
                return master.read(0, index, 0, self.stat)
            finally:
                # The peer sends a reply's copy just after the reply: the
                # read after waits until it is sent, so that each road finds
                # it at the start of the same exchange, however fast it runs.
                end = time.monotonic() + 10
                while peer.duplicates < self.copies and time.monotonic() < end:
                    time.sleep(0.001)
                assert peer.duplicates >= self.copies, "the peer's copy of its reply was not sent"

        def fault(self, kind):
            self.copies += kind == "dup"
            peer.plan.append([kind])

    Dev.objects = {"base": base, "master": master}

    def close():
        master.disconnect()
        base.close()
        peer.close()
        B._setHostInterfaces(None)
    return Dev(), lambda: [d for d, _ in peer.requests], close, peer.host


# family: (road, index read, index missing, peer misbehaviours, statistic)
ROADS = {"ifm": (ifm_road, 16, 99, [], "receiveDuration"),
         "rest": (rest_road, 16, 99, [], "receiveDuration"),
         "turck": (turck_road, 16, 99, ["bad-crc", "duplicate", "close", "split", "other-kind"],
                   "sendReceiveDuration"),
         "aerwin": (aerwin_road, 16, 99, ["dup", "wrongindex"], "receiveDuration"),
         "iq2": (iq2_road, 5, 99, [("close", 2), ("raw", b"\x00"), ("split", 3, 0.02), ("badsum",),
                                   ("silence",)], "receiveDuration")}


def run(monkeypatch, family, slow):
    make, index, missing, faults, stat = ROADS[family]
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    fe = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    seen = set()
    dev, requests, close, address = make(monkeypatch, slow, seen)
    try:
        results = [dev.read(index) for _ in range(3)]
        with pytest.raises(Exception) as err:
            dev.read(missing)
        results.append((type(err.value), str(err.value)))
        for fault in faults:
            dev.fault(fault)
            for _ in range(2):  # the one with the misbehaviour, the next one
                try:
                    results.append(dev.read(index))
                except Exception as e:
                    results.append((type(e), str(e)))
        # The peer's address (with its port of this run) as one name.
        log = [(level, text.replace(address, "<peer>")) for level, text in fe._logger.lines]
        return {"results": results, "requests": requests(), "log": log, "seen": seen,
                "stat": getattr(dev.stat, stat).count}
    finally:
        close()


@pytest.mark.parametrize("family", sorted(ROADS))
def test_both_roads_give_the_same_exchange(monkeypatch, family):
    direct = run(monkeypatch, family, slow=False)
    through = run(monkeypatch, family, slow=True)
    assert direct["seen"] == set() and through["seen"]
    assert direct["results"] == through["results"]
    assert direct["requests"] == through["requests"]
    assert direct["log"] == through["log"]
    assert direct["stat"] == through["stat"] > 0


# family: the steps an exchange of its read takes, by the object that has
# them (an HTTP master takes its base driver's `_sendRcv` when it is made:
# what the base driver has later is its requests' steps)
STEPS = {"aerwin": [("base", "_sendRcv"), ("base", "_sendRcvNoLock")],
         "ifm": [("base", "postHttp"), ("base", "_reqHttp"), ("master", "_getTlgValue")],
         "rest": [("base", "getHttp"), ("base", "_reqHttp")],
         "turck": [("master", n) for n in ["_tcpWriteRead", "_tcpWriteReadLock", "_tcpWriteReadNoLock",
                                           "_tcpWriteNoLock", "_tcpReadNoLock", "_tcpReplyLength"]],
         "iq2": [("master", n) for n in ["_iolCmd", "_iq2comm", "_iq2sendRcv", "_iq2sendRcvLock",
                                         "_iq2sendRcvNoLock", "_tcpWriteNoLock"]]}


@pytest.mark.parametrize("action", sorted(ACTIONS))
@pytest.mark.parametrize("family, holder, name", [(f, h, n) for f in sorted(STEPS) for h, n in STEPS[f]])
def test_a_step_changed_while_in_use_is_taken_from_the_next_exchange(monkeypatch, family, holder, name, action):
    """The direct road taken first, then the step changed on the object, its
    class or by a class assignment: the next read takes the new step, with
    the same result; after the change is undone, no read takes it."""
    make, index = ROADS[family][:2]
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend())
    dev, _, close, _ = make(monkeypatch, False, set())
    calls = []

    def standin(step, obj, *args, **kw):
        calls.append(name)
        return step(obj, *args, **kw)
    try:
        first = dev.read(index)
        undo = ACTIONS[action](dev.objects[holder], name, standin)
        try:
            assert dev.read(index) == first
            assert calls, "the changed step was not taken"
        finally:
            undo()
        del calls[:]
        assert dev.read(index) == first
        assert calls == []
    finally:
        close()
