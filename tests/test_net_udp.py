"""UDP base driver: the socket, its emptying and time-out, and UDP discovery
against a discovery peer on loopback addresses (broadcasts go to the
broadcast address of a small loopback network, where the peer listens)."""
import errno
import os
import socket
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from out_of_range import SPANS, ids
from net_fixtures import frontend  # noqa: F401  (fixture)
from net_support import UdpFamily
from peers.scaffold import made
from peers.udp_discovery_peer import UdpDiscoveryPeer
from waiters import ended_by_close

MASTER = b"M|00:11:22:33:44:55|1.2.3|310|7|st-1|VendorA|M8|P-1|SN9"


def master(serial="SN9", code="P-1"):
    return ("M|00:11:22:33:44:55|1.2.3|310|7|st-1|VendorA|M8|%s|%s" % (code, serial)).encode()


@pytest.fixture
def peers():
    yield from made(UdpDiscoveryPeer)


@pytest.fixture
def family(frontend):
    yield from made(UdpFamily)


def broadcast_flag(drv):
    with socket.socket(fileno=os.dup(drv._udp.fileno())) as s:
        return s.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST)


def test_socket_set_up_time_out_and_close(family, frontend):
    drv = family(9, timeout=60.5)
    fd = drv._udp.fileno()
    assert fd >= 0 and drv._udp.gettimeout() == 60.5
    drv.setUdpTimeout(0)
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        drv._udp.recvfrom(16)
    assert time.monotonic() - start < 30  # at once, not after the time-out
    assert drv._udpTimeout == 60.5
    drv.setUdpTimeout()
    assert drv._udp.gettimeout() == 60.5
    drv.close()
    drv.close()
    assert drv._udp is None
    assert frontend._logger.texts("debug") == ["UDP-Fam: Using UDP socket %d" % fd,
                                               "UDP-Fam: Closing UDP socket %d" % fd]


@pytest.mark.parametrize("value, error", SPANS, ids=ids(SPANS))
def test_time_outs_no_clock_counts_are_refused(family, value, error):
    """As the host's socket refuses them; the time-out set stays."""
    drv = family(9, timeout=2.5)
    with pytest.raises(error):
        drv._udp.settimeout(value)
    with pytest.raises(error):
        drv.setUdpTimeout(value)
    assert drv._udp.gettimeout() == 2.5
    drv._udpTimeout = value
    with pytest.raises(error):
        drv.setUdpTimeout()


@pytest.mark.parametrize("host,error", [
    (b"127.0.0.1", None), (bytearray(b"127.0.0.1"), None), ("127.0.0.1", None),
    (2130706433, "str, bytes or bytearray expected, not int"),
    (1.5, "str, bytes or bytearray expected, not float"),
    (None, "str, bytes or bytearray expected, not NoneType"),
])
def test_sendto_takes_a_host_as_the_host_sockets_do(family, host, error):
    drv = family(9)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(1.0)
        if error:
            with pytest.raises(TypeError, match="^%s$" % error):
                drv._udp.sendto(b"x", (host, rx.getsockname()[1]))
        else:
            drv._udp.sendto(b"x", (host, rx.getsockname()[1]))
            assert rx.recvfrom(8)[0] == b"x"


@pytest.mark.parametrize("timeout", [None, 600.0])
def test_close_ends_a_receive_that_waits(family, timeout):
    """The receive fails at once, not at its time-out, and never waits on
    a descriptor number that the close gave back to the system."""
    drv = family(9)
    sock = drv._udp
    sock.settimeout(timeout)
    error = ended_by_close(lambda: sock.recvfrom(16), drv.close)
    assert isinstance(error, OSError) and error.errno == errno.EBADF
    with pytest.raises(OSError):
        sock.recvfrom(16)


@pytest.mark.parametrize("waiting,logInfo,warnings", [
    (3, True, ["UDP-Fam: clear buffer 3 messages received from {'127.0.0.20'}"]),
    (3, False, []),
    (0, True, []),
])
def test_clear_buffer(family, frontend, waiting, logInfo, warnings):
    drv = family(9)
    port = drv._udp.getsockname()[1]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.20", 0))
        for i in range(waiting):
            s.sendto(b"x%d" % i, ("127.0.0.1", port))
    time.sleep(0.05)
    drv._clearBuffer(logInfo)
    assert frontend._logger.texts("warning") == warnings
    assert drv._udp.gettimeout() == drv._udpTimeout
    drv.setUdpTimeout(0)
    with pytest.raises(TimeoutError):
        drv._udp.recvfrom(16)


def stat(drv, addr, name):
    s = getattr(drv._getStat(addr), name)
    return s.count, s.max


