"""The TMG network base driver: construction, options and close, the answer
check and error tails, master information, discovery (decoder, relay,
events and stream frames met on the way) and the identification blink."""
import socket
import struct
import time

import pytest

import velkor.base.Toolkin as T
from tmg_ip_setup import (A1, A2, BASE_OPTIONS, INTERFACES, QUICK, RELAY, D, P, Relay, base, discovery_answer,  # noqa: F401
                          event, frontend, master, new_base, peer, peers, registry, send_from, tg)
from waiters import ended_by_close


def test_defaults_second_instance_and_reopen(registry):
    drv = new_base({"timeout": 2.3})
    try:
        assert (drv._udpTimeout, drv._httpTimeout, drv._discoverRetries, drv._sendRetries, drv._recvRetries,
                drv.minEventcheckTime) == (2.3, 5.0, 3, 4, 2, 1.0)
        assert drv.getDriverInfo() == {"name": "TMG-IP", "version": "1.6.11", "build": "0008", "date": "2024/03/14"}
        assert drv._udp.getsockname()[1] == 2000 and drv.isValid()
        with pytest.raises(T.DriverException, match=r"^TMG-IP already active\.$"):
            P.TmgIpBaseDriver(options=BASE_OPTIONS)
    finally:
        drv.close()
    drv.close()  # twice: nothing left to do
    assert drv._udp is None and not drv.isValid()
    again = new_base()
    again.close()


def test_close_while_a_read_waits_on_a_silent_master(base, master, peer, registry):
    # The close ends the waiting read at once with an error, then gives the
    # silent master one attempt of its disconnect before the socket closes.
    peer.silent = True
    error = ended_by_close(lambda: master.read(1, 16), base.close, limit=1.0)
    assert isinstance(error, OSError) and not isinstance(error, TimeoutError)
    assert not master.connected() and not registry.checkBaseDriverActive(P.TmgIpBaseDriver)


def test_port_2000_is_not_shared_with_another_binder(registry):
    """A second process binding port 2000 would silently take part of the answers."""
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    other.bind(("", 2000))
    try:
        with pytest.raises(OSError):
            new_base()
        assert not registry.checkBaseDriverActive(P.TmgIpBaseDriver)
    finally:
        other.close()


def test_failing_options_close_the_socket(registry):
    with pytest.raises(ValueError):
        new_base({"discoverRetries": "many"})
    assert not registry.checkBaseDriverActive(P.TmgIpBaseDriver)
    new_base().close()  # the port is free again


@pytest.mark.parametrize("value, expected", [(0, 1), (-5, 1), ("4", 4), (2.9, 2)])
def test_discover_retries_option(base, value, expected):
    base.refreshOptions({"discoverRetries": value})
    assert base._discoverRetries == expected


def test_refresh_options_changes_the_open_socket(base):
    base.refreshOptions({"timeout": 0.5})
    assert base._udp.gettimeout() == 0.5
    base.refreshOptions(None)
    assert base._udp.gettimeout() == 0.5 and base._addresses[0]["addr"] != RELAY


M = P.TmgIpBaseDriver


@pytest.mark.parametrize("ret, conf, retPort, result", [
    (b"\x06\x00\x02\x09\x01\x05", 9, True, (b"\x05", 9, 1)),
    (b"\x06\x00\x02\x09\x01\x05", 9, False, (b"\x01\x05", 9, None)),
    (b"\x06\x00\x02\x08\x01\x05", [8, 9], True, (b"\x05", 8, 1)),
    (b"\x06\x00\x02\x0a\x01\x05", 9, True, (None, b"\x0a\x01\x05", None)),
    (b"\x06\x00\x02\x09\x01\x05\x06\x07", 9, True, (b"\x05\x06\x07", 9, 1)),  # more than the length: accepted
])
def test_answer_check(ret, conf, retPort, result):
    assert M._processTMGmsg(ret, conf, retPort) == result


