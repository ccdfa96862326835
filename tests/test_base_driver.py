import gc
import json
import subprocess
import sys
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from fakes import Frontend

D = B.IoddBaseDriver


@pytest.fixture
def registry(monkeypatch):
    reg = T.CommonDriverManager()
    monkeypatch.setattr(D, "commonDrivers", reg)
    return reg


class SimBase(D):
    """A family base driver following the constructor protocol of every family."""

    @staticmethod
    def driverName():
        return "Sim"

    def __init__(self, driverPaths=None, options=None, portNumbering=0):
        self._active = False
        if D.commonDrivers.checkBaseDriverActive(type(self)):
            raise T.DriverException(self.driverName() + " already active.")
        super().__init__(driverPaths, options, portNumbering)
        self._version, self._build, self._datum = "1.2", "7", "2024-01-01"
        self._active = True
        self.refreshOptions(options)
        D.commonDrivers.addBaseDriver(self)


class Master:
    """What the registry needs of a master driver of the Sim family."""

    def __init__(self, base, address):
        self.base = base
        D.commonDrivers.addMasterDriver(address, self)

    def getBaseDriverType(self):
        return type(self.base)

    def driverName(self):
        return self.base.driverName()


# ---- class statement

def test_class_wide_state_and_member_kinds():
    assert D.__bases__ == (object,)
    assert D.__doc__ == "Abstract IODD base driver."
    assert type(D.commonDrivers) is T.CommonDriverManager
    initial = {"globalStat": None, "_basemaster": None, "_loop": None, "_thread": None, "_loop_uses": 0,
               "dbgLocks": False, "_plotBackend": B.PlotBackendEnum.AUTO, "_numPlotApps": 0,
               "_numStreamingActive": 0, "_numStreamPlottingActive": 0, "FigureCanvas": None,
               "QtCore": None}
    names = [k for k in vars(D) if not k.startswith("__") or k in ("__init__", "__del__", "__repr__")]
    assert names[:14] == ["commonDrivers", "globalStat", "_basemaster", "_masterIps", "_loop", "_thread",
                          "_loop_uses", "dbgLocks", "_plotBackend", "_numPlotApps", "_numStreamingActive",
                          "_numStreamPlottingActive", "FigureCanvas", "QtCore"]
    # The initial values as a fresh process sees them: other suites of this run may have
    # loaded the vendor module (which creates the statistics store) or used the loop.
    code = ("import json, velkor.base._PortdevBase as B; D = B.IoddBaseDriver; "
            "print(json.dumps({n: repr(getattr(D, n)) for n in %r}))" % (list(initial),))
    fresh = json.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                      check=True).stdout)
    for name, value in initial.items():
        assert fresh[name] == repr(value), name
    assert names[14:] == [
        "__init__", "getDriverInfo", "getDriverVersion", "getMaster", "connect", "discover",
        "discoveryBlink", "refreshOptions", "isValid", "close", "getOptions", "_getStat", "_genMasterBridge",
        "_registerMasterIp", "registerLoop", "unregisterLoop", "_run_event_loop", "_hasMasterIp",
        "clearMasterIps", "__del__", "__repr__", "isAsync", "driverName", "getMasterDriverType", "getGui",
        "exist", "optionsCopy", "getDriverOptions", "getBaseMaster", "updateDriverOptions",
        "getModuleVersions", "isIpAddress", "numStreamingActive", "numStreamPlottingActive", "sleep",
        "_isTkType", "_isPySide6Type", "_isQt6Type", "_isQtType", "isPlotFrame", "isPlotCanvas",
        "setPlotBackend", "getPlotBackend", "getThreadingLock", "_targetToAddress", "_vidToStr",
        "_getSetValue"]
    statics = {k for k, v in vars(D).items() if isinstance(v, staticmethod)}
    assert statics == set(names[names.index("registerLoop"):]) - {"__del__", "__repr__"}


def test_constructor_sets_instance_state_in_order():
    d = D(["/opt/drivers"], {"debugEventTimer": 3}, 1)
    assert list(vars(d)) == ["_threadLock", "_active", "portNumbering", "_version", "_build", "_datum",
                             "debugEventTimer"]
    assert type(d._threadLock) is type(threading.Lock())
    assert (d._active, d.portNumbering, d._version, d.debugEventTimer) == (False, 1, None, 0)
    assert D()._threadLock is not d._threadLock


