import copy
import datetime as dt
import re
import textwrap

import pytest

import velkor.base.Toolkin as T
from frontend import DeviceDriver, DeviceHandle, FrontEnd, MasterDriver, SystemCommands


def golden(text):
    return textwrap.dedent(text).strip("\n")


PAGE1 = {
    "Device ID": 0x010203,
    "Vendor ID": 0x0136,
    "IO-Link Version ID": "1.1",
    "Master Cycle Time": 2.3,
    "Min Cycle Time": 2.3,
    "Process Data Input Length": 2,
    "Process Data Output Length": 0,
    "Frame Capability": {"IsduSupport": True, "Operate": 1, "Preoperate": 2},
}
IDENT = {"vendorName": "Fühler GmbH", "productName": "Sensor", "serialNumber": "42"}


def device(master=None, address="127.0.0.2", port=0, name="TMG Master", code="MA-1",
           ident=None, page1=None, naming="original"):
    return T.IoddDev(master, address, port, name, code, ident, page1, naming)


@pytest.fixture
def frontend(monkeypatch):
    fe = FrontEnd()
    monkeypatch.setattr(T.CommonDriverManager, "iodd", fe)
    return fe


# ---------------------------------------------------------------- DeviceStatus

def test_status_text_of_a_connected_device_on_a_master_that_cannot_tell():
    handle = DeviceHandle(dev=DeviceDriver(pdInvalid=T.NotSupportedError()))
    assert repr(T.DeviceStatus(handle)) == golden("""
        {
            "DeviceStatus": {
                "connected": true,
                "lost": false,
                "preoperate": false,
                "wrongDevice": false,
                "pdValid": "Not supported by this master",
                "connectionError": false
            }
        }""")


def test_status_of_a_device_not_connected_asks_nothing_more():
    handle = DeviceHandle(connected=False)
    status = T.DeviceStatus(handle)
    answers = [status.lost, status.preoperate, status.wrongDevice, status.pdValid,
               status.connectionError]
    assert status.connected is False
    assert answers == ["not connected"] * 5
    assert repr(status) == golden("""
        {
            "DeviceStatus": {
                "connected": false,
                "lost": "not connected",
                "preoperate": "not connected",
                "wrongDevice": "not connected",
                "pdValid": "not connected",
                "connectionError": "not connected"
            }
        }""")
    assert handle.calls == [] and handle._master.calls == [] and handle._dev.calls == []
    assert T.DeviceStatus._notConnText == "not connected"


@pytest.mark.parametrize("lost, conn_error, wrong, result, asked", [
    (True, "x", "y", True, 1),
    (0, "master gone", "y", "master gone", 2),
    (False, False, None, None, 3),
    (False, 0, 0, 0, 3),
])
def test_lost_stops_at_the_first_true_answer(lost, conn_error, wrong, result, asked):
    handle = DeviceHandle(lost=lost, connectionError=conn_error, wrongDev=wrong)
    assert T.DeviceStatus(handle).lost is result
    checks = ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]
    assert handle.ops() == checks[:asked]


@pytest.mark.parametrize("iolink, preoperate", [(1, True), (1.0, True), (True, True), (0, False),
                                                (2, False), ("1", False), (None, False)])
def test_preoperate_is_an_answer_of_one(iolink, preoperate):
    handle = DeviceHandle(iolink=iolink)
    assert T.DeviceStatus(handle).preoperate is preoperate
    assert handle.calls == [("_hasIolink", (), {"diag": True})]


@pytest.mark.parametrize("invalid, valid", [(True, False), (False, True), (0, True), ([1], False)])
def test_pd_valid_negates_the_invalid_flag(invalid, valid):
    assert T.DeviceStatus(DeviceHandle(dev=DeviceDriver(pdInvalid=invalid))).pdValid is valid


def test_wrong_device_and_connection_error_come_unchanged():
    handle = DeviceHandle(master=MasterDriver(wrongDevice="yes"), connectionError=[])
    status = T.DeviceStatus(handle)
    assert status.wrongDevice == "yes"
    assert handle._master.calls == [("isWrongDevice", (handle,), {})]
    assert status.connectionError == []


