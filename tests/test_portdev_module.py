"""The vendor driver module `_Portdev`: its load sequence, the class
catalogue of the families, driverlist, the statistics store and the module's
version report.

Importing `_Portdev` installs the one statistics store on IoddBaseDriver, so
every test here loads it in a fresh interpreter and reads the answers back.
"""
import json
import subprocess
import sys
import textwrap

import pytest


def run(code, expect_ok=True):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    if expect_ok:
        assert out.returncode == 0, out.stderr
    return out


def answers(code):
    return json.loads(run(code).stdout.strip().splitlines()[-1])


# bound while loading; the others are bound on their first access
FACILITIES = ["urllib", "collections", "enum", "textwrap", "socket", "json", "time", "datetime", "bleak"]
FRAMEWORK = ["Toolkin", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
             "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver", "CommDriver",
             "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "PortmastDriver", "IpMasterDriver",
             "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Portdev", "PortmastBridge",
             "hybrid_method", "BleBaseDriver", "BleMasterDriver"]
DRIVERS = [("Sim", "Sim"), ("TmgUsbSerial", "TMG-USB"), ("IfmUsbSerial", "ifm-USB"), ("Iq2UsbSerial", "IQ2-USB"),
           ("TmgIp", "TMG-IP"), ("IfmIp", "ifm-IP"), ("TurckIp", "Turck-IP"), ("RestIp", "REST-IP"),
           ("Iq2Ip", "IQ2-IP"), ("AerwinIp", "aerwin-IP"), ("AerwinBle", "aerwin-BLE")]