ABSTRACT = [
    (lambda d: d.getMaster("1.2.3.4")),
    (lambda d: d.getMaster(target="1.2.3.4", options=None, connect=True)),
    (lambda d: d.connect("1.2.3.4")),
    (lambda d: d.discover(address=None, options=None, match=None)),
    (lambda d: d.discoveryBlink(target="1.2.3.4")),
    (lambda d: D.driverName()),
    (lambda d: D.getMasterDriverType()),
    (lambda d: D.exist(searchPaths=None)),
    (lambda d: d.getDriverInfo()),
    (lambda d: d.getOptions({})),
    (lambda d: d._registerMasterIp("1.2.3.4")),
]


@pytest.mark.parametrize("call", ABSTRACT)
def test_abstract_operations_raise(call):
    with pytest.raises(T.NotImplementedAbstract, match="^Abstract not implemented$"):
        call(D())


# ---- lifecycle

def test_lifecycle_register_refuse_render_close(registry):
    sim = SimBase()
    assert sim.isValid() is True and registry.getBaseDriver(SimBase) is sim
    with pytest.raises(T.DriverException, match=r"^Sim already active\.$"):
        SimBase()
    assert registry.getBaseDriver(SimBase) is sim
    assert repr(sim) == (
        '{\n    "IoddBaseDriver": {\n        "libaryName": "Sim",\n        "driverInfo": {\n'
        '            "name": "Sim",\n            "version": "1.2",\n            "build": "7",\n'
        '            "date": "2024-01-01"\n        }\n    }\n}')
    sim.close()
    assert sim.isValid() is False and not registry.checkBaseDriverActive(SimBase)
    assert repr(sim) == '{\n    "IoddBaseDriver": "invalid"\n}'
    sim.close()  # a second close changes nothing more
    assert sim.isValid() is False
    again = SimBase()
    assert registry.getBaseDriver(SimBase) is again


def test_close_removes_the_familys_masters_with_force(registry):
    sim = SimBase()
    Master(sim, "127.0.0.5")
    sim.close()
    assert not registry.checkMasterDriver("127.0.0.5")


def test_closing_a_stale_driver_leaves_the_live_one_alone(registry):
    stale = SimBase()
    stale.close()
    live = SimBase()
    Master(live, "127.0.0.5")
    stale.close()
    assert registry.getBaseDriver(SimBase) is live and live.isValid()
    assert registry.checkMasterDriver("127.0.0.5")
    # a stale object still marked valid closes only itself when destroyed
    ghost = SimBase.__new__(SimBase)
    D.__init__(ghost)
    ghost._active = True
    del ghost
    gc.collect()
    assert registry.getBaseDriver(SimBase) is live and live.isValid()
    live.close()
    assert not registry.checkMasterDriver("127.0.0.5")


def test_destructor_closes_a_valid_unregistered_driver_and_swallows_its_error(registry):
    closed = []

    class Fam(SimBase):
        def close(self):
            closed.append(self._version)
            raise T.DriverException("close failed")

    d = Fam.__new__(Fam)
    D.__init__(d)
    d._version, d._active = "9", True
    del d
    gc.collect()
    assert closed == ["9"]
    d = Fam.__new__(Fam)
    D.__init__(d)
    del d  # inactive: no close
    gc.collect()
    assert closed == ["9"]


def test_replacing_the_registry_finalises_its_drivers_against_the_new_one():
    # The old registry's end finalises a driver only it held, whose close
    # looks the registry up again: it must get the new one, never the one
    # being destroyed (in a child: the fault is a crash).
    code = """if True:
        import velkor.base.Toolkin as T, velkor.base._PortdevBase as B
        import weakref
        D = B.IoddBaseDriver

        class Fam(D):
            @staticmethod
            def driverName():
                return "Fam"

            def __init__(self):
                super().__init__()
                self._active = True
                D.commonDrivers.addBaseDriver(self)

        for _ in range(3):
            D.commonDrivers = T.CommonDriverManager()
            gone = weakref.ref(Fam())
            D.commonDrivers.getBaseDriver(Fam)
            D.commonDrivers = T.CommonDriverManager()
            print(gone() is None, D.commonDrivers.checkBaseDriverActive(Fam))
    """
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.split()) == (0, ["True", "False"] * 3), run.stderr[-2000:]