@pytest.mark.parametrize("ret, error", [
    (b"\x06\x00\x03\x09\x01\x05", "Invalid data format: 06.00.03.09.01.05"),
    (b"\x09\x00\x02\x09\x01\x05\x06\x07", "Wrong data length: 8/9 Bytes"),
])
def test_answer_check_errors(ret, error):
    with pytest.raises(T.DriverException) as e:
        M._processTMGmsg(ret, 9, True)
    assert e.value.message == error


@pytest.mark.parametrize("answer, error, code", [
    (tg(0x02, 3, b"\x05"), "Unexpected master error code 127.0.0.2: 5", None),
    (b"\x05\x00\x02\x10\x01", "Unexpected response 127.0.0.2: 10.01", None),
    (tg(0x02, 1, b"\x80\x11"), None, 0x8011),
])
def test_error_tails(base, peer, answer, error, code):
    peer.replace = answer
    if code is None:
        with pytest.raises(T.DriverException) as e:
            base._processTMG(A1, b"\x05\x00\x02\x0e\x03", None)
        assert e.value.message == error
    else:
        with pytest.raises(T.IOLinkException) as e:
            base._processTMG(A1, b"\x05\x00\x02\x10\x01", None)
        assert e.value.code == code


def test_error_text_and_raise_off(base, peer):
    peer.fixed[0x10] = tg(0x11, 1)
    with pytest.raises(T.DriverException, match="^mine$"):
        base._processTMG(A1, "05 00 02 10 01", None, errStr="mine")
    assert base._processTMG(A1, "05 00 02 10 01", None, confCode="11") == (b"", 0x11, 1)
    assert base._processTMG(A1, "05 00 02 10 01", None, raiseErr=False) == (None, b"\x11\x01", None)


INFO15 = b"140" + b"\x00" * 3 + struct.pack(">H", 888) + b"\x00\x00\x12" + b"110" + b"\xff"


@pytest.mark.parametrize("payload, ok", [(INFO15, True), (INFO15[:14], False)])
def test_master_information_parser(payload, ok):
    if ok:
        info = M._getMasterInfo(payload, "10.0.0.1")
        assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code",
                              "Firmware Version", "Stack Version"]
        assert (info["Vendor ID"], info["Device ID"], info["Firmware Version"], info["Stack Version"]) == \
            (888, 18, "1.4.0", "1.1.0")
    else:
        with pytest.raises(T.MasterException) as e:
            M._getMasterInfo(payload, "10.0.0.1")
        assert e.value.message.startswith("Master Error (10.0.0.1): 31.34.30.00")


# Version bytes are shown one character per byte (Latin-1): any byte a
# master sends gives a character, so no odd answer breaks the information.
HIGH_VERSIONS = [(b"\x80\x32\x30", b"110", "\x80.2.0", "1.1.0"),
                 (b"320", b"\xff\x00\xc3", "3.2.0", "\xff.\x00.\xc3")]


@pytest.mark.parametrize("firmware, stack, shown, shownStack", HIGH_VERSIONS)
def test_version_bytes_above_0x7f(base, peer, firmware, stack, shown, shownStack):
    peer.firmware, peer.stack = firmware, stack
    payload = firmware + b"\x00" * 3 + struct.pack(">H", 888) + b"\x00\x00\x12" + stack + b"\x00"
    info = M._getMasterInfo(payload, A1)
    assert (info["Firmware Version"], info["Stack Version"]) == (shown, shownStack)
    assert base.getMasterInfo(A1, None)["Firmware Version"] == shown
    master = base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
    assert master._connected
    assert (master.getMasterInfo()["Firmware Version"], master.getMasterInfo()["Stack Version"]) == \
        (shown, shownStack)


@pytest.mark.parametrize("call, error", [
    (lambda b: b._sendTMG("a\udcffb", tg(0x67, 0), None), UnicodeEncodeError),
    (lambda b: b._sendTMGdata("a\udcffb", tg(0x67, 0)), UnicodeEncodeError),
    (lambda b: b._recvTMG("a\udcffb", None), UnicodeEncodeError),
    (lambda b: b.getMasterInfo("a\udcffb", None), UnicodeEncodeError),
    (lambda b: b._sendTMG(A1, tg(0x67, 0), None, 2**64), OverflowError),
    (lambda b: b._sendTMG(A1, tg(0x67, 0), None, float("nan")), ValueError),
    (lambda b: b._sendTMG(A1, tg(0x67, 0), None, "1"), TypeError),
])
def test_unusable_address_or_pause_is_refused_before_sending(base, peer, call, error):
    with pytest.raises(error):
        call(base)
    assert peer.requests == []


