"""Common master logic against pure-Python equivalents, in the same run.

Run: python -m pytest bench/bench_common_master.py --benchmark-only
Each round makes N calls (or N passes over 8 ports); divide by N for one.
Pairs share a group: "cpp" is the system, "py" the Python equivalent.
"""
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

N = 1000
CM = B.CommonMasterDriver
PM = B.PortmastDriver
Mode, DS, IL, IOL = PM.Mode, PM.DataStorageCfg, PM.InspectionLevel, PM.IolVersion
EM, ET = B.Portdev.EventMode, B.Portdev.EventType
QUALIFIERS = [(i * 37) & 0xFF for i in range(N)]


# ---------------------------------------------------------------- raw event qualifiers

MODES = {0xC0: EM.APPEARED, 0x80: EM.DISAPPEARED, 0x40: EM.SINGLE_SHOT}
TYPES = {0x30: ET.ERROR, 0x20: ET.WARNING, 0x10: ET.NOTIFICATION}


def decode_cpp():
    for raw in QUALIFIERS:
        CM._evModeFromRaw(raw)
        CM._evTypeFromRaw(raw)


def decode_py():
    for raw in QUALIFIERS:
        m = raw & 0xC0
        t = raw & 0x30
        MODES.get(m, m)
        TYPES.get(t, t)


@pytest.mark.benchmark(group="event qualifier x1000")
@pytest.mark.parametrize("impl", [decode_cpp, decode_py], ids=["cpp", "py"])
def test_event_qualifier_x1000(benchmark, impl):
    benchmark(impl)


# ---------------------------------------------------------------- port configuration per port

class Family(CM):
    """A family with instant hooks; time.sleep is counted, not slept."""

    def __init__(self):
        CM.__init__(self, None, "127.0.0.9", {}, False, 8)
        self._portModes = [Mode.INACTIVE] * 8
        self._dioModes = [PM.DioMode.DISABLED] * 8

    @staticmethod
    def driverName():
        return "Bench"

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DS.DISABLED,
                      iolVer=IOL.IOL_11, inspLevel=IL.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False,
                      check=True):
        pass

    def getPortMode(self, port, noLock=False):
        return Mode.OPERATE

    def clearStatus(self, port):
        pass


class PyFamily(Family):
    """The same operations written in Python."""

    def _cfgToBackupMode(self, inspLevel, dsCfg, iolVer):
        compatible = inspLevel == IL.COMPATIBLE
        code = None
        if dsCfg == DS.DISABLED and inspLevel == IL.NO_CHECK:
            code = 0
        elif iolVer == IOL.IOL_10 and compatible and dsCfg == DS.DISABLED:
            code = 1
        elif iolVer == IOL.IOL_11 and compatible and dsCfg == DS.DISABLED:
            code = 2
        elif iolVer == IOL.IOL_11 and compatible:
            if dsCfg == DS.UPLOAD_DOWNLOAD:
                code = 3
            elif dsCfg == DS.DOWNLOAD:
                code = 4
        if code is None:
            raise T.NotSupportedError("%s does not support the given combination of DS config, "
                                      "inspection level and IO-Link revision: %s, %s, %s"
                                      % (self.driverName(), dsCfg, inspLevel, iolVer))
        return code, compatible

    def _parseDsMode(self, dsmode, port, statusOk, iolVerIn=None, noLock=False):
        ds, iolVer, insp = DS.DISABLED, IOL.IOL_11, IL.COMPATIBLE
        if dsmode == 0:
            insp = IL.NO_CHECK
            if iolVerIn is None and statusOk:
                page = self.readPage1(port, noLock=noLock)[0]
                if page and page.get("IO-Link Version ID") == "1.0":
                    iolVer = IOL.IOL_10
        elif dsmode == 1:
            iolVer = IOL.IOL_10
        elif dsmode == 3:
            ds = DS.UPLOAD_DOWNLOAD
        elif dsmode == 4:
            ds = DS.DOWNLOAD
        if iolVerIn is not None:
            iolVer = iolVerIn
        return insp, iolVer, ds

    def _updatePortCfg(self, port, pinCQ, pinDIO, lastPort, noLock, check=True):
        if pinCQ is not None:
            flag = pinCQ.activated()
            self._portModes[port] = pinCQ
            self._portsActivated[port] = flag
            if not flag:
                self.clearStatus(port)
        else:
            flag = self._portsActivated[port]
        if pinDIO is not None:
            self._dioModes[port] = pinDIO
        if not lastPort:
            return
        raise AssertionError("not measured")

    def _activateSetPortConfigs(self, ports, portMode, dscfg, logger, noLock):
        for port in ports:
            for attempt in range(2):
                self.setPortConfig(port, portMode, dsCfg=dscfg, lastPort=False, noLock=noLock)
                if self.getPortMode(port, noLock) == portMode:
                    break
        if ports:
            time.sleep(0.7)


IMPLS = [Family, PyFamily]


@pytest.fixture
def counted_sleep(monkeypatch):
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    return pauses


def calls_x1000(benchmark, f, *args):
    def run():
        for _ in range(N):
            f(*args)

    benchmark(run)
    return f(*args)


@pytest.mark.benchmark(group="cfgToBackupMode x1000")
@pytest.mark.parametrize("cls", IMPLS, ids=["cpp", "py"])
def test_cfg_to_backup_mode_x1000(benchmark, cls):
    got = calls_x1000(benchmark, cls()._cfgToBackupMode, IL.COMPATIBLE, DS.DOWNLOAD, IOL.IOL_11)
    assert got == (4, True)


@pytest.mark.benchmark(group="parseDsMode x1000")
@pytest.mark.parametrize("cls", IMPLS, ids=["cpp", "py"])
def test_parse_ds_mode_x1000(benchmark, cls):
    got = calls_x1000(benchmark, cls()._parseDsMode, 3, 1, True)
    assert got == (IL.COMPATIBLE, IOL.IOL_11, DS.UPLOAD_DOWNLOAD)


@pytest.mark.benchmark(group="updatePortCfg x1000")
@pytest.mark.parametrize("cls", IMPLS, ids=["cpp", "py"])
def test_update_port_cfg_x1000(benchmark, cls):
    m = cls()
    calls_x1000(benchmark, m._updatePortCfg, 2, Mode.OPERATE, None, False, False)
    assert m._portModes[2] == Mode.OPERATE and m._portsActivated[2] is True


PORTS = list(range(8))


def hooks_only(m):
    """The two hook calls per port that the step makes, made from Python."""
    for port in PORTS:
        m.setPortConfig(port, Mode.OPERATE, dsCfg=DS.DISABLED, lastPort=False, noLock=False)
        m.getPortMode(port, False) == Mode.OPERATE


@pytest.mark.benchmark(group="activateSetPortConfigs, 8 ports x1000")
@pytest.mark.parametrize("impl", ["cpp", "py", "hooks"])
def test_activate_set_port_configs_x1000(benchmark, counted_sleep, impl):
    m = (PyFamily if impl == "py" else Family)()
    step = m._activateSetPortConfigs

    def run():
        if impl == "hooks":
            for _ in range(N):
                hooks_only(m)
        else:
            for _ in range(N):
                step(PORTS, Mode.OPERATE, DS.DISABLED, None, False)

    benchmark(run)
    assert set(counted_sleep) <= {0.7}
