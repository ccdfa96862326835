import enum

import pytest

import velkor.base._PortdevBase as B

PM = B.PortmastDriver
PD = B.Portdev

ENUMS = [  # class, qualified name, base, members
    (B.SubAccMode, "SubAccMode", enum.Enum,
     [("NONE", 0), ("DIRECT", 1), ("INDIRECT_RECORD", 2), ("INDIRECT_ARRAY", 3)]),
    (B.PlotBackendEnum, "PlotBackendEnum", B.DrvStrEnum,
     [("AUTO", "auto"), ("TK", "Tk"), ("PySide6", "PySide6"), ("QT6", "Qt6")]),
    (PM.MultiDataCapabilities, "PortmastDriver.MultiDataCapabilities", enum.IntEnum,
     [("READ", 1), ("WRITE", 2), ("PROCESSDATA_VALID", 4), ("READ_PROCESSDATA", 9),
      ("WRITE_PROCESSDATA", 10), ("READ_DIGITAL_INPUT", 17), ("WRITE_DIGITAL_OUTPUT", 18),
      ("MULTI_PORT", 128)]),
    (PM.MultiDataWriteMode, "PortmastDriver.MultiDataWriteMode", enum.IntEnum,
     [("MDW_ERR_RETURN", 0), ("MDW_ERR_FAIL", 1)]),
    (PM.BaudRate, "PortmastDriver.BaudRate", B.DrvEnum, [("COM1", 0), ("COM2", 1), ("COM3", 2)]),
    (PM.Mode, "PortmastDriver.Mode", B.DrvEnum,
     [("INACTIVE", 0), ("SIO_INPUT", 1), ("SIO_INVERTED_INPUT", 2), ("SIO_DIAGNOSTIC_INPUT", 3),
      ("SIO_OUTPUT", 4), ("STARTUP", 5), ("PREOPERATE", 6), ("PREOPERATE_FALLBACK", 7),
      ("OPERATE", 8), ("OPERATE_FALLBACK", 9), ("FALLBACK", 10), ("SIO_PARAM_INPUT", 11),
      ("UNKNOWN", 256)]),
    (PM.DioMode, "PortmastDriver.DioMode", B.DrvEnum,
     [("DISABLED", 0), ("INPUT", 1), ("OUTPUT", 2), ("DIAGNOSTIC_INPUT", 3), ("INVERTED_INPUT", 4),
      ("NOT_SUPPORTED", 255)]),
    (PM.DataStorageCfg, "PortmastDriver.DataStorageCfg", B.DrvEnum,
     [("DISABLED", 0), ("ENABLED", 128), ("UPLOAD", 129), ("DOWNLOAD", 130), ("UPLOAD_DOWNLOAD", 131)]),
    (PM.DataStorageCmd, "PortmastDriver.DataStorageCmd", B.DrvEnum,
     [("UPLOAD", 1), ("DOWNLOAD", 2), ("CLEAR", 3)]),
    (PM.IolVersion, "PortmastDriver.IolVersion", B.DrvEnum, [("IOL_10", 16), ("IOL_11", 17)]),
    (PM.InspectionLevel, "PortmastDriver.InspectionLevel", B.DrvEnum,
     [("NO_CHECK", 0), ("COMPATIBLE", 1), ("IDENTICAL", 2), ("FAMILY_COMPATIBLE", 3)]),
    (PD.EventInstance, "Portdev.EventInstance", B.DrvEnum,
     [("UNKNOWN", 0), ("PL", 1), ("DL", 2), ("AL", 3), ("APPLICATION", 4)]),
    (PD.EventType, "Portdev.EventType", B.DrvEnum,
     [("DEBUG", -1), ("INFO", 0), ("NOTIFICATION", 1), ("WARNING", 2), ("ERROR", 3),
      ("CRITICAL", 4), ("ALERT", 5), ("EMERGENCY", 6)]),
    (PD.EventMode, "Portdev.EventMode", B.DrvEnum,
     [("SINGLE_SHOT", 1), ("DISAPPEARED", 2), ("APPEARED", 3)]),
    (PD.EventSource, "Portdev.EventSource", B.DrvEnum,
     [("DEVICE", 0), ("PORT", 1), ("MASTER", 2), ("GATEWAY", 3)]),
]


@pytest.mark.parametrize("cls,qualname,base,members", ENUMS, ids=[e[1] for e in ENUMS])
def test_enumerations(cls, qualname, base, members):
    assert cls.__bases__ == (base,)
    assert cls.__qualname__ == qualname and cls.__module__ == "velkor.base._PortdevBase"
    assert [(m.name, m.value) for m in cls] == members
    for name, value in members:
        member = getattr(cls, name)
        assert cls(value) is member
        if issubclass(cls, B.DrvEnum):
            assert str(member) == name and member == value
            assert cls.fromStr(name.lower()) is member
        elif issubclass(cls, B.DrvStrEnum):
            assert str(member) == value