def test_driver_info_needs_the_familys_version():
    d = SimBase.__new__(SimBase)
    D.__init__(d)
    with pytest.raises(RuntimeError, match="^No info for driver: Sim$") as e:
        d.getDriverVersion()
    assert not isinstance(e.value, T.LinquoException)
    d._version = "2.0"
    assert d.getDriverInfo() == {"name": "Sim", "version": "2.0", "build": None, "date": None}
    assert list(d.getDriverInfo()) == ["name", "version", "build", "date"]
    assert d.getDriverVersion() == "2.0"
    d._active = True
    d.getDriverInfo = lambda: None
    assert '"driverInfo": "undefined"' in repr(d)
    d._active = False


def test_inactive_rendering_needs_no_driver_name():
    assert repr(D()) == '{\n    "IoddBaseDriver": "invalid"\n}'


# ---- options

GENERAL = {"general": {"timeout": 1}}


@pytest.mark.parametrize("optionslist, drvs, expected", [
    (None, "TMG-IP", {}),
    ([{}, None], "TMG-IP", {}),
    (GENERAL, [], {}),
    ({"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}, "tmg-ip": {"timeout": 3}}, "TMG-IP", {"timeout": 3}),
    ({"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}}, "TMG-IP", {"timeout": 2}),
    (GENERAL, "TMG-IP", {"timeout": 1}),
    ({"general": {}, "Tmg-Ip": {"timeout": 2}}, "TMG-IP", {}),
    ({"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}}, ["TMG-IP", "Sim"], {"timeout": 1}),
    ({"general": {"a": 1}, "TMG-IP": {"a": 2}, "sim": {"a": 3}}, ["TMG-IP", "Sim"], {"a": 3}),
    ([{"TMG-IP": {"t": 2, "u": 1}}, {"general": {"t": 9}}], "TMG-IP", {"t": 9, "u": 1}),
    ({"general": {"t": 1}, "Sim": {"u": 2}}, SimBase, {"t": 1, "u": 2}),
], ids=["none", "empty-sets", "no-drivers", "lower-wins", "name-wins", "general-only", "other-case",
        "general-again", "second-driver", "second-set", "driver-class"])
def test_get_driver_options_merge(optionslist, drvs, expected):
    assert D.getDriverOptions(optionslist, drvs) == expected


def test_get_driver_options_shares_values_and_refuses_tuples():
    shared = [1, 2]
    assert D.getDriverOptions({"Sim": {"l": shared}}, ["Sim"])["l"] is shared
    with pytest.raises(AttributeError):
        D.getDriverOptions(({"general": {}},), "Sim")
    with pytest.raises(T.NotImplementedAbstract):
        D.getDriverOptions(GENERAL, [D()])


def test_get_options_uses_the_familys_name_only():
    sets = {"general": {"a": 1}, "sim": {"b": 2}, "TMG-IP": {"c": 3}}
    assert SimBase.__new__(SimBase).getOptions(sets, drvs=["TMG-IP"]) == {"a": 1, "b": 2}


@pytest.mark.parametrize("options, expected", [
    ({"tmg-ip": {"keep": 1}}, {"tmg-ip": {"keep": 1, "timeout": 5}}),
    ({"TMG-IP": {"keep": 1}, "tmg-ip": {}}, {"TMG-IP": {"keep": 1, "timeout": 5}, "tmg-ip": {}}),
    ({"general": {}}, {"general": {}, "TMG-IP": {"timeout": 5}}),
])
def test_update_driver_options(options, expected):
    assert D.updateDriverOptions(options, "TMG-IP", {"timeout": 5}) is None
    assert options == expected


def test_update_driver_options_on_driver_options():
    opts = T.DriverOptions([SimBase])
    D.updateDriverOptions(opts, SimBase, {"x": 1})
    assert opts["Sim"] == {"x": 1}

    class Other:
        @staticmethod
        def driverName():
            return "Other"

    with pytest.raises(ValueError, match="Invalid driver options name: 'Other'"):
        D.updateDriverOptions(opts, Other, {"x": 1})


def test_options_copy():
    assert D.optionsCopy(None, timeout=5) == {"timeout": 5}
    orig = {"a": {"b": 1}}
    copy = D.optionsCopy(orig, c=2)
    assert copy == {"a": {"b": 1}, "c": 2} and orig == {"a": {"b": 1}} and copy["a"] is orig["a"]
    opts = T.DriverOptions([SimBase], {"Sim": {"t": 1}})
    deep = D.optionsCopy(opts)
    assert type(deep) is T.DriverOptions and deep["Sim"] == {"t": 1} and deep["Sim"] is not opts["Sim"]


@pytest.mark.parametrize("options, expected", [(None, 7), ({}, 7), ({"x": 1}, 0), ({"debugEventTimer": 2}, 2)])
def test_refresh_options(options, expected):
    d = D()
    d.debugEventTimer = 7
    assert d.refreshOptions(options) is None
    assert d.debugEventTimer == expected


def test_refresh_options_is_cooperative_through_super():
    class Transport(D):
        def refreshOptions(self, options):
            self.port = options.get("port") if options else None
            super().refreshOptions(options)

    class Family(Transport):
        @staticmethod
        def driverName():
            return "Fam"

    d = Family()
    d.refreshOptions({"port": 5, "debugEventTimer": 1})
    assert (d.port, d.debugEventTimer) == (5, 1)


# ---- master lookup and shared utilities

def test_connect_calls_get_master_through_the_object():
    seen = []

    class Fam(D):
        def getMaster(self, target, options=None, connect=False):
            seen.append((target, options, connect))
            return "master"

    assert Fam().connect("127.0.0.2") == "master"
    assert Fam().connect("127.0.0.3", {"o": 1}) == "master"
    assert seen == [("127.0.0.2", None, True), ("127.0.0.3", {"o": 1}, True)]


def test_master_ip_registry(monkeypatch):
    monkeypatch.setattr(D, "_masterIps", {})
    sim, tmg = SimBase.__new__(SimBase), type("Tmg", (D,), {"driverName": staticmethod(lambda: "TMG-IP")})()
    sim._registerMasterIp("192.168.1.10")
    sim._registerMasterIp("192.168.1.10")
    sim._registerMasterIp("192.168.1.11")
    tmg._registerMasterIp("192.168.1.10")
    assert D._masterIps == {"Sim": ["192.168.1.10", "192.168.1.11"], "TMG-IP": ["192.168.1.10"]}
    assert D._hasMasterIp("192.168.1.10") and D._hasMasterIp("192.168.1.11", ignoreDriver="TMG-IP")
    assert not D._hasMasterIp("192.168.1.11", "Sim") and not D._hasMasterIp("192.168.1.12")
    ips = D._masterIps
    D.clearMasterIps()
    assert ips == {} and D._masterIps is ips
    assert not D._hasMasterIp("192.168.1.10") and not D._hasMasterIp("192.168.1.10", "Sim")


def test_get_stat_finds_the_store_through_the_class(monkeypatch):
    sim = SimBase.__new__(SimBase)
    monkeypatch.setattr(D, "globalStat", None)
    with pytest.raises(AttributeError):
        sim._getStat("127.0.0.4")

    class Store:
        def getMasterStatistics(self, drv, addr=None):
            return ("master", drv, addr)

        def getDevStatistics(self, drv, port=None, address=None):
            return ("dev", drv, port, address)

    monkeypatch.setattr(D, "globalStat", Store())
    assert sim._getStat("127.0.0.4") == ("master", sim, "127.0.0.4")
    assert sim._getStat("127.0.0.4", port=2) == ("dev", sim, 2, "127.0.0.4")


def test_get_stat_views_of_the_real_store(monkeypatch):
    class SimDev:
        @staticmethod
        def getBaseDriverType():
            return SimBase

        @staticmethod
        def driverName():
            return "Sim"

    monkeypatch.setattr(D, "globalStat", T.Statistics([SimDev]))
    sim = SimBase.__new__(SimBase)
    master, dev = sim._getStat("127.0.0.4"), sim._getStat("127.0.0.4", 2)
    assert type(master) is T.MasterStatistics and type(dev) is T.DevStatistics
    assert sim._getStat("127.0.0.4") is master and sim._getStat(address="127.0.0.4", port=2) is dev


def test_gen_master_bridge_and_target_to_address():
    sim = SimBase.__new__(SimBase)
    b = sim._genMasterBridge("127.0.0.9", "00:11", 310, 7, "st", "v", "p", "c", "1.0", "S1", masterDrv="m")
    assert type(b) is B.PortmastBridge and b._base is sim and b._master == "m" and b.special is None
    assert (b.address, b.vendorId, b.serial) == ("127.0.0.9", 310, "S1")
    assert [D._targetToAddress(t) for t in ("COM3", b, 5, None, object())] == ["COM3", "127.0.0.9", None,
                                                                                None, None]


@pytest.mark.parametrize("vendors, vid, default, expected", [
    ({310: "Acme GmbH"}, 310, "", "Acme GmbH"),
    ({310: "Acme GmbH"}, 26, "", "vid 26"),
    ({310: "Acme GmbH"}, 26, "unknown", "unknown"),
    ({310: ""}, 310, "", "vid 310"),
    (None, 310, "", "vid 310"),
    ({}, "0x136", "", "vid 0x136"),
])
def test_vid_to_str(monkeypatch, vendors, vid, default, expected):
    PM = B.PortmastDriver
    loads = []
    monkeypatch.setattr(PM, "_readVendorList", staticmethod(lambda: loads.append(1)), raising=False)
    monkeypatch.setattr(PM, "_vendors", vendors, raising=False)
    assert D._vidToStr(vid, default) == expected
    assert loads == [1]


ON_OFF = {1: "On", 0: "Off"}


@pytest.mark.parametrize("values, value, expected", [
    (ON_OFF, "ON", 1), (ON_OFF, "of", 0), (ON_OFF, 1, 1),
    ({1: "Output", 2: "Outer", 3: "Out"}, "out", T.DriverException),
    ({3: "Out", 1: "Output", 2: "Outer"}, "out", 3),
    (ON_OFF, "o", T.DriverException), ({0: "Off", 1: "On"}, "o", T.DriverException),
    (ON_OFF, "x", ValueError), (ON_OFF, 5, ValueError),
])
def test_get_set_value(values, value, expected):
    if isinstance(expected, type):
        text = "Value not unique: '%s'" if expected is T.DriverException else "Value not found: '%s'"
        with pytest.raises(expected, match="^" + text % value + "$"):
            D._getSetValue(values, value)
    else:
        assert D._getSetValue(values, value) == expected


def test_get_set_value_listing(capsys):
    assert D._getSetValue(ON_OFF, getStr=True) == "1: On\n0: Off"
    assert D._getSetValue({}, "?", True) == ""
    assert D._getSetValue(ON_OFF) is None
    assert capsys.readouterr().out == "1: On\n0: Off\n"
    with pytest.raises(AttributeError):
        D._getSetValue({1: 5}, "x")


def test_get_gui_reports_the_first_loaded_toolkit(monkeypatch):
    for name in ("PyQt5", "PyQt6", "PySide2", "PySide6", "tkinter", "wx"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    assert D.getGui() is None
    monkeypatch.setitem(sys.modules, "wx", object())
    monkeypatch.setitem(sys.modules, "PySide6", object())
    assert D.getGui() == "PySide6"


def test_get_base_master_is_made_once_even_by_concurrent_callers(monkeypatch):
    made, fail = [], [True]

    class Inert:
        def __init__(self):
            if fail.pop():
                raise T.DriverException("no master")
            time.sleep(0.01)  # a slow constructor invites a second first caller
            made.append(self)

    monkeypatch.setattr(D, "_basemaster", None)
    monkeypatch.setattr(B, "BaseMaster", Inert, raising=False)
    with pytest.raises(T.DriverException):
        D.getBaseMaster()
    assert D._basemaster is None
    fail.extend([False] * 4)
    got = []
    threads = [threading.Thread(target=lambda: got.append(D.getBaseMaster())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert len(made) == 1 and got == made * 4 and D.getBaseMaster() is made[0]


@pytest.mark.parametrize("addr, expected", [
    ("192.168.1.10", True), ("::1", True), ("fe80::1", True), (3232235786, True),
    (None, False), ("localhost", False), ("", False), ("192.168.1.256", False),
])
def test_is_ip_address(addr, expected):
    assert D.isIpAddress(addr) is expected


def test_statics_answer_without_a_driver():
    assert D.isAsync() is False
    report = D.getModuleVersions()
    assert "bitstring = " in report and "urllib3 = " in report and report.endswith("\n")
