"""Fixtures of the Aerwin tests: a fresh registry and statistics store, a
front-end with a logger that keeps every line and identification variables,
UDP peers on 127.0.0.x:5010 and the base driver over them."""
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from net_support import LevelLogger
from peers.aerwin_udp import AerwinUdpMaster
from peers.scaffold import made

D = B.IoddBaseDriver


# Direct parameter page 1 by address, every byte different, so that a read of
# the wrong address shows: 0 MasterCommand, 1 MasterCycleTime (3.0 ms),
# 2 MinCycleTime (1.0 ms), 3 M-sequence capability, 4 RevisionID, 5 and 6
# process-data lengths, 7-8 VendorID, 9-11 DeviceID, 12-13 FunctionID,
# 14 reserved, 15 SystemCommand.
PAGE_BY_ADDRESS = bytes([0x00, 0x1E, 0x0A, 0x2B, 0x11, 0x82, 0x83, 0x01, 0x23, 0x04, 0x56, 0x78,
                         0xC0, 0xC1, 0xC2, 0xC3])


def page_subindex_table(read):
    """(subindex, bytes read) for index 0, subindexes 0-16, and the table a
    reader of PAGE_BY_ADDRESS must give: 0 the whole page, k the byte at
    address k - 1."""
    got = [(k, read(k)) for k in range(17)]
    want = [(0, PAGE_BY_ADDRESS)] + [(k, PAGE_BY_ADDRESS[k - 1:k]) for k in range(1, 17)]
    return got, want


class Frontend:
    def __init__(self):
        self._logger = LevelLogger()
        self.noVar = set()

    def _getIndexVar(self, index):
        return None if index in self.noVar else {"name": "var%d" % index}


def close_drivers(made):
    """Disconnects every active master, then closes the base drivers."""
    for drv in made:
        for m in list(D.commonDrivers.getActiveMasterDrivers()):
            try:
                m.disconnect(force=True)
            except Exception:   # noqa: BLE001  (a test may have left it half gone)
                pass
        drv.close()


@pytest.fixture
def fe(monkeypatch):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))
    monkeypatch.setattr(D, "_masterIps", {})
    f = Frontend()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", f)
    yield f


@pytest.fixture
def peers():
    yield from made(AerwinUdpMaster)


@pytest.fixture
def udp(fe):
    """The base driver with short time-outs; its masters are disconnected afterwards."""
    made = []

    def make(options=None):
        opts = {"timeout": 0.2}
        opts.update(options or {})
        drv = P.AerwinIpBaseDriver(None, opts)
        made.append(drv)
        return drv
    yield make
    close_drivers(made)
    for t in threading.enumerate():
        if t.name == "connection timer":
            t.join(3)
    assert [t.name for t in threading.enumerate() if t.name == "connection timer"] == []