def test_unicast_discovery_returns_the_record_after_one_exchange(family, peers, frontend):
    peer = peers("127.0.0.20", ["127.0.0.20"], lambda req, snd: [("127.0.0.20", master(serial="-"))])
    drv = family(peer.port)
    found = drv._udpDiscover(b"DISCOVER", "127.0.0.20")
    assert isinstance(found, B.PortmastBridge)
    assert (found.address, found.mac, found.serial, found.productCode) == \
        ("127.0.0.20", "00:11:22:33:44:55", "unknown", "P-1")
    assert peer.requests == [(b"DISCOVER", ("127.0.0.1", drv._udp.getsockname()[1]))]
    assert stat(drv, "127.0.0.20", "discoveryAddrRepeats") == (1, 0)
    assert stat(drv, "127.0.0.20", "discoveryAddrDuration")[0] == 1
    assert drv.stopped == [None]
    assert "UDP-Fam discover: 127.0.0.20, VendorA M8 (P-1), fw 1.2.3, serial unknown" in \
        frontend._logger.texts("debug")
    assert drv._udpDiscover(b"DISCOVER", ["127.0.0.20"]).address == "127.0.0.20"


def test_silent_address_costs_one_time_out_per_attempt(family, peers):
    peer = peers("127.0.0.20")
    drv = family(peer.port, timeout=0.1)
    assert drv._udpDiscover(b"D", "127.0.0.20") == []
    assert len(peer.requests) == 3


def test_broadcast_discovery_records_each_master_once(family, peers, frontend):
    # Network 127.0.0.20/30: broadcast 127.0.0.23 where the peer listens;
    # masters .21 and .22 answer, .21 twice, plus a stream datagram.
    def script(req, snd):
        return [("127.0.0.21", master(code="-")), ("127.0.0.22", b"STREAM"),
                ("127.0.0.22", master(), 0.02), ("127.0.0.21", master(), 0.04)]
    peer = peers("127.0.0.23", ["127.0.0.21", "127.0.0.22"], script)
    silent = peers("127.0.0.30", port=peer.port)
    drv = family(peer.port, timeout=0.15)
    drv._addresses = [{"addr": "127.0.0.21", "netmask": "/30", "broadcast": "127.0.0.23"},
                      {"addr": "127.0.0.30", "netmask": "/32", "broadcast": "127.0.0.30"}]
    found = drv._udpDiscover(b"D")
    assert [m.address for m in found] == ["127.0.0.21", "127.0.0.22"]
    assert len(peer.requests) == 1       # answered: later attempts skip the interface
    assert len(silent.requests) == 3     # silent: asked in every attempt
    assert [a for a, _ in drv.seen].count("127.0.0.21") == 1
    assert stat(drv, "127.0.0.22", "discoveryAllRepeats") == (1, 0)
    assert broadcast_flag(drv) == 0
    debug = frontend._logger.texts("debug")
    assert "UDP-Fam discover: 127.0.0.21, VendorA M8, fw 1.2.3, serial SN9" in debug
    assert debug.count("UDP-Fam 127.0.0.23: send discovery broadcast") == 1


@pytest.mark.parametrize("later,recorded", [(2.5, ["127.0.0.21"]), (0.5, ["127.0.0.21", "127.0.0.22"])])
def test_a_repeated_answer_late_in_the_window_ends_the_receive_phase(family, peers, later, recorded):
    """The answers .21, its repeat `later` seconds into the window after it,
    .22, and a last repeat far past the window after .22, which ends the
    receive phase with no time-out waited for.  An answer that follows a
    recorded one is sent once the driver has decoded it and waits for the
    next datagram; the datagrams arrive in order, however slowly the peer's
    threads run.  The 2 s window is measured on the monotonic clock: a repeat
    0.7 s after its answer leaves more than a second to a loaded machine."""
    decoded = {"127.0.0.21": threading.Event(), "127.0.0.22": threading.Event()}
    repeated = threading.Event()

    def repeat(after, seconds, sent=None):
        def payload():
            decoded[after].wait(30)
            time.sleep(0.2 + seconds)  # the driver records the answer and waits in a new window
            return (MASTER, sent) if sent else MASTER  # the next answer follows this one out
        return payload

    def second():
        repeated.wait(30)
        return master()
    peer = peers("127.0.0.23", ["127.0.0.21", "127.0.0.22"], lambda req, snd: [
        ("127.0.0.21", MASTER), ("127.0.0.21", repeat("127.0.0.21", later, repeated), 0.01),
        ("127.0.0.22", second, 0.01), ("127.0.0.21", repeat("127.0.0.22", 2.5), 0.01)])
    drv = family(peer.port, timeout=30.0, retries=1)
    decode = drv._processDiscoverData

    def decoding(data, addr, options=None):
        try:
            return decode(data, addr, options)
        finally:
            decoded[addr].set()
    drv._processDiscoverData = decoding
    found = drv._udpDiscover(b"D", [{"addr": "127.0.0.21", "netmask": "/30", "broadcast": "127.0.0.23"}])
    decoded["127.0.0.22"].set()  # the last repeat is not waited for once the phase has ended
    assert [m.address for m in found] == recorded