# The class catalogue in build order: (qualified name, bases).  A base is a
# name of the module, a dotted path from one, or a name nested in the same
# enclosing class ("~Name").
CATALOGUE = [
    ("TmgMasterDriver", ["CommonMasterDriver"]),
    ("TmgMasterDriver.PortCommand", ["enum.IntEnum"]),
    ("TmgCommDriver", []),
    ("TmgIpCommDriver", ["TmgCommDriver", "IpCommDriver"]),
    ("TmgIpBaseDriver", ["HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"]),
    ("TmgIpMasterDriver", ["IpMasterDriver", "TmgMasterDriver"]),
    ("TmgIpMasterDriver.TmgIpMasterCommands", ["PortmastDriver.IpMasterCommands"]),
    ("BalluffMasterDriver", ["TmgIpMasterDriver"]),
    ("BalluffMasterDriver.BalluffMasterCommandsV1", ["TmgIpMasterDriver.TmgIpMasterCommands"]),
    ("BalluffMasterDriver.BalluffMasterCommandsV2", ["~BalluffMasterCommandsV1"]),
    ("TmgIp", ["CommonDrv"]),
    ("RestCommDriver", []),
    ("RestCommDriver.PortStatus", ["DrvEnum"]),
    ("RestBaseDriver", []),
    ("RestIpCommDriver", ["RestCommDriver", "IpCommDriver"]),
    ("RestIpBaseDriver", ["HttpBaseDriver", "RestBaseDriver", "RestIpCommDriver"]),
    ("RestMasterDriver", ["CommonMasterDriver"]),
    ("RestMasterDriver.RestMasterCommands", ["PortmastDriver.IpMasterCommands"]),
    ("RestMasterDriver.BalluffRestMasterCommands", ["~RestMasterCommands"]),
    ("RestMasterDriver.SickRestMasterCommands", ["~RestMasterCommands"]),
    ("RestIpMasterDriver", ["IpMasterDriver", "RestMasterDriver"]),
    ("RestIp", ["CommonDrv"]),
    ("IfmCommDriver", []),
    ("IfmCommDriver.Duration", ["DrvStrEnum"]),
    ("IfmCommDriver.PortStatus", ["DrvEnum"]),
    ("IfmBaseDriver", []),
    ("IfmIpCommDriver", ["IfmCommDriver", "IpCommDriver"]),
    ("IfmIpBaseDriver", ["HttpBaseDriver", "TcpListenerBaseDriver", "IfmBaseDriver", "IfmIpCommDriver"]),
    ("IfmMasterDriver", ["CommonMasterDriver"]),
    ("IfmMasterDriver.IfmMasterCommands", ["PortmastDriver.IpMasterCommands"]),
    ("IfmIpMasterDriver", ["IpMasterDriver", "IfmMasterDriver"]),
    ("IfmIp", ["CommonDrv"]),
    ("TmgUsbSerialBaseDriver", ["SerialBaseDriver"]),
    ("TmgUsbCommDriver", ["UsbCommDriver", "TmgCommDriver"]),
    ("TmgUsbSerialMasterDriver", ["UsbSerialMasterDriver", "TmgUsbCommDriver", "TmgMasterDriver"]),
    ("TmgUsbSerialMasterDriver.TmgUsbMasterCommands", ["Toolkin.MasterCommands"]),
    ("TmgUsbSerialMasterDriver.SensorStatus", ["enum.IntEnum"]),
    ("TmgUsbSerial", ["UsbSerial"]),
    ("IfmUsbSerialBaseDriver", ["SerialBaseDriver", "IfmBaseDriver"]),
    ("IfmUsbCommDriver", ["UsbCommDriver", "IfmCommDriver"]),
    ("IfmUsbSerialMasterDriver", ["UsbSerialMasterDriver", "IfmMasterDriver", "IfmUsbCommDriver"]),
    ("IfmUsbSerial", ["UsbSerial"]),
    ("TurckIpBaseDriver", ["HttpBaseDriver", "UdpBaseDriver", "IpCommDriver"]),
    ("TurckIpMasterDriver", ["TcpMasterDriver", "CommonMasterDriver"]),
    ("TurckIpMasterDriver.TurckMasterCommands", ["PortmastDriver.IpMasterCommands"]),
    ("TurckIp", ["CommonDrv"]),
    ("Iq2CommDriver", []),
    ("Iq2CommDriver.PortStatus", ["DrvEnum"]),
    ("Iq2BaseDriver", []),
    ("Iq2IpCommDriver", ["Iq2CommDriver", "IpCommDriver"]),
    ("Iq2IpBaseDriver", ["UdpBaseDriver", "IoddBaseDriver", "Iq2BaseDriver", "Iq2IpCommDriver"]),
    ("Iq2MasterDriver", ["CommonMasterDriver"]),
    ("Iq2MasterDriver.Iq2MasterCommands", ["PortmastDriver.IpMasterCommands"]),
    ("Iq2IpMasterDriver", ["TcpMasterDriver", "Iq2MasterDriver"]),
    ("Iq2Ip", ["CommonDrv"]),
    ("Iq2UsbSerialBaseDriver", ["SerialBaseDriver", "Iq2BaseDriver"]),
    ("Iq2UsbCommDriver", ["UsbCommDriver", "Iq2CommDriver"]),
    ("Iq2UsbSerialMasterDriver", ["UsbSerialMasterDriver", "Iq2MasterDriver", "Iq2UsbCommDriver"]),
    ("Iq2UsbSerial", ["UsbSerial"]),
    ("AerwinBaseDriver", []),
    ("AerwinIpCommDriver", ["IpCommDriver"]),
    ("AerwinIpBaseDriver", ["AerwinBaseDriver", "UdpBaseDriver", "IoddBaseDriver", "AerwinIpCommDriver"]),
    ("AerwinMasterDriver", ["CommonMasterDriver"]),
    ("AerwinIpMasterDriver", ["IpMasterDriver", "AerwinMasterDriver"]),
    ("AerwinIp", ["CommonDrv"]),
    ("AerwinBleBaseDriver", ["AerwinBaseDriver", "BleBaseDriver"]),
    ("AerwinBleMasterDriver", ["BleMasterDriver", "UsbCommDriver", "AerwinMasterDriver"]),
    ("AerwinBle", ["CommonDrv"]),
]