def test_unsupported_wrong_device_check_raises_on_read_but_not_in_the_text():
    handle = DeviceHandle(master=MasterDriver(wrongDevice=T.NotSupportedError("cannot tell")))
    status = T.DeviceStatus(handle)
    with pytest.raises(T.NotSupportedError):
        status.wrongDevice
    assert '"wrongDevice": "cannot tell",' in repr(status)


@pytest.mark.parametrize("handle", [
    DeviceHandle(dev=DeviceDriver(pdInvalid=T.DriverException("port gone"))),
    DeviceHandle(lost=T.CommunicationFailedError()),
    DeviceHandle(connectionError=RuntimeError("broken")),
])
def test_status_text_passes_other_errors_on(handle):
    with pytest.raises(Exception) as info:
        repr(T.DeviceStatus(handle))
    assert not isinstance(info.value, T.NotSupportedError)


def test_status_is_live_and_read_only():
    handle = DeviceHandle()
    status = T.DeviceStatus(handle)
    assert status.connected is True
    handle.connected = False
    assert status.lost == "not connected"
    with pytest.raises(AttributeError):
        status.connected = True


# ------------------------------------------------------------------ IoddDev

def test_device_text_with_every_member():
    master = MasterDriver(name="TMG-IP", portNumbering=1)
    dev = device(master=master, port=2, ident=IDENT, page1=PAGE1)
    assert repr(dev) == golden("""
        {
            "IoddDevice": {
                "vendorId": 310,
                "deviceId": 66051,
                "driver": "TMG-IP",
                "master": {
                    "name": "TMG Master",
                    "productCode": "MA-1"
                },
                "port": [
                    "127.0.0.2",
                    3
                ],
                "deviceIdentifier": {
                    "vendorName": "Fühler GmbH",
                    "productName": "Sensor",
                    "serialNumber": "42"
                }
            }
        }""")


def test_device_text_without_master_page_and_names():
    assert repr(device(name=None, code=None, ident={})) == golden("""
        {
            "IoddDevice": {
                "vendorId": null,
                "deviceId": null,
                "driver": "undefined",
                "master": {
                    "name": "undefined",
                    "productCode": "undefined"
                },
                "port": [
                    "127.0.0.2",
                    0
                ],
                "deviceIdentifier": null
            }
        }""")


def test_page1_fields():
    dev = device(page1=PAGE1)
    assert (dev.vendorId, dev.deviceId, dev.ioLinkRevision, dev.isduSupported) == (
        310, 66051, "1.1", True)
    assert dev.page1 is PAGE1
    assert dev._getPage("Min Cycle Time") == 2.3


@pytest.mark.parametrize("page1", [None, {}])
def test_without_page1_every_field_is_none(page1):
    dev = device(page1=page1)
    assert [dev.vendorId, dev.deviceId, dev.ioLinkRevision, dev.isduSupported] == [None] * 4
    assert dev.page1 is page1


@pytest.mark.parametrize("capability, result", [({}, None), (None, None), ({"IsduSupport": False}, False)])
def test_isdu_support_from_the_frame_capability(capability, result):
    assert device(page1={"Frame Capability": capability}).isduSupported is result


@pytest.mark.parametrize("page1, naming, prop, key", [
    ({"Vendor ID": 1}, "original", "deviceId", "Device ID"),
    ({"Vendor ID": 1}, "matlab", "deviceId", "Device_ID"),
    ({"Frame Capability": {"Operate": 1}}, "original", "isduSupported", "IsduSupport"),
])
def test_missing_page1_field_is_a_key_error(page1, naming, prop, key):
    dev = device(page1=page1, naming=naming)
    with pytest.raises(KeyError) as info:
        getattr(dev, prop)
    assert info.value.args == (key,)


def test_matlab_naming_converts_page1_keys_and_fields_still_read():
    page1 = copy.deepcopy(PAGE1)
    dev = device(page1=page1, naming="MATLAB")
    assert list(dev.page1) == ["Device_ID", "Vendor_ID", "IO_Link_Version_ID", "Master_Cycle_Time",
                               "Min_Cycle_Time", "Process_Data_Input_Length",
                               "Process_Data_Output_Length", "Frame_Capability"]
    assert list(dev.page1["Frame_Capability"]) == ["IsduSupport", "Operate", "Preoperate"]
    assert (dev.vendorId, dev.deviceId, dev.ioLinkRevision, dev.isduSupported) == (
        310, 66051, "1.1", True)
    assert page1 == PAGE1 and dev.page1 is not page1


