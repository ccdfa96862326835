"""Direct parameter page 1 codec: the static operations of Portdev."""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

P = B.Portdev

GOLDEN = bytes.fromhex("00 0A 64 1B 11 83 02 00 2A 00 01 02 00 00 00 00")


def pd_info(type_, length, sio=None):
    info = {"Type": type_, "Byte Length": length}
    if sio is not None:
        info["SIO Supported"] = sio
    return info


@pytest.mark.parametrize("byte,is_in,info,bits", [
    (0x00, False, pd_info("none", 0), 0),
    (0x40, True, pd_info("none", 0, True), 0),
    (0x20, False, pd_info("none", 0), 0),
    (0x01, False, pd_info("1 bits", 1), 1),
    (0x41, True, pd_info("1 bits", 1, True), 1),
    (0x08, False, pd_info("8 bits", 1), 8),
    (0x10, False, pd_info("16 bits", 2), 16),
    (0x11, False, pd_info("17 bits", 3), 17),
    (0x80, False, pd_info("1 octets", 1), 8),
    (0x83, True, pd_info("4 octets", 4, False), 32),
    (0xC3, True, pd_info("4 octets", 4, True), 32),
    (0x9F, False, pd_info("32 octets", 32), 256),
])
def test_parse_pd_length(byte, is_in, info, bits):
    got, got_bits = P.parsePdLength(pdLen=byte, isPdIn=is_in)
    assert list(got.items()) == list(info.items()) and got_bits == bits


@pytest.mark.parametrize("bits,sio,byte", [
    (0, True, 0), (None, True, 0), (1, False, 0x01), (1, True, 0x41), (16, False, 0x10),
    (16, True, 0x50), (17, False, 0x82), (20, False, 0x82), (24, False, 0x82), (25, False, 0x83),
    (32, False, 0x83), (32, True, 0xC3), (64, False, 0x87), (256, False, 0x9F),
])
def test_encode_pd_length(bits, sio, byte):
    assert P.encodePdLength(pdLen=bits, sio=sio) == byte


def test_every_bit_length_round_trips():
    for bits in range(1, 257):
        for sio in (False, True):
            info, decoded_bits = P.parsePdLength(P.encodePdLength(bits, sio), True)
            assert info["Byte Length"] == (bits + 7) // 8, bits
            assert info["SIO Supported"] is sio
            assert decoded_bits == (bits if bits <= 16 else 8 * ((bits + 7) // 8))


@pytest.mark.parametrize("byte,ms,text", [
    (0x00, None, "none"),
    (0x01, 0.1, "0.1ms"),
    (0x0A, 1.0, "1.0ms"),
    (0x17, 2.3000000000000003, "2.3ms"),
    (0x3F, 6.300000000000001, "6.3ms"),
    (0x40, 6.4, "6.4ms"),
    (0x41, 6.800000000000001, "6.8ms"),
    (0x64, 20.8, "20.8ms"),
    (0x7F, 31.6, "31.6ms"),
    (0x80, 32.0, "32.0ms"),
    (0xBF, 132.8, "132.8ms"),
    (0xC0, -1, "invalid (192)"),
    (0xFF, -1, "invalid (255)"),
])
def test_cycle_time(byte, ms, text):
    got = P.parseCycleTimeMs(cycleTime=byte)
    assert got == (ms, text) and type(got[0]) is type(ms)
    assert P.parseCycleTime(byte) == text


def test_cycle_times_are_the_host_doubles():
    # The product first, then the offset: every multiplier of every time base.
    for byte in range(1, 0xC0):
        m, base = byte & 63, byte >> 6
        want = [0.1 * m, 6.4 + 0.4 * m, 32 + 1.6 * m][base]
        assert P.parseCycleTimeMs(byte) == (want, "%.1fms" % want), byte


@pytest.mark.parametrize("byte,text", [(0x11, "1.1"), (0x10, "1.0"), (0xAB, "10.11")])
def test_revision(byte, text):
    assert P.parseIolRev(val=byte) == text


@pytest.mark.parametrize("page", [GOLDEN, list(GOLDEN), tuple(GOLDEN), GOLDEN.decode("latin-1")],
                         ids=["bytes", "list", "tuple", "text"])
def test_golden_page(page):
    info, pd_in, pd_out, cycle = P.parseDirectParameterPage(page)
    assert list(info.items()) == [
        ("Device ID", 258),
        ("Vendor ID", 42),
        ("IO-Link Version ID", "1.1"),
        ("Master Cycle Time", "1.0ms"),
        ("Min Cycle Time", "20.8ms"),
        ("Process Data Input Length", {"Type": "4 octets", "Byte Length": 4, "SIO Supported": False}),
        ("Process Data Output Length", {"Type": "2 bits", "Byte Length": 1}),
        ("Frame Capability", T.parseMseqCapability(0x1B, 4, 1)),
    ]
    assert list(info["Process Data Input Length"]) == ["Type", "Byte Length", "SIO Supported"]
    assert (pd_in, pd_out, cycle) == (4, 1, 1.0) and type(cycle) is float


def test_page_without_cycle_time_and_with_invalid_time_base():
    page = bytearray(GOLDEN)
    page[1] = 0
    assert P.parseDirectParameterPage(bytes(page))[3] is None
    page[1] = 0xC5
    info, _, _, cycle = P.parseDirectParameterPage(bytes(page), subIdx=0)
    assert cycle == -1 and type(cycle) is int and info["Master Cycle Time"] == "invalid (197)"


@pytest.mark.parametrize("n,vendor,device", [
    (7, 0, 0), (8, 0, 0), (9, 42, 0), (10, 42, 0), (11, 42, 1), (12, 42, 258), (16, 42, 258),
])
def test_short_pages(n, vendor, device):
    info = P.parseDirectParameterPage(GOLDEN[:n])[0]
    assert (info["Vendor ID"], info["Device ID"]) == (vendor, device)


@pytest.mark.parametrize("n", [0, 5, 6])
def test_too_short_page_fails_with_an_index_error(n):
    with pytest.raises(IndexError):
        P.parseDirectParameterPage(list(GOLDEN[:n]))


@pytest.mark.parametrize("sub,page,result", [
    (2, [0x0A], "1.0ms"),
    (3, [0x00], "none"),
    (4, [0x1B], T.parseMseqCapability(0x1B, 0, 0)),
    (5, [0x11], "1.1"),
    (6, [0x41], {"Type": "1 bits", "Byte Length": 1, "SIO Supported": True}),
    (7, [0x83], {"Type": "4 octets", "Byte Length": 4}),
    (1, [0x05], 5),
    (9, [0x2A, 0x00], 42),
    (2, "\x0a", "1.0ms"),
])
def test_single_byte(sub, page, result):
    assert P.parseDirectParameterPage(page=page, subIdx=sub) == result


def test_malformed_pages():
    with pytest.raises(IndexError):
        P.parseDirectParameterPage(b"", 2)
    text = GOLDEN.decode("latin-1")
    with pytest.raises(ValueError):  # a code point above 255 in the vendor ID
        P.parseDirectParameterPage(text[:7] + "\u0100" + text[8:])
    # elsewhere it is only a value for its field
    assert P.parseDirectParameterPage(text[:4] + "\u0111" + text[5:])[0]["IO-Link Version ID"] == "17.1"


def test_to_str():
    text = "Sensor"
    assert P.toStr(text) is text
    assert P.toStr(obj="Gr\u00fc\u00dfe".encode()) == "Gr\u00fc\u00dfe"
    with pytest.raises(UnicodeDecodeError):
        P.toStr(b"\xff")