# Which base's operation a composed class uses: (class, operation, class whose definition it is).
RESOLUTION = [
    ("TmgUsbSerialMasterDriver", "connect", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "clearStreamBuffer", "UsbCommDriver"),
    ("TmgUsbSerialMasterDriver", "getStreamBuffer", "UsbCommDriver"),
    ("IfmUsbSerialMasterDriver", "clearStreamBuffer", "PortmastDriver"),
    ("IfmUsbSerialMasterDriver", "getStreamBuffer", "PortmastDriver"),
    ("IfmUsbSerialMasterDriver", "_checkUpdateEvents", "CommDriver"),
    ("Iq2UsbSerialMasterDriver", "clearStreamBuffer", "PortmastDriver"),
    ("Iq2UsbSerialMasterDriver", "_checkUpdateEvents", "CommDriver"),
    ("TurckIpBaseDriver", "_readEventBuffer", "IpCommDriver"),
    ("AerwinBleMasterDriver", "_processEvent", "UsbCommDriver"),
]


@pytest.fixture(scope="module")
def loaded():
    """What a fresh interpreter sees once `_Portdev` is loaded."""
    return answers(f"""
        import json
        import velkor.base._Mimicor as M
        import velkor.base._Portdev as P
        catalogue = {json.dumps(CATALOGUE)}
        resolution = {json.dumps(RESOLUTION)}

        def find(path, outer=None):
            if path.startswith("~"):
                return getattr(outer, path[1:])
            obj = P
            for part in path.split("."):
                obj = getattr(obj, part)
            return obj

        classes = {{}}
        for name, bases in catalogue:
            try:
                cls = find(name)
            except AttributeError:
                continue
            outer = find(name.rsplit(".", 1)[0]) if "." in name else None
            expected = tuple(find(b, outer) for b in bases) or (object,)
            classes[name] = {{"module": cls.__module__, "qualname": cls.__qualname__,
                             "bases": cls.__bases__ == expected}}
        owners = {{}}
        for name, op, owner in resolution:
            if hasattr(P, name):
                owners[name + "." + op] = getattr(P, name).__dict__.get(op) is None and \\
                    getattr(getattr(P, name), op) is getattr(find(owner), op)
        stat = P.IoddBaseDriver.globalStat
        names = [k for k in vars(P) if not k.startswith("__")]
        print(json.dumps({{
            "names": names,
            "classes": classes,
            "owners": owners,
            "driverlist": [c.__name__ for c in P.driverlist],
            "driverNames": [c.driverName() for c in P.driverlist],
            "storeNames": list(stat._driverNames),
            "storeIsList": type(P.driverlist) is list,
            "simIsMimicor": P.driverlist[0] is M.Sim,
            "versions": P.getModuleVersions(),
            "bleak": repr(P.bleak),
        }}))
    """)


def test_namespace_order(loaded):
    names = loaded["names"]
    classes = [name for name, _ in CATALOGUE if "." not in name]
    assert names == FACILITIES + FRAMEWORK + ["Sim", "getModuleVersions"] + classes + ["driverlist"]


@pytest.mark.parametrize("number,name,bases", [(i + 1, n, b) for i, (n, b) in enumerate(CATALOGUE)],
                         ids=[n for n, _ in CATALOGUE])
def test_catalogue_class(loaded, number, name, bases):
    got = loaded["classes"].get(name)
    assert got == {"module": "velkor.base._Portdev", "qualname": name, "bases": True}


@pytest.mark.parametrize("name,op,owner", RESOLUTION)
def test_operation_resolution(loaded, name, op, owner):
    key = name + "." + op
    assert loaded["owners"][key], f"{name}.{op} should be the one of {owner}"


def test_driverlist_and_store(loaded):
    assert loaded["driverlist"] == [cls for cls, _ in DRIVERS]
    assert loaded["driverNames"] == [n for _, n in DRIVERS] == loaded["storeNames"]
    assert loaded["storeIsList"]
    assert loaded["simIsMimicor"] is True


def test_module_versions(loaded):
    lines = loaded["versions"].splitlines(keepends=True)
    assert len(lines) == 2 and lines[0].startswith("yaml = ") and lines[1].startswith("multidict = ")
    assert all(line.endswith("\n") for line in lines)
    assert loaded["bleak"] in ("None", repr(None)) or "module 'bleak'" in loaded["bleak"]