def test_page1_set_later_keeps_its_keys_under_matlab_naming():
    dev = device(naming="matlab")
    dev._setPage1(PAGE1)
    assert dev.page1 is PAGE1
    assert (dev.vendorId, dev.deviceId, dev.isduSupported) == (310, 66051, True)


@pytest.mark.parametrize("naming, matlab", [("original", False), ("Original", False),
                                            ("MATLAB", True), ("Matlab", True)])
def test_record_field_naming_in_any_case(naming, matlab):
    assert device(page1=PAGE1, naming=naming)._recordFieldNaming is matlab


@pytest.mark.parametrize("naming", ["matlab ", "json", ""])
def test_invalid_record_field_naming(naming):
    with pytest.raises(T.LinquoException) as info:
        device(naming=naming)
    assert str(info.value) == "Invalid record field naming: " + naming


def test_constructor_keywords_and_defaults():
    dev = T.IoddDev(master=None, address="COM3", port=1, masterName="m", masterProdCode="c")
    assert (dev.page1, dev.deviceIdentifier, dev._recordFieldNaming) == (None, None, False)
    assert dev.port == ("COM3", 1)


@pytest.mark.parametrize("master, port, port_id", [
    (MasterDriver(portNumbering=1), 0, 1),
    (MasterDriver(portNumbering=0), 0, 0),
    (MasterDriver(portNumbering=True), 3, 4),
    (None, 2, 2),
])
def test_user_port_number(master, port, port_id):
    dev = device(master=master, port=port)
    assert dev.portId == port_id
    assert dev.port == ("127.0.0.2", port_id)


def test_master_names_and_driver():
    master = MasterDriver(name="Sim")
    dev = device(master=master, name="", code=0)
    assert (dev.driver, dev.masterName, dev.masterProductCode) == ("Sim", "", 0)
    assert master.ops() == ["driverName"]
    assert device().driver == "undefined"


def test_deprecated_names_log_at_every_read(frontend):
    dev = device(name="TMG Master", code="MA-1")
    assert [dev.name, dev.name, dev.productCode] == ["TMG Master", "TMG Master", "MA-1"]
    assert frontend._logger.lines == [
        'DEPRECATED: name: use "masterName" instead.',
        'DEPRECATED: name: use "masterName" instead.',
        'DEPRECATED: productCode: use "masterProductCode" instead.',
    ]
    assert device(name=None).name == "undefined"


def test_deprecated_name_through_the_logger_of_the_front_end(frontend, capsys):
    frontend._logger = T.Logger(0)
    device().productCode
    assert 'DEPRECATED: productCode: use "masterProductCode" instead.' in capsys.readouterr().out