@pytest.mark.parametrize("cls,arg,message", [
    (PM.Mode, "8", "Mode '8' not defined"),
    (PM.Mode, "", "Mode '' not defined"),
    (PM.Mode, 8, "Mode '8' not defined"),
    (PM.Mode, None, "Mode 'None' not defined"),
    (PM.IolVersion, "1", "IolVersion '1' not defined"),
    (PM.IolVersion, "1.10", "IolVersion '1.10' not defined"),
    (PM.IolVersion, "V1.1", "IolVersion 'V1.1' not defined"),
    (PD.EventType, "notice", "EventType 'notice' not defined"),
    (PD.EventMode, "singleshot", "EventMode 'singleshot' not defined"),
    (PD.EventMode, "Appears", "EventMode 'Appears' not defined"),
])
def test_from_str_failures(cls, arg, message):
    with pytest.raises(ValueError) as e:
        cls.fromStr(arg)
    assert str(e.value) == message


@pytest.mark.parametrize("cls,arg,member", [
    (PM.Mode, "Operate", PM.Mode.OPERATE),
    (PM.IolVersion, "1.0", PM.IolVersion.IOL_10),
    (PM.IolVersion, "1.1", PM.IolVersion.IOL_11),
    (PM.IolVersion, "iol_11", PM.IolVersion.IOL_11),
    (PD.EventType, "NOTICE", PD.EventType.NOTIFICATION),
    (PD.EventType, "warning", PD.EventType.WARNING),
    (PD.EventMode, "SINGLESHOT", PD.EventMode.SINGLE_SHOT),
    (PD.EventMode, "APPEARS", PD.EventMode.APPEARED),
    (PD.EventMode, "DISAPPEARS", PD.EventMode.DISAPPEARED),
    (PD.EventInstance, "pl", PD.EventInstance.PL),
])
def test_from_str_aliases_and_names(cls, arg, member):
    assert cls.fromStr(arg) is member


def true_members(cls, predicate):
    return [m.name for m in cls if getattr(m, predicate)()]


@pytest.mark.parametrize("cls,predicate,expected", [
    (PM.Mode, "activated", ["PREOPERATE", "OPERATE"]),
    (PM.Mode, "inactive", ["INACTIVE"]),
    (PM.Mode, "isSioInput", ["SIO_INPUT", "SIO_INVERTED_INPUT", "SIO_DIAGNOSTIC_INPUT", "SIO_PARAM_INPUT"]),
    (PM.Mode, "isSioOutput", ["SIO_OUTPUT"]),
    (PM.Mode, "isUnknown", ["UNKNOWN"]),
    (PM.DioMode, "isInput", ["INPUT", "DIAGNOSTIC_INPUT", "INVERTED_INPUT"]),
    (PM.DioMode, "isOutput", ["OUTPUT"]),
    (PM.DioMode, "isUnknown", ["NOT_SUPPORTED"]),
    (PM.DataStorageCfg, "hasUpload", ["UPLOAD", "UPLOAD_DOWNLOAD"]),
    (PM.DataStorageCfg, "hasUpOrDownload", ["UPLOAD", "DOWNLOAD", "UPLOAD_DOWNLOAD"]),
    (PD.EventSource, "isMaster", ["PORT", "MASTER", "GATEWAY"]),
    (PD.EventSource, "hasPort", ["DEVICE", "PORT"]),
    (B.PlotBackendEnum, "isAuto", ["AUTO"]),
    (B.PlotBackendEnum, "isTk", ["TK"]),
    (B.PlotBackendEnum, "isPySide6", ["PySide6"]),
    (B.PlotBackendEnum, "isQt6", ["QT6"]),
    (B.PlotBackendEnum, "isQt", ["PySide6", "QT6"]),
])
def test_predicates(cls, predicate, expected):
    assert true_members(cls, predicate) == expected
    assert all(type(getattr(m, predicate)()) is bool for m in cls)


def test_multi_data_func_and_sub_access():
    F = B.MultiDataFunc
    assert F.__bases__ == (object,) and not isinstance(F, enum.EnumMeta)
    assert F.DEVICE + F.READ_PROCESS_DATA == 21
    assert 21 & F.RW_MASK == F.READ_PROCESS_DATA == 20
    assert str(F.READ_PROCESS_DATA) == "20"
    assert B.SubAccMode.NONE != 0 and B.SubAccMode.DIRECT != 1


@pytest.mark.parametrize("value,member", [
    (0, "DEVICE"), (None, "DEVICE"), (False, "DEVICE"), ("", "DEVICE"),
    (1, "MASTER"), (5, "MASTER"), (-1, "MASTER"), (True, "MASTER"),
])
def test_event_source_from_simple(value, member):
    assert PD.EventSource.fromSimple(value) is getattr(PD.EventSource, member)


def test_event_type_order_and_missing_mode():
    assert PD.EventType.DEBUG < PD.EventType.INFO and PD.EventType.ERROR > PD.EventType.WARNING
    with pytest.raises(ValueError):
        PD.EventMode(0)


def test_ip_master_commands_names_discovery_blink():
    calls = []

    class Base:
        def discoveryBlink(self, address):
            calls.append(address)
            return "ignored"

    class Master:
        baseDrv = Base()
        address = "127.0.0.2"

    cmds = PM.IpMasterCommands(Master())
    assert cmds.getNames() == ("discoveryBlink",)
    assert cmds.discoveryBlink() is None and calls == ["127.0.0.2"]
    assert PM.IpMasterCommands.__qualname__ == "PortmastDriver.IpMasterCommands"