def test_store_is_the_one_of_every_base_driver():
    got = answers("""
        import json, types
        import velkor.base._Portdev as P
        store = P.IoddBaseDriver.globalStat
        class FamilyBase(P.IoddBaseDriver):
            pass
        P.driverlist.append(FamilyBase)
        try:
            store.clear(driver="No-Such-Driver")
            cleared = None
        except KeyError as e:
            cleared = str(e)
        P.multidict = types.ModuleType("velkor_no_such_package")
        print(json.dumps({"same": FamilyBase.globalStat is store and P.BleBaseDriver.globalStat is store,
                          "names": len(store._driverNames) == len(P.driverlist) - 1,
                          "cleared": cleared,
                          "unknown": P.getModuleVersions().splitlines()[1]}))
    """)
    assert got == {"same": True, "names": True, "cleared": "'Driver not found: No-Such-Driver'",
                   "unknown": "velkor_no_such_package = unknown"}


def test_turck_table_gains_the_tmg_master_events():
    got = answers("""
        import json
        import velkor.base._Portdev as P
        if not hasattr(P, "TurckIpMasterDriver"):
            print(json.dumps(None))
        else:
            own = P.TurckIpMasterDriver._masterEventsOwn[0]
            tmg = P.CommonMasterDriver._masterEvents["TMG"]
            print(json.dumps({"merged": all(own[k] == v for k, v in tmg.items()),
                              "turck": all(0xFF00 <= k <= 0xFFFF for k in own if k not in tmg),
                              "tmgKept": set(tmg) < set(own) and 0xFF21 not in tmg,
                              "isMaster": P.TurckIpMasterDriver.isMasterEventCode(P.TurckIpMasterDriver, 16)}))
    """)
    assert got == {"merged": True, "turck": True, "tmgKept": True, "isMaster": True}


# ---- load failures

def test_without_bleak_the_module_loads_with_none():
    got = answers("""
        import json, sys
        sys.modules["bleak"] = None
        import velkor.base._Portdev as P
        print(json.dumps([P.bleak is None, len(P.driverlist) >= 0]))
    """)
    assert got == [True, True]


def test_a_failing_bleak_aborts_the_load_and_a_later_import_runs_again():
    got = answers("""
        import json, sys
        import velkor.base._PortdevBase
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "bleak":
                    raise RuntimeError("bleak is broken")
        sys.meta_path.insert(0, Broken())
        try:
            import velkor.base._Portdev
            first = None
        except RuntimeError as e:
            first = str(e)
        kept = "velkor.base._Portdev" in sys.modules
        sys.meta_path.pop(0)
        import velkor.base._Portdev as P
        print(json.dumps([first, kept, P.IoddBaseDriver.globalStat is not None]))
    """)
    assert got == ["bleak is broken", False, True]


@pytest.mark.parametrize("package", ["yaml", "multidict", "urllib3"])
def test_a_missing_required_package_fails_naming_it_until_it_is_there(package):
    got = answers(f"""
        import json, sys
        import velkor.base._PortdevBase, velkor.base._Mimicor
        saved = sys.modules.pop({package!r}, None)
        sys.modules[{package!r}] = None
        try:
            import velkor.base._Portdev
            first = None
        except ImportError as e:
            first = str(e)
        kept = "velkor.base._Portdev" in sys.modules
        if saved is None:
            del sys.modules[{package!r}]
        else:
            sys.modules[{package!r}] = saved
        import velkor.base._Portdev as P
        print(json.dumps([first, kept, getattr(P, {package!r}).__name__]))
    """)
    assert package in got[0] and got[1:] == [False, package]


@pytest.mark.parametrize("module,name", [("_PortdevBase", "BleMasterDriver"), ("_PortdevBase", "Toolkin"),
                                         ("_Mimicor", "Sim")])
def test_a_missing_framework_name_fails_naming_it(module, name):
    got = answers(f"""
        import json
        import velkor.base._PortdevBase, velkor.base._Mimicor
        import velkor.base.{module} as source
        delattr(source, {name!r})
        try:
            import velkor.base._Portdev
            print(json.dumps(None))
        except ImportError as e:
            print(json.dumps(str(e)))
    """)
    assert got == f"cannot import name '{name}' from 'velkor.base.{module}'"
