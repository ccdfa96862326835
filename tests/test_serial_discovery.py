"""USB serial master discovery: port selection, bridges, master look-up and names."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from line_family import LineBase, registry  # noqa: F401  (fixture)

TMG, IFM = 0x2843, 0x2630


def port(dev, vid, pid, serial="S1", manufacturer=" Maker ", name=None):
    return {"device": dev, "name": name or dev.rsplit("/", 1)[-1], "description": "desc " + dev,
            "vid": vid, "pid": pid, "serial_number": serial, "manufacturer": manufacturer,
            "product": "prod " + dev}


PORTS = [
    port("/dev/ttyACM0", TMG, 0x0207, "A"),
    port("/dev/ttyACM1", IFM, 0x1060, "B"),
    port("/dev/ttyUSB0", 0x0403, 0x6001, "C"),
    port("/dev/ttyUSB1", 0x0403, 0x1234, None),
    port("/dev/ttyS0", None, None),
    port("/dev/ttyACM2", TMG, None),
]


class Scripted(LineBase):
    """Answers the master look-up from a table instead of opening ports."""
    answers = {}

    def _getMasterInfo(self, address, options=None, noLock=False):
        self.asked.append((address, dict(options or {}), noLock))
        answer = self.answers.get(address, {})
        if isinstance(answer, BaseException):
            raise answer
        return answer, "drv:" + address

    def discoverWith(self, usbvid, usbpid, **kw):
        return self._getSerialMasters(usbvid, usbpid, **kw)


@pytest.fixture
def base(registry):
    B._setSerialPorts(PORTS)
    drv = Scripted()
    drv.asked = []
    drv.answers = {}
    yield drv
    drv.close()


def devices(found):
    return [b.address for b in found]


@pytest.mark.parametrize("usbvid,usbpid,kw,expected", [
    ((TMG,), 0, {}, ["/dev/ttyACM0"]),
    ((IFM,), 0x1060, {}, ["/dev/ttyACM1"]),
    ((0, -TMG, -IFM), 0, {}, ["/dev/ttyUSB0", "/dev/ttyUSB1"]),           # every other vendor
    ((0,), 0, {"match": {"usbpid": 0x1234}}, ["/dev/ttyUSB1"]),
    ((IFM,), 0x1060, {"match": {"usbpid": 0x1234}}, ["/dev/ttyACM1"]),    # fixed pid stays
    ((0,), 0, {"match": {"serial": "C"}}, ["/dev/ttyUSB0"]),
    ((0,), 0, {"match": {"serial": None}}, ["/dev/ttyUSB1"]),
    ((0,), 0, {"match": {}}, ["/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB0", "/dev/ttyUSB1"]),
    ((0,), 0, {"address": "127.0.0.1", "options": {"addrCheck": False}}, []),
])
def test_port_selection(base, usbvid, usbpid, kw, expected):
    found = base.discoverWith(usbvid, usbpid, **kw)
    assert devices(found) == expected
    assert [a for a, _, _ in base.asked] == expected


@pytest.mark.parametrize("options", [None, {}, {"addrCheck": True}])
def test_ip_address_yields_nothing_without_touching_ports(base, options):
    B._setSerialPorts(lambda: pytest.fail("ports enumerated"))
    assert base.discoverWith((0,), 0, address="192.168.1.7", options=options) == []


def test_address_finds_one_bridge_ignoring_case(base):
    base.answers["/dev/ttyACM0"] = {"Vendor Name": "V", "Product Name": "P", "Product Code": "C",
                                    "Firmware Version": "9", "Vendor ID": 888, "Device ID": 7}
    bridge = base.discoverWith((TMG,), 0, address="/DEV/TTYacm0", noLock=True)
    assert isinstance(bridge, B.PortmastBridge)
    assert (bridge.address, bridge.mac, bridge.name, bridge.serial) == ("/dev/ttyACM0", None, "ttyACM0", "A")
    assert (bridge.vendorId, bridge.deviceId, bridge.vendor, bridge.productName, bridge.productCode,
            bridge.fwVersion) == (888, 7, "V", "P", "C", "9")
    assert bridge.special == {"USB VID": TMG, "USB PID": 0x0207, "USB Manufacturer": "Maker"}
    assert list(bridge.special) == ["USB VID", "USB PID", "USB Manufacturer"]
    assert bridge._master == "drv:/dev/ttyACM0"
    # the look-up got the port's serial number and USB attributes in the options
    (_, options, noLock), = base.asked
    assert options == {"serial": "A", "special": bridge.special} and noLock is True
    assert base.discoverWith((TMG,), 0, address="/dev/ttyACM9") == []


def test_empty_master_information_gives_the_port_fields(base):
    bridge, = base.discoverWith((0,), 0x6001)
    assert (bridge.vendorId, bridge.deviceId, bridge.vendor, bridge.productName, bridge.productCode,
            bridge.fwVersion) == (0x0403, 0x6001, "Maker", "desc /dev/ttyUSB0", "prod /dev/ttyUSB0", None)


def test_given_information_is_used_without_opening(base):
    info = {"Vendor Name": "V", "Product Name": "P", "Product Code": "", "Firmware Version": "1"}
    bridge = base.discoverWith((TMG,), 0, address="/dev/ttyACM0", info=info)
    assert bridge._master is None and bridge.productName == "P"
    assert (bridge.vendorId, bridge.deviceId) == (TMG, 0x0207)
    assert base.asked == []


def test_unopenable_and_foreign_masters_are_skipped_other_errors_end_discovery(base):
    base.answers["/dev/ttyUSB0"] = T.CouldNotOpenMasterException("busy")
    base.answers["/dev/ttyUSB1"] = None          # a master of another base driver
    assert devices(base.discoverWith((0,), 0)) == ["/dev/ttyACM0", "/dev/ttyACM1"]
    base.answers["/dev/ttyACM1"] = T.DriverException("broken")
    with pytest.raises(T.DriverException, match="broken"):
        base.discoverWith((0,), 0)
    assert not base._threadLock.locked()


def test_real_port_list_is_read_without_the_hook(base):
    B._setSerialPorts(None)
    found = base.discoverWith((0x7FFF,), 0)               # no such vendor on any machine
    assert found == [] and base.asked == []


def test_each_bridge_counts_the_discovery_duration(base):
    base.discoverWith((TMG,), 0)
    stat = base._getStat("/dev/ttyACM0").discoveryAllDuration
    assert stat.count == 1


def test_second_active_base_driver_is_refused(base):
    with pytest.raises(T.DriverException, match="^LINE-USB already active.$"):
        Scripted()
    assert B.SerialBaseDriver.exist({"x": 1}) == (True, None, None)


UNKNOWN_TMG = "Unknown TMG USB master"


@pytest.mark.parametrize("vid,pid,expected", [
    (TMG, 0x02FF, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x02FF")),
    (TMG, 0x0100, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0100")),
    (TMG, 0x0607, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0607")),
    (TMG, 0x0300, (UNKNOWN_TMG, "vid 0x2843, pid 0x0300")),
    (TMG, 0x00FF, (UNKNOWN_TMG, "vid 0x2843, pid 0x00FF")),
    (IFM, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    (IFM, 0x1061, ("Unknown ifm USB master", "vid 0x2630, pid 0x1061")),
    (0x1A, 0x1A, ("Unknown USB master", "vid 0x001A, pid 0x001A")),
])
def test_usb_name_and_code(vid, pid, expected):
    assert B.SerialBaseDriver._usbToNameCode(vid, pid) == expected