def test_master_information_of_an_unknown_vendor(base, peer):
    peer.vid, peer.did = 0x7FFF, 263
    info = base.getMasterInfo(A1, None)
    assert (info["Vendor Name"], info["Product Name"], info["Product Code"]) == ("unknown", "vid 32767, did 263", "")
    assert A1 in D._masterIps["TMG-IP"]


def test_error_answer_to_the_information_request(base, peer):
    peer.fixed[0x67] = tg(0x02, 0, b"\x07")
    with pytest.raises(T.MasterException, match=r"^Master Error \(127\.0\.0\.2\): 02\.00\.07$"):
        base.getMasterInfo(A1, None)


def test_no_master_records_nothing(base):
    with pytest.raises(TimeoutError):
        base.getMasterInfo("127.0.0.77", None)
    assert "127.0.0.77" not in D._masterIps.get("TMG-IP", [])
    assert base.hasConnectionError("127.0.0.77") is True


NAME_AB = discovery_answer(b"\x02\x11\x22\x33\x44\x55", b"AB", b"140", 888, 18)


@pytest.mark.parametrize("data, fields", [
    (NAME_AB, ["02:11:22:33:44:55", "1.4.0", 888, 18, "AB"]),
    (NAME_AB[:21] + b"xyz" * 6, None),  # no 00 after the name
    (NAME_AB[:21], None),
    (NAME_AB.replace(b"140", b"\xff40"), None),  # firmware not UTF-8
])
def test_discovery_decoder(data, fields):
    got = M._processDiscoverData(M, data, A1)
    if fields is None:
        assert got is None
    else:
        assert got[:5] == fields and got[8] is None


def test_discovery_request_and_answers_through_the_relay(base, peers):
    a, b = peers(A1, name=b"one"), peers(A2, name=b"two", vid=888, did=18)
    relay = Relay([a, b])
    try:
        found = base.discover()
    finally:
        relay.close()
    assert relay.requests[0] == b"\x2b\x00\x02\x96\x00\x10RU-Zave-Rizave-Rovi-Device-Discovery\x00"
    assert sorted((m.address, m.name) for m in found) == [(A1, "one"), (A2, "two")]
    single = base.discover(A2)
    assert single.address == A2 and single.vendorId == 888 and single.deviceId == 18


@pytest.mark.parametrize("bad_name", [b"\xff\x42", b"\xc3\x28"])
def test_unreadable_station_name_costs_only_its_answer(base, peers, bad_name):
    good, bad = peers(A1, name=b"one"), peers(A2, name=bad_name)
    relay = Relay([bad, good])
    try:
        found = base.discover()
    finally:
        relay.close()
    assert [(m.address, m.name) for m in found] == [(A1, "one")]


def test_event_during_discovery_is_stored(base, peer):
    peer.strays = [(event(1, 0x1800), None)]
    base.discover(A1)
    base._eventCheckDisabled = 1  # no poll: only what the discovery stored
    port, ev = base.readEvent(A1)
    assert port == 1 and ev[0] == 0x1800


def test_stream_frames_during_discovery(base, peer, registry):
    # the sender has a queue: frames land there; the answer behind them still counts
    base._pdStreamBuffer[A1] = q = __import__("queue").Queue()
    frames = [tg(0x20, 2, b"\x01\x02\x08"), tg(0x20, 2, b"\x03\x04\x08")]
    peer.strays = [(f, None) for f in frames]
    assert base.discover(A1).address == A1
    assert [q.get_nowait() for _ in range(2)] == frames and not base._pdUnknownStreams


def test_blink_ignores_error_answers(base, peer):
    peer.fixed[0x98] = tg(0x02, 0, b"\x01")
    assert base.discoveryBlink(A1) is None
    assert peer.sent(0x98) == [b"\x05\x00\x02\x98\x00"]
