"""Data-storage codec and interface of the master driver."""
import struct

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

PM = B.PortmastDriver

INDEX_LIST = [(64, 0), (300, 2)]
DSDATA = {64: {0: b"\x01\x02"}, 300: {2: b"\xab"}}
BIG = bytes.fromhex("00 40 00 02 01 02 01 2C 02 01 AB")
LITTLE = bytes.fromhex("40 00 00 02 01 02 2C 01 02 01 AB")


@pytest.mark.parametrize("fmt,order,image", [(">H", "big", BIG), ("<H", "little", LITTLE)])
def test_worked_example(fmt, order, image):
    assert PM._encodeDS(indexList=INDEX_LIST, dsdata=DSDATA, endian=fmt) == image
    assert PM._decodeDS(dsbytes=image, endian=order) == (INDEX_LIST, DSDATA)
    index_list, dsdata = PM._decodeDS(image, order)
    assert type(index_list) is list and type(index_list[0]) is tuple


@pytest.mark.parametrize("image,result", [
    (b"", ([], {})),
    (BIG + bytes.fromhex("00 00 FF FF"), (INDEX_LIST, DSDATA)),
    (bytes.fromhex("00 40 00 00"), ([(64, 0)], {64: {0: b""}})),
    (bytes.fromhex("00 40 00 01 AA 00 40 00 01 BB"), ([(64, 0), (64, 0)], {64: {0: b"\xbb"}})),
    (bytes.fromhex("00 40 00 01 AA 00"), ([(64, 0)], {64: {0: b"\xaa"}})),
    (bytes.fromhex("00 40 00 01 AA 00 00 07"), ([(64, 0)], {64: {0: b"\xaa"}})),
    (bytearray(BIG), (INDEX_LIST, DSDATA)),
])
def test_decode(image, result):
    assert PM._decodeDS(image, "big") == result


def test_decode_errors():
    with pytest.raises(T.DriverException) as e:
        PM._decodeDS(bytes.fromhex("00 40 00 05 01 02"), "big")
    assert e.value.message == "Data storage too short: 3/9 Bytes"
    for tail in ("01", "00 40", "00 40 00"):  # a fragment whose index is not zero
        with pytest.raises(IndexError):
            PM._decodeDS(bytes.fromhex("00 40 00 01 AA " + tail), "big")
    with pytest.raises(ValueError):
        PM._decodeDS(BIG, "middle")


def test_encode_lists_only_the_pairs_named():
    assert PM._encodeDS([], DSDATA, ">H") == b""
    assert PM._encodeDS(((300, 2), (300, 2)), DSDATA, "<H") == LITTLE[6:] * 2
    # an entry with index 0 is written like any other; decoding stops at it
    image = PM._encodeDS(iter([(0, 1), (64, 0)]), {0: {1: b"\x09"}, 64: {0: b""}}, ">H")
    assert image == bytes.fromhex("00 00 01 01 09 00 40 00 00")
    assert PM._decodeDS(image, "big") == ([], {})


def test_round_trip_of_the_longest_values():
    index_list = [(0xFFFF, 255), (1, 0), (2, 7)]
    dsdata = {0xFFFF: {255: bytes(range(255))}, 1: {0: bytearray(b"ab")}, 2: {7: memoryview(b"")}}
    for fmt, order in ((">H", "big"), ("<H", "little")):
        image = PM._encodeDS(index_list, dsdata, fmt)
        assert len(image) == 3 * 4 + 255 + 2
        assert PM._decodeDS(image, order) == (index_list, {k: {s: bytes(v) for s, v in d.items()}
                                                         for k, d in dsdata.items()})


@pytest.mark.parametrize("index_list,dsdata,error", [
    ([(65536, 0)], {65536: {0: b""}}, struct.error),
    ([(-1, 0)], {-1: {0: b""}}, struct.error),
    ([(1, 256)], {1: {256: b""}}, struct.error),
    ([(1, 0)], {1: {0: bytes(256)}}, struct.error),
    ([(1, 1)], {1: {0: b""}}, KeyError),
    ([(2, 0)], {1: {0: b""}}, KeyError),
    ([(1,)], {}, ValueError),
    ([(1, 0, 0)], {}, ValueError),
    ([1], {}, TypeError),
    ([(1, 0)], {1: {0: [1, 2]}}, TypeError),
])
def test_encode_errors(index_list, dsdata, error):
    with pytest.raises(error):
        PM._encodeDS(index_list, dsdata, ">H")


def test_other_packing_formats_use_the_host_packer():
    assert PM._encodeDS([(1, 2)], {1: {2: b"x"}}, ">I") == struct.pack(">I", 1) + b"\x02\x01x"


class Master(PM):
    def __init__(self):
        pass


@pytest.mark.parametrize("name,args", [
    ("dataStorageCommand", (0, PM.DataStorageCmd.UPLOAD)),
    ("getDataStorage", (0,)),
    ("setDataStorage", (0, 1, 2, 3, [], {}, None)),
])
def test_interface_operations_are_abstract(name, args):
    with pytest.raises(T.NotImplementedAbstract):
        getattr(Master(), name)(*args, iodd=None)
