"""Fixtures of the TMG network tests: a fresh registry and statistics store,
a front-end whose logger keeps every line, UDP peers on 127.0.0.x:1999, the
base driver (local port 2000, broadcasts pointed at the relay 127.0.0.9)
and a master connected to a peer.

The base driver binds the fixed port 2000: the tests run one at a time."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from peers.scaffold import made
from peers.tmg_udp import Relay, TmgUdpPeer, discovery_answer, event, send_from, tg  # noqa: F401
from tmg_usb_setup import FrontEnd, Lines, P, frontend  # noqa: F401

D = B.IoddBaseDriver
PM = B.PortmastDriver
A1, A2, A3 = "127.0.0.2", "127.0.0.3", "127.0.0.4"
RELAY = "127.0.0.9"
INTERFACES = [{"addr": RELAY, "netmask": "/32"}]
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0}
BASE_OPTIONS = {"timeout": 0.2, "interfaces": INTERFACES}


def new_base(options=None):
    """A base driver whose broadcasts go to the relay only."""
    opts = dict(BASE_OPTIONS, **(options or {}))
    if "interfaces" not in opts:
        raise AssertionError("a TMG base driver in the tests needs loopback interfaces")
    return P.TmgIpBaseDriver(options=opts)


@pytest.fixture
def registry(monkeypatch, frontend):
    # a small vendor table: the package table is not loaded (other suites check it unloaded)
    monkeypatch.setattr(PM, "_vendors", {888: "Balluff GmbH", 0x2843: "TMG Technologie und Engineering GmbH"})
    monkeypatch.setattr(PM, "_vendorsVersion", PM._vendorsVersion)
    monkeypatch.setattr(D, "_masterIps", {})
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics([P.TmgIp]))
    yield D.commonDrivers


@pytest.fixture
def peers():
    yield from made(lambda address=A1, **kwargs: TmgUdpPeer(address, **kwargs))


@pytest.fixture
def peer(peers):
    return peers(A1)


@pytest.fixture
def base(registry, peers):
    drv = new_base()
    yield drv
    for master in list(registry._masters.values()):
        if master._connected:
            master.disconnect(force=True)
    drv.close()


@pytest.fixture
def master(base, peer):
    m = base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
    peer.requests.clear()
    return m