def test_deprecated_name_without_front_end(monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    with pytest.raises(AttributeError):
        device().name


@pytest.mark.parametrize("a, b, equal", [
    (dict(page1=PAGE1), dict(page1=PAGE1, name="other", code=None, ident=IDENT), True),
    (dict(), dict(name="other"), True),
    (dict(page1=PAGE1), dict(page1=dict(PAGE1, **{"Device ID": 7})), False),
    (dict(page1=PAGE1), dict(page1=dict(PAGE1, **{"Vendor ID": 7})), False),
    (dict(page1=PAGE1), dict(page1=PAGE1, port=1), False),
    (dict(page1=PAGE1), dict(page1=PAGE1, address="127.0.0.3"), False),
    (dict(port=0, master=MasterDriver(portNumbering=1)), dict(port=1), True),
    (dict(page1=PAGE1), dict(page1=copy.deepcopy(PAGE1), naming="matlab"), True),
])
def test_device_equality(a, b, equal):
    assert (device(**a) == device(**b)) is equal
    assert (device(**a) != device(**b)) is (not equal)


def test_device_records_are_unhashable():
    with pytest.raises(TypeError):
        {device()}
    with pytest.raises(AttributeError):
        device() == object()


def test_device_record_type_and_read_only_properties():
    assert T.IoddDev._getType() is T.IoddDev
    with pytest.raises(AttributeError):
        device().vendorId = 1


# ----------------------------------------------------------------- IoddEvent

EVENT = ("Temperature fault", 0x4000, "ERROR", "APPEARED", "DEVICE", 5, "12:00:01.250")


def event(address="127.0.0.2", port=1, ev=EVENT, description="", **changes):
    fields = ["name", "code", "type", "mode", "source", "counter", "time"]
    values = list(ev)
    for key, value in changes.items():
        values[fields.index(key)] = value
    return T.IoddEvent(address, port, tuple(values), description)


def test_event_text():
    ev = event(ev=("Übertemperatur", 0x4210, None, "SINGLE_SHOT", "DEVICE", 3, "00:00:12.5 after startup"),
               description="Gerät zu heiß")
    assert repr(ev) == golden("""
        {
            "Event": {
                "address": "127.0.0.2",
                "port": 1,
                "name": "Übertemperatur",
                "description": "Gerät zu heiß",
                "code": 16912,
                "type": null,
                "mode": "SINGLE_SHOT",
                "source": "DEVICE",
                "counter": 3,
                "time": "00:00:12.5 after startup"
            }
        }""")


def test_event_properties_and_keywords():
    ev = T.IoddEvent(address="127.0.0.2", port=-1, event=EVENT, description="d")
    assert (ev.address, ev.port, ev.description) == ("127.0.0.2", -1, "d")
    assert (ev.name, ev.code, ev.type, ev.mode, ev.source, ev.counter, ev.time) == EVENT
    assert T.IoddEvent._getType() is T.IoddEvent
    with pytest.raises(AttributeError):
        ev.code = 1


@pytest.mark.parametrize("index, value", [(0, EVENT[0]), (5, 5), (6, EVENT[6]), (-1, EVENT[6]),
                                          (-7, EVENT[0]), (True, EVENT[1])])
def test_event_index(index, value):
    assert event()[index] == value


@pytest.mark.parametrize("index, error, text", [
    (7, IndexError, "Index out of range, only 0..6 allowed"),
    (100, IndexError, "Index out of range, only 0..6 allowed"),
    (-8, IndexError, None),
    ("a", TypeError, None),
])
def test_event_index_errors(index, error, text):
    with pytest.raises(error) as info:
        event()[index]
    if text:
        assert str(info.value) == text


def test_event_iterates_over_six_values():
    ev = event()
    assert tuple(ev) == EVENT[:6]
    assert list(ev) == list(EVENT[:6])
    assert EVENT[6] not in ev and 5 in ev
    it1, it2 = iter(ev), iter(ev)
    next(it1)
    assert next(it2) == EVENT[0]
    with pytest.raises(TypeError):
        len(ev)


@pytest.mark.parametrize("other, kind, same, exact", [
    (dict(), True, True, True),
    (dict(time="13:00:00.000"), True, True, True),
    (dict(counter=6), True, False, False),
    (dict(address="127.0.0.3"), True, False, False),
    (dict(port=2), True, False, False),
    (dict(description="other"), True, True, False),
    (dict(name="other"), True, True, False),
    (dict(code=0x4001), False, False, False),
    (dict(source="MASTER"), False, False, False),
    (dict(type="WARNING"), False, False, False),
    (dict(mode="DISAPPEARED"), False, False, False),
])
def test_event_equalities(other, kind, same, exact):
    a, b = event(), event(**other)
    assert (a.equalKind(b), a == b, a != b, a.equalExact(b)) == (kind, same, not same, exact)


def test_event_records_are_unhashable_and_compare_only_with_events():
    with pytest.raises(TypeError):
        hash(event())
    with pytest.raises(AttributeError):
        event() == "event"


# --------------------------------------------------------------- AccessLocks

@pytest.mark.parametrize("prop, subindex", [("localParameterizationLock", 3),
                                            ("localUserInterfaceLock", 4)])
def test_lock_read_and_write_one_subindex(prop, subindex):
    handle = DeviceHandle(parameters={(12, subindex): True})
    locks = T.AccessLocks(handle)
    assert getattr(locks, prop) is True
    setattr(locks, prop, False)
    assert handle.calls == [("read", (12, subindex), {}), ("write", (12, subindex, False), {})]


def test_access_locks_text_reads_the_whole_record():
    record = {"parameterWriteAccessLock": False, "dataStorageLock": False,
              "localParameterizationLock": True, "localUserInterfaceLock": False}
    handle = DeviceHandle(parameters={12: record})
    assert repr(T.AccessLocks(handle)) == golden("""
        {
            "AccessLocks": {
                "parameterWriteAccessLock": false,
                "dataStorageLock": false,
                "localParameterizationLock": true,
                "localUserInterfaceLock": false
            }
        }""")
    assert handle.calls == [("read", (12,), {})]


@pytest.mark.parametrize("error, text", [
    (T.IOLinkException("Index not available – 0x8011", 0x8011), "Index not available – 0x8011"),
    (T.LinquoException("no access"), "no access"),
])
def test_access_locks_text_shows_a_refused_read(error, text):
    handle = DeviceHandle(parameters={12: error})
    assert repr(T.AccessLocks(handle)) == '{\n    "AccessLocks": "%s"\n}' % text


@pytest.mark.parametrize("parameters, error", [({12: RuntimeError("x")}, RuntimeError),
                                               ({12: {1, 2}}, TypeError)])
def test_access_locks_text_passes_other_errors_on(parameters, error):
    with pytest.raises(error):
        repr(T.AccessLocks(DeviceHandle(parameters=parameters)))


# ------------------------------------------------- variable and system-command access

def test_variable_read_write_and_listing():
    handle = DeviceHandle(variables={"Temperature": 21.5, "Setpoint_1": 3})
    access = T._IoddVarAccess(handle)
    assert access.Temperature == 21.5
    access.Setpoint_1 = 4
    access._hidden = 1
    assert handle.variables["Setpoint_1"] == 4 and handle.variables["_hidden"] == 1
    assert vars(access) == {"_linquo": handle}
    names = access.__dir__()
    assert names == ["Setpoint_1", "Temperature", "_hidden"]
    assert handle.calls[-1] == ("getVariableNames", (), {"sort": True, "matlabNaming": True})
    assert ("read", ("Temperature",), {}) in handle.calls
    assert ("write", ("_hidden", 1), {}) in handle.calls


def test_variable_access_own_members_do_not_reach_the_device():
    handle = DeviceHandle()
    access = T._IoddVarAccess(linquo=handle)
    access.__init__, access.__dir__, access._linquo, access.__class__
    assert handle.calls == []
    with pytest.raises(KeyError):
        access.Unknown


@pytest.mark.parametrize("result, text", [(17, "Error 0x0011: value out of range"),
                                          (32803, "Error 0x8023: value out of range"),
                                          (0x12345, "Error 0x12345: value out of range")])
def test_variable_write_refused(result, text):
    handle = DeviceHandle(writeResult=result, error="value out of range")
    with pytest.raises(T.LinquoException) as info:
        T._IoddVarAccess(handle).Setpoint = 9
    assert str(info.value) == text and info.value.code == -1
    assert handle.ops() == ["write", "getError"]


def test_variable_access_copies_without_reading_the_device():
    handle = DeviceHandle(variables={"Temperature": 1})
    twin = copy.copy(T._IoddVarAccess(handle))
    assert twin.Temperature == 1
    assert handle.ops() == ["read"]
    with pytest.raises(AttributeError):
        T._IoddVarAccess.__new__(T._IoddVarAccess).Temperature


COMMANDS = SystemCommands({"Device reset": (128, "Device reset"),
                           "Restore factory settings": (130, "Restore factory settings"),
                           "129": (129, "Application reset")})


def test_system_command_listing_is_converted():
    handle = DeviceHandle(commands=COMMANDS)
    assert T._IoddSysAccess(handle).__dir__() == ["subIdx_129", "Device_reset",
                                                  "Restore_factory_settings"]
    assert handle.calls == [("getValueNames", (2,), {"sort": True})]


def test_system_command_attribute_is_a_documented_callable():
    handle = DeviceHandle(commands=COMMANDS)
    access = T._IoddSysAccess(handle)
    command = getattr(access, "Restore factory settings")
    assert command.__doc__ == "System command 130 (0x82) : Restore factory settings"
    assert handle.calls == [("getValue", (2, "Restore factory settings"), {}),
                            ("getValue", (2, 130), {})]
    assert command() == "ran Restore factory settings"
    assert handle.ops().count("sysCmd") == 1
    again = getattr(access, "Restore factory settings")
    assert again is not command and again.__doc__ == command.__doc__
    with pytest.raises(TypeError):
        command(1)


@pytest.mark.parametrize("commands, name, error", [
    (COMMANDS, "Unknown", KeyError),
    (SystemCommands({"Odd": (1.5, "not a number")}), "Odd", TypeError),
])
def test_system_command_read_fails_before_running(commands, name, error):
    handle = DeviceHandle(commands=commands)
    with pytest.raises(error):
        getattr(T._IoddSysAccess(handle), name)
    assert "sysCmd" not in handle.ops()


@pytest.mark.parametrize("name", ["Device_reset", "Device reset", "_linquo", "x"])
def test_system_command_assignment_is_refused(name):
    handle = DeviceHandle(commands=COMMANDS)
    access = T._IoddSysAccess(handle)
    with pytest.raises(T.LinquoException, match="^Set attribute for system command accessor not allowed$"):
        setattr(access, name, 1)
    assert handle.calls == [] and vars(access) == {"_linquo": handle}
    assert T._IoddSysAccess.__bases__ == (object,)


# ------------------------------------------------------------- DeviceContent

def test_empty_content_snapshot():
    content = T.DeviceContent()
    assert (content.master, content.port, content.date, content.time) == (None, None, None, None)
    assert content.hasIodd() is False


@pytest.mark.parametrize("data", [b"", 0, b"\x01\x02", {"params": []}])
def test_content_data_stamps_the_snapshot(data):
    before = dt.datetime.now().replace(microsecond=0)
    content = T.DeviceContent(port=2, data=data)
    after = dt.datetime.now()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", content.date)
    assert re.fullmatch(r"\d\d:\d\d:\d\d", content.time)
    taken = dt.datetime.fromisoformat(content.date + " " + content.time)
    assert before <= taken <= after
    assert content._data is data and content.port == 2


MASTER_INFO = {"Product Name": "TMG Master", "Vendor ID": 310,
               "Firmware Version": {"Main Version": "1.2"}}


def test_content_master_information_by_naming():
    info = copy.deepcopy(MASTER_INFO)
    original = T.DeviceContent(info, 1, b"", DeviceHandle(), "Original")
    assert original.master is info and original.hasIodd() is True
    matlab = T.DeviceContent(masterInfo=info, recordFieldNaming="MATLAB")
    first = matlab.master
    assert first == {"Product_Name": "TMG Master", "Vendor_ID": 310,
                     "Firmware_Version": {"Main_Version": "1.2"}}
    first["Vendor_ID"] = 0
    assert matlab.master is not first and matlab.master["Vendor_ID"] == 310
    assert info == MASTER_INFO


def test_content_without_master_information_under_matlab_naming():
    assert T.DeviceContent(recordFieldNaming="matlab").master is None


@pytest.mark.parametrize("naming", ["matlab ", "Matlab_", "orig"])
def test_content_refuses_an_unknown_naming(naming):
    with pytest.raises(T.LinquoException) as info:
        T.DeviceContent(data=b"", recordFieldNaming=naming)
    assert str(info.value) == "Invalid record field naming: " + naming


def test_content_is_read_only():
    content = T.DeviceContent(port=1)
    with pytest.raises(AttributeError):
        content.port = 2


def test_record_classes_in_module_order():
    names = [n for n in vars(T) if n in {"DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess",
                                          "_IoddSysAccess", "AccessLocks", "DeviceContent"}]
    assert names == ["DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess", "_IoddSysAccess",
                     "AccessLocks", "DeviceContent"]
    assert all(getattr(T, n).__module__ == "velkor.base.Toolkin" for n in names)