def test_one_master_on_an_interface_still_gives_a_list(family, peers):
    peer = peers("127.0.0.24", ["127.0.0.24"], lambda req, snd: [("127.0.0.24", MASTER)])
    drv = family(peer.port)
    found = drv._udpDiscover(b"D", [{"addr": "127.0.0.24", "netmask": "32", "broadcast": "127.0.0.24"}])
    assert [m.address for m in found] == ["127.0.0.24"]


@pytest.mark.parametrize("stream_found,addresses", [(True, []), (False, ["127.0.0.20"])])
def test_stream_datagrams_end_an_attempt_only_when_the_hook_says_found(family, peers, stream_found, addresses):
    peer = peers("127.0.0.20", ["127.0.0.20"],
                 lambda req, snd: [("127.0.0.20", b"S")] * 5 + [("127.0.0.20", MASTER)])
    drv = family(peer.port, timeout=0.15, retries=1)
    drv.ret = lambda data, addr: (None, stream_found) if data == b"S" else (data, True)
    found = drv._udpDiscover(b"D", ["127.0.0.20", "127.0.0.99"])
    assert [m.address for m in found] == addresses
    assert len(drv.seen) == (5 if stream_found else 6)


def test_undecodable_reply_is_skipped_and_receiving_goes_on(family, peers):
    peer = peers("127.0.0.20", ["127.0.0.20", "127.0.0.21"],
                 lambda req, snd: [("127.0.0.21", b"M|none"), ("127.0.0.20", MASTER, 0.03)])
    drv = family(peer.port, retries=1)
    decode = drv._processDiscoverData
    drv._processDiscoverData = lambda data, addr, options=None: None if data == b"M|none" else decode(data, addr)
    found = drv._udpDiscover(b"D", ["127.0.0.20", "127.0.0.30"])
    assert [m.address for m in found] == ["127.0.0.20"]
    assert stat(drv, "127.0.0.21", "discoveryAddrRepeats")[0] == 0


def test_send_failures_are_logged_and_not_raised(family, peers, frontend):
    drv = family(0, timeout=0.05)  # port 0: every send is refused
    iface = {"addr": "127.0.0.20", "netmask": "/32", "broadcast": "127.0.0.20"}
    assert drv._udpDiscover(b"D", ["127.0.0.20", iface]) == []
    debug = frontend._logger.texts("debug")
    assert sum("127.0.0.20: send discovery failed: " in t for t in debug) == 1  # dropped after one try
    failed = [t for t in debug if "send discovery broadcast failed" in t]
    assert len(failed) == 3  # tried in every attempt
    assert failed[0].startswith("UDP-Fam 127.0.0.20: send discovery broadcast failed: Invalid argument (Error [Errno 22]")
    assert broadcast_flag(drv) == 0


@pytest.mark.parametrize("address,options", [("master.example", None), ("127.0.0.20", None)])
def test_nothing_is_sent_without_attempts_or_to_names(family, peers, address, options):
    peer = peers("127.0.0.20", ["127.0.0.20"], lambda req, snd: [("127.0.0.20", MASTER)])
    drv = family(peer.port, retries=0 if address == "127.0.0.20" else 3)
    assert drv._udpDiscover(b"D", address, options) == []
    assert peer.requests == []
    assert drv.stopped == [None]


def test_a_reply_of_other_than_nine_fields_leaves_the_call_and_releases_the_lock(family, peers):
    peer = peers("127.0.0.20", ["127.0.0.20"], lambda req, snd: [("127.0.0.20", b"M|1|2")])
    drv = family(peer.port)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        drv._udpDiscover(b"D", "127.0.0.20")
    assert not drv._threadLock.locked()


def test_discovery_without_a_frontend_fails_before_sending(family, peers, monkeypatch):
    peer = peers("127.0.0.20", ["127.0.0.20"])
    drv = family(peer.port)
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    with pytest.raises(AttributeError):
        drv._udpDiscover(b"D", "127.0.0.20")
    assert peer.requests == [] and not drv._threadLock.locked()
