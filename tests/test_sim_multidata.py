"""Multi-data collections on the simulated master."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from sim_standin import PD, attach, base, connected, frontend, make_master, master  # noqa: F401

F = B.MultiDataFunc
FAIL, RETURN = PD.MultiDataWriteMode.MDW_ERR_FAIL, PD.MultiDataWriteMode.MDW_ERR_RETURN


class Device:
    """A device object named by a device-addressed entry."""

    def __init__(self, port):
        self.port = ("m", port)
        self.calls = []

    def read(self, *args):
        self.calls.append(("read",) + args)
        return b"dev"

    def write(self, *args):
        self.calls.append(("write",) + args)
        return 0

    def readProcessData(self):
        return b"pd"

    def readProcessDataRaw(self):
        return b"raw"

    def writeProcessDataRaw(self, value):
        self.calls.append(("writeProcessDataRaw", value))
        return 0


@pytest.fixture
def m(base):
    master = make_master(base, "m", 4)
    for p in (1, 2):
        dev = attach(master, p, pdIn=bytes([p]))
        dev._dev.params.update({(64, 0): b"a%d" % p, (64, 3): b"b%d" % p})
    return master


def entry(func, *args):
    return (func, [], *args)


def test_prepare_multi_data(m):
    coll = object()
    first = m.prepareMultiData(F.READ, coll, 1, 2)
    assert first == ([], coll) and first[1] is coll and m.prepareMultiData(F.READ, coll)[0] is not first[0]


@pytest.mark.parametrize("coll, expected", [
    ([], {}),
    ([entry(F.READ_PROCESS_DATA, 1)], {"processData": b"\x01"}),
    ([entry(F.READ_PROCESS_DATA, 1), entry(F.READ_PROCESS_DATA, 2)], {"processData": [b"\x01", b"\x02"]}),
    ([entry(F.READ, 1, 64, 0), entry(F.READ, 1, 64, 3)], {"variable": {64: b"a1", (64, 3): b"b1"}}),
    ([entry(F.READ, 1, 64, 0), entry(F.READ, 2, 64, 0)],
     {"variable": {"port 1": {64: b"a1"}, "port 2": {64: b"a2"}}}),
    ([entry(F.READ_DIGITAL_INPUT, 0), entry(F.READ | F.DEVICE, Device(1), 64, 0), entry(F.READ, 1, 64, 0)],
     {"digitalInput": 0, "variable": {"device": {64: b"dev"}, "port 1": {64: b"a1"}}}),
    ([entry(F.READ_PROCESS_DATA | F.DEVICE | F.RAW, Device(1))], {"processData": b"raw"}),
])
def test_read_collections(m, coll, expected):
    assert m.readMultiData(coll, None) == expected


def test_read_keeps_iolink_errors_and_goes_on(m):
    result = m.readMultiData([entry(F.READ, 1, 99, 0), entry(F.READ_PROCESS_DATA, 2)], None)
    assert isinstance(result["variable"][99], T.IOLinkException) and result["processData"] == b"\x02"


def test_further_arguments_follow_the_statistics_view(m):
    """Further entry arguments reach read and write after the statistics view, not into it."""
    calls = []
    orig_read, orig_write = m.core.read, m.core.write

    class Spy:
        def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
            calls.append(("read", iodd, type(stat).__name__))
            return orig_read(port, index, subIdx, stat, iodd, noLock)

        def write(self, port, index, subIdx, data, stat, iodd=None):
            calls.append(("write", data, iodd))
            return orig_write(port, index, subIdx, data, stat, iodd)

    spy = Spy()
    m.core.__class__ = type("SpyCore", (type(m.core),), {"read": lambda self, *a: spy.read(*a),
                                                         "write": lambda self, *a: spy.write(*a)})
    try:
        m.readMultiData([entry(F.READ, 1, 64, 0, "iodd-r")], None)
        m.writeMultiData([entry(F.WRITE, 1, 64, 0, "iodd-w")], None, {"variable": {64: b"v"}}, RETURN)
    finally:
        m.core.__class__ = type(m.core).__bases__[0]
    assert calls == [("read", "iodd-r", "DevStatistics"), ("write", b"v", "iodd-w")]


@pytest.mark.parametrize("kind", [F.WRITE, F.MASTER, F.WRITE_PROCESS_DATA])
def test_read_refuses_other_kinds(m, kind):
    with pytest.raises(NotImplementedError):
        m.readMultiData([entry(kind, 1, 64, 0)], None)


def test_write_process_data_values(m):
    coll = [entry(F.WRITE_PROCESS_DATA, 1), entry(F.WRITE_PROCESS_DATA, 2)]
    assert m.writeMultiData(coll, None, {"processData": [b"\x01\x01", b"\x02\x02"]}, FAIL) == {"processData": [0, 0]}
    assert (m.core.pdOut[1], m.core.pdOut[2]) == (b"\x01\x01", b"\x02\x02")
    m.writeMultiData(coll, None, {"processData": b"\x09\x09"}, FAIL)
    assert m.core.pdOut[1] == m.core.pdOut[2] == b"\x09\x09"
    dev = Device(1)
    m.writeMultiData([entry(F.WRITE_PROCESS_DATA | F.DEVICE | F.RAW, dev)], None, {"processData": b"r"}, FAIL)
    assert dev.calls == [("writeProcessDataRaw", b"r")]
    with pytest.raises(IndexError):
        m.writeMultiData(coll, None, {"processData": [b"\x01\x01"]}, FAIL)


@pytest.mark.parametrize("values, key, value", [
    ({"variable": {"port 1": {64: b"p"}, "port_1": {64: b"alt"}, "port 2": {64: b"q"}}}, 64, b"p"),
    ({"variable": {"port_1": {64: b"alt"}, "port 2": {64: b"q"}}}, 64, b"alt"),
    ({"variable": {"port 1": {"index_64": b"t"}, "port 2": {64: b"q"}}}, "index_64", b"t"),
])
def test_multi_port_write_sources(m, values, key, value):
    coll = [entry(F.WRITE, 1, 64, 0), entry(F.WRITE, 2, 64, 0)]
    result = m.writeMultiData(coll, None, values, RETURN)
    assert result == {"variable": {"port 1": {key: 0}, "port 2": {64: 0}}}
    assert m.core._simDevices[1]._dev.params[(64, 0)] == value


def test_write_fallback_names_and_device_entries(m):
    dev = Device(3)
    coll = [entry(F.WRITE, 1, 64, 2), entry(F.WRITE | F.DEVICE, dev, 64, 0, "extra")]
    result = m.writeMultiData(coll, None, {"variable": {"port 1": {"index_64_2": b"x"}, "device": {64: b"y"}}}, FAIL)
    assert result == {"variable": {"port 1": {"index_64_2": 0}, "device": {64: 0}}}
    assert dev.calls == [("write", 64, 0, "extra", b"y")]
    with pytest.raises(KeyError):
        m.writeMultiData([entry(F.WRITE, 1, 65, 0)], None, {"variable": {}}, FAIL)


def test_write_error_modes(m):
    coll = [entry(F.WRITE, 1, 64, 0), entry(F.WRITE, 1, 0xFF, 0)]
    values = {"variable": {64: b"ok", 0xFF: b"bad"}}
    result = m.writeMultiData(coll, None, values, RETURN)
    assert result["variable"][64] == 0 and isinstance(result["variable"][0xFF], T.IOLinkException)
    m.core._simDevices[1]._dev.params[(64, 0)] = b"old"
    with pytest.raises(T.DriverException, match=r"^Failed writing variable at port 1 255: b'bad'$"):
        m.writeMultiData(coll, None, values, FAIL)
    assert m.core._simDevices[1]._dev.params[(64, 0)] == b"ok"


def test_failed_process_data_write_message(m):
    class Driver(type(m)):
        def writeProcessData(self, ports, pdOut, stat):
            return 3

    m.__class__ = Driver
    try:
        with pytest.raises(T.DriverException, match=r"^Failed writing processData at port 1 : b'\\x01'$"):
            m.writeMultiData([entry(F.WRITE_PROCESS_DATA, 1)], None, {"processData": b"\x01"}, FAIL)
    finally:
        m.__class__ = Driver.__bases__[0]


def test_multi_data_refused_without_connection(base):
    m = make_master(base, "off", 2, connect=False)
    with pytest.raises(T.MasterNotConnectedException):
        m.readMultiData([entry(F.READ_PROCESS_DATA, 0)], None)
