"""Aerwin masters over UDP against simulated masters on 127.0.0.x:5010: the
base driver, connection and keep-alive, parameter and process-data access,
the receive dispatcher with misbehaving peers, discovery, hardware
streaming and the device driver."""
import socket
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from aerwin_support import PAGE_BY_ADDRESS, fe, page_subindex_table, peers, udp  # noqa: F401  (fixtures)
from copy_support import parted_held
from fakes import threads_refused
from peers.aerwin_udp import event_full, event_short, pd_frame, reply

D = B.IoddBaseDriver
A1 = "127.0.0.71"


def connected(udp, peers, options=None, **peer):
    m = peers(A1, **peer)
    base = udp(options)
    return m, base, base.getMaster(A1, connect=True)


# ---------------------------------------------------------------- base driver

def test_base_driver_options_and_single_instance(udp, fe):
    base = udp({"timeout": 5, "sendRetries": 0, "discoverRetries": 2.7, "receiveRetries": "4"})
    assert (base._udpTimeout, base._sendRetries, base._discoverRetries, base._recvRetries) == (5, 1, 2, 4)
    assert base._udp.gettimeout() == 5 and base._udpport == 5010
    assert base.getDriverInfo() == {"name": "aerwin-IP", "version": "1.9.2", "build": "0001", "date": "2026/02/02"}
    base.refreshOptions({"timeout": 0.3, "discoverRetries": -3})
    assert (base._udp.gettimeout(), base._discoverRetries, base._sendRetries) == (0.3, 1, 1)
    with pytest.raises(T.DriverException, match="^aerwin-IP already active.$"):
        P.AerwinIpBaseDriver()
    assert base._udp is not None and D.commonDrivers.checkBaseDriverActive(P.AerwinIpBaseDriver)
    with pytest.raises(ValueError):
        base.refreshOptions({"sendRetries": "x"})
    with pytest.raises(T.NotSupportedError):
        base.discoveryBlink(A1)
    assert base._processDiscoverRet(b"0", A1) == (b"0", True)
    assert [base._processDiscoverRet(d, A1)[1] for d in (b"00", b"0\n", b"\x05")] == [False] * 3


def test_a_failing_constructor_keeps_no_socket(fe):
    with pytest.raises(ValueError):
        P.AerwinIpBaseDriver(None, {"receiveRetries": "many"})
    drv = P.AerwinIpBaseDriver(None, {})   # the port is free again
    assert drv._udpTimeout == 2.1 and (drv._sendRetries, drv._recvRetries, drv._discoverRetries) == (3, 3, 3)
    drv.close()


# ---------------------------------------------------------------- connection

def test_connect_reads_information_counts_and_keeps_the_port_model(udp, peers, fe):
    m, base, master = connected(udp, peers)
    assert m.sent()[:7] == [bytes.fromhex(h) for h in ("010301", "2002", "2102", "2202", "2302", "2402", "010301")]
    info = master._masterInfo
    assert info == {"Address": A1, "MAC Address": None, "Vendor ID": None, "Device ID": None, "Serial Number": "01ab",
                    "Vendor Name": "aer-win", "Product Name": "AW-Master", "Product Code": None,
                    "Firmware Version": "1.0.7", "Stack Version": "2.1", "Hardware-Revision": None,
                    "Application Tag": None}
    assert master.connected() and master.numPorts == 1
    assert D.commonDrivers.checkActiveMasterDriver(A1) and D.commonDrivers.checkMasterDriver(A1)
    assert master._refreshConnTimer.name == "connection timer" and master.eventCheckPeriod == 0
    assert master._commThreadLock is base._threadLock
    with pytest.raises(T.DriverException, match="already connected"):
        master.connect()
    master.disconnect()
    assert not master.connected() and master._refreshConnTimer is None
    with pytest.raises(T.DriverException, match="already disconnected"):
        master.disconnect()
    master.connect()
    assert m.sent(1)[-2:] == [bytes.fromhex("010302"), bytes.fromhex("010301")]  # counter 2, then the page


def test_construction_without_connect_checks_and_leaves_the_master_registered(udp, peers):
    m = peers(A1)
    base = udp()
    master = base.getMaster(A1)
    assert not master.connected() and master._refreshConnTimer is None
    assert D.commonDrivers.checkMasterDriver(A1) and not D.commonDrivers.checkActiveMasterDriver(A1)
    assert m.sent(1) == [bytes.fromhex("010301")]           # no cycle-time read in a check
    master.connect()
    assert m.sent(1)[1:] == [bytes.fromhex("010302"), bytes.fromhex("010301")]   # counter 2, then the page


def test_connect_counter_runs_one_to_sixteen(udp, peers):
    m, base, master = connected(udp, peers)
    for _ in range(16):
        assert master._sendConnectCmd() is True
    sent = [d[2] for d in m.sent(1)]
    assert sent[1] == 1 and sent[0:1] + sent[2:] == list(range(1, 17)) + [1]   # sent[1]: the cycle-time read
    m.plan = ["drop"] * 9
    with pytest.raises(TimeoutError):
        master._sendConnectCmd()
    assert master._sendConnectRot == 2                      # a failed command repeats its value
    base._udp.close()
    base._udp = None
    assert master._sendConnectCmd() is False and master._sendConnectRot == 2


def test_silent_master_cannot_be_opened(udp, peers, fe):
    m = peers(A1)
    m.silent = True
    base = udp({"timeout": 0.05})
    t0 = time.monotonic()
    with pytest.raises(T.CouldNotOpenMasterException, match="timed out"):
        base.getMaster(A1, connect=True)
    assert 0.4 < time.monotonic() - t0 < 10.0               # 3 attempts x 3 windows of 0.05 s, no hang
    assert len(m.sent()) == 3 and base.hasConnectionError(A1)
    assert "aerwin-IP: send timeout (127.0.0.71): 010301" in fe._logger.texts("debug")
    assert not D.commonDrivers.checkMasterDriver(A1)


def test_empty_connect_answer_fails_and_registers_nothing(udp, peers):
    m = peers(A1, page=b"")
    base = udp()
    with pytest.raises(T.DriverException, match="^Failed to connect$"):
        base.getMaster(A1, connect=True)
    assert not D.commonDrivers.checkActiveMasterDriver(A1)


def test_a_connect_failing_after_registration_withdraws_it(udp, peers):
    m = peers(A1)
    base = udp({"sendRetries": 1, "receiveRetries": 1})
    m.plan = [[]] * 6 + ["drop"]                            # the cycle-time read goes unanswered
    with pytest.raises(T.CouldNotOpenMasterException):
        base.getMaster(A1, connect=True)
    assert not D.commonDrivers.checkActiveMasterDriver(A1)
    assert base.getMaster(A1, connect=True).connected()


@pytest.mark.parametrize("cycle,timeout", [(0x80, 7.424), (0x05, 0.2), (0x00, 0.2), (0xC0, 0.2)])
def test_cycle_time_raises_the_timeout(udp, peers, fe, cycle, timeout):
    page = bytearray(16)
    page[1], page[2] = cycle, 0xBF   # MasterCycleTime; MinCycleTime 258.4 ms would raise the timeout
    m, base, master = connected(udp, peers, page=bytes(page))
    assert base._udpTimeout == pytest.approx(timeout) and base._udp.gettimeout() == pytest.approx(timeout)
    raised = [t for t in fe._logger.texts("info") if "Increasing timeout" in t]
    assert raised == (["aerwin-IP 127.0.0.71: Increasing timeout to 7.4 s (master cycle time 32.0 ms)"]
                      if cycle == 0x80 else [])


def wait_for(cond, secs):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def test_keep_alive_after_idle_and_after_an_error_answer(udp, peers, fe):
    m, base, master = connected(udp, peers)
    before = len(m.sent(1))
    t0 = time.monotonic()
    assert wait_for(lambda: len(m.sent(1)) > before, 30)    # a refresh once 2.1 s passed idle
    assert time.monotonic() - t0 > 1.9
    orig = m._reply
    m._reply = lambda data, actions: reply(1, b"", err=0x33) if data[0] == 1 else orig(data, actions)
    assert wait_for(lambda: any("connection refresh failed" in t for t in fe._logger.texts("warning")), 30)
    m._reply = orig
    n = len(m.sent(1))
    assert wait_for(lambda: len(m.sent(1)) > n, 30)         # the timer goes on after the error
    assert master._refreshConnTimer.is_alive()


def test_portmast_bridge_and_retries(udp, peers):
    m = peers(A1)
    base = udp()
    master = base.getMaster(A1, {"aerwin-IP": {"connectRetries": 0}}, True)
    assert master._retries == 1
    assert master.getPortmastBridge().address == A1
    m.answerDiscovery = False
    with pytest.raises(T.DriverException, match=r"increase connectRetries parameter \(actual: 1\)"):
        master.getPortmastBridge()


# ---------------------------------------------------------------- access

def test_parameter_and_page_access(udp, peers):
    m, base, master = connected(udp, peers, isdu={(16, 0): b"aer-win", (0x1234, 3): b"\x01\x02", (20, 0): 0x8023})
    assert master.read(0, 16) == b"aer-win"
    assert m.sent()[-1] == bytes.fromhex("0408100000010000")
    assert master.read(0, 0x1234, 3) == b"\x01\x02" and m.sent()[-1] == bytes.fromhex("0408341203010000")
    with pytest.raises(T.IOLinkException) as e:
        master.read(0, 20)
    assert e.value.code == 0x8023
    assert master.write(0, 0x18, 0, b"AB", None) == 0 and m.sent()[-1] == bytes.fromhex("040a180000000002 4142".replace(" ", ""))
    assert master.write(0, 16, 0, b"", None) == 0 and m.sent()[-1] == bytes.fromhex("0408100000000000")
    with pytest.raises(OverflowError):
        master.write(0, 16, 0, bytes(248), None)
    assert master.read(0, 0) == m.page and m.sent()[-1] == bytes.fromhex("010300")
    m.wholePage = False
    n = len(m.sent())
    assert master.read(0, 0) == m.page
    assert m.sent()[n:] == [bytes([1, 3, a]) for a in range(16)]
    stat = master._getStat(0)
    assert stat.sendRepeats.count > 0 and stat.receiveDuration.count > 0


@pytest.mark.parametrize("wholePage", [True, False])
def test_page_subindex_k_reads_address_k_minus_one(udp, peers, fe, wholePage):
    m, base, master = connected(udp, peers, page=PAGE_BY_ADDRESS, wholePage=wholePage)
    n = len(m.sent(1))
    got, want = page_subindex_table(lambda k: master.read(0, 0, k))
    assert got == want
    whole = [0] if wholePage else list(range(16))
    assert m.sent(1)[n:] == [bytes([1, 3, a]) for a in whole + list(range(16))]
    with pytest.raises(OverflowError):
        master.read(0, 0, 256)
    with pytest.raises(OverflowError):
        master.read(0, 0, -1)


def test_page_read_gives_up_on_empty_replies(udp, peers):
    m, base, master = connected(udp, peers)
    m.page = b""
    with pytest.raises(T.DriverException, match="^No data from direct parameter page at address 0$"):
        master.read(0, 0)
    assert len(m.sent(1)) == 2 + 16


def test_process_data_frames(udp, peers):
    m, base, master = connected(udp, peers)
    assert master.readProcessData(0, None) is None
    assert master.writeProcessData(0, b"", None) == 0 and m.sent()[-1] == bytes.fromhex("06040000")
    m.pdReply = b"\x01"
    assert master.writeProcessData([0], b"\x01\x02", None) == 1 and m.sent()[-1] == bytes.fromhex("060600020102")
    assert master.setWriteProcessDataValid(0, True) == 1 and m.sent()[-1] == bytes.fromhex("080398")
    for v in (0, None, False):
        master.setWriteProcessDataValid(0, v)
        assert m.sent()[-1] == bytes.fromhex("080399")
    m.plan = [("before", pd_frame(b"\x33\x44"))]
    master.read(0, 0, 1)
    assert master.readProcessData(None, None) == b"\x33\x44"
    m.plan = [("before", pd_frame(b"\x55"))]
    assert master.transferProcessData(0, b"\x01", None) == b"\x33\x44"
    assert master.readProcessData(0, None) == b"\x55"
    with pytest.raises(T.NotSupportedError):
        master.prepareMultiData(1, None)


# ---------------------------------------------------------------- the dispatcher

def test_events_on_the_way_update_the_masters_state(udp, peers):
    m, base, master = connected(udp, peers)
    m.plan = [[("before", event_short(5)), ("before", event_full(2, 2, 3, 0x1234))]]
    master.read(0, 0, 1)
    assert master.getLostDeviceInfo(0) is True and base.eventCounters[A1][0] == 2
    assert not any(len(q) for q in base.events.get(A1, {}).values())     # decoded, not stored
    m.plan = [("before", event_short(153))]
    master.read(0, 0, 1)
    assert master.getLostDeviceInfo(0) is False


def test_wrong_replies_are_skipped_until_the_window_ends(udp, peers, fe):
    m, base, master = connected(udp, peers, isdu={(16, 0): b"x"})
    m.plan = ["wrongcmd"]
    with pytest.raises(TimeoutError):
        base._writeCmdEx(A1, 33, None, retries=1)
    assert "Invalid data index: 0x22. Expected 0x21" in fe._logger.texts("debug")
    m.plan = ["wrongindex", ["dup"]]
    assert master.read(0, 16) == b"x"                       # the second attempt answers
    assert any(t.startswith("Invalid data received: 04.") for t in fe._logger.texts("debug"))


def test_a_late_reply_never_answers_the_next_request(udp, peers):
    """The reply 0.25 s late lands after a wait of 0.1 s, or within it when
    the machine is slow: either way each read gives its own page byte, never
    the one a late or duplicate reply carries."""
    m, base, master = connected(udp, peers, options={"sendRetries": 1, "receiveRetries": 1, "timeout": 0.1})
    page = bytearray(16)

    def sent_out(count, attr):
        deadline = time.monotonic() + 10
        while getattr(m, attr) < count and time.monotonic() < deadline:
            time.sleep(0.005)
        assert getattr(m, attr) == count                    # the reply waits in the socket (or was taken)

    page[4] = 0xAA
    m.page = bytes(page)
    m.plan = [("delay", 0.25)]
    try:
        assert master.read(0, 0, 5) == b"\xaa"              # the slow machine's wait outlasted the delay
    except TimeoutError:
        pass
    sent_out(1, "delayed")
    page[4] = 0xBB
    m.page = bytes(page)
    m.plan = ["dup"]
    assert master.read(0, 0, 5) == b"\xbb"
    sent_out(1, "duplicates")
    page[4] = 0xCC
    m.page = bytes(page)
    assert master.read(0, 0, 5) == b"\xcc"                  # not the duplicate of the last one
    assert m.sent(1).count(bytes.fromhex("010304")) == 3     # one request each, none repeated


@pytest.mark.parametrize("plan", [[("held", 2)], [("held", 1)], [("held", 2), ("copies", [0.002])]],
                         ids=["three deliveries", "two deliveries", "three and one soon"])
def test_copies_held_back_to_the_next_request_never_answer_it(udp, peers, plan):
    """On a link seen to duplicate, each page reply comes again, its copies
    held back until the next page request went out (a round trip late): a
    read of the next address gives its own byte, never the one before's,
    unless a loaded machine held the peer's thread between the copies and
    the reply behind them for longer than the read lasts behind a held
    answer (copy_support.parted_held)."""
    m, base, master = connected(udp, peers, page=PAGE_BY_ADDRESS, wholePage=False)
    m.plan = ["dup"] * 50
    for _ in range(50):  # shown on reads whose copies cannot mislead, until a copy came
        assert master.read(0, 0, 1) == PAGE_BY_ADDRESS[0:1]
        if getattr(base, "strayDatagrams", {}).get(A1):
            break
        time.sleep(0.005)
    assert base.strayDatagrams[A1] >= 1
    m.plan = [plan] * 200
    released = len(m.heldGaps)
    addresses = [1, 2, 1, 2, 3, 4, 5, 6]
    got = [master.read(0, 0, k) for k in addresses]
    wrong = [(k, g) for k, g in zip(addresses, got) if g != PAGE_BY_ADDRESS[k - 1:k]]
    assert len(wrong) <= parted_held(m, released), (wrong, m.heldGaps[released:])


def test_other_masters_replies_are_parked_without_failing_the_exchange(udp, peers):
    m, base, master = connected(udp, peers)
    m2 = peers("127.0.0.72")
    other = base.getMaster("127.0.0.72", connect=True)
    stray = reply(1, b"\x99")
    m.plan = [[("stray", ("127.0.0.72", 5010), stray), ("stray", ("127.0.0.72", 5010), reply(1, b"\x98"))]]
    assert master.read(0, 0, 1) == m.page[0:1]
    assert base._readBuffer["127.0.0.72"] == reply(1, b"\x98")   # the newer one
    assert other.read(0, 0, 3) == m2.page[2:3]              # dropped before the next send
    assert "127.0.0.72" not in base._readBuffer


def test_strangers_feed_nothing(udp, peers):
    m, base, master = connected(udp, peers)
    m.plan = [[("stray", ("127.0.0.71", 5011), event_short(5)), ("stray", ("127.0.0.73", 5010), event_short(5)),
               ("stray", ("127.0.0.73", 5010), pd_frame(b"\x01"))]]
    master.read(0, 0, 1)
    assert master.getLostDeviceInfo(0) is False and "127.0.0.73" not in base._pdIn
    assert "127.0.0.73" not in base.eventCounters


@pytest.mark.parametrize("frame", [b"", b"\x03\x00\x00", reply(1, b"\x01\x02")[:9], b"\x05", b"\x07\x00",
                                   event_short(5)[:4], event_full(1, 2, 3, 0x1234)[:10]])
def test_short_datagrams_are_dropped(udp, peers, fe, frame):
    m, base, master = connected(udp, peers)
    m.plan = [("before", frame)]
    assert master.read(0, 0, 1) == m.page[0:1]
    assert any("dropped short datagram" in t for t in fe._logger.texts("debug"))
    assert not base.eventCounters.get(A1)


def test_a_burst_of_short_datagrams_costs_no_attempt(udp, peers, fe):
    """Four cut datagrams ahead of the answer, with one attempt and one
    window: the answer that follows is the result."""
    m, base, master = connected(udp, peers, options={"sendRetries": 1, "receiveRetries": 1})
    for _ in range(5):
        m.plan = ["short"]
        assert base._writeCmdEx(A1, 33, None) == reply(33, b"AW-Master")
    assert sum("dropped short datagram" in t for t in fe._logger.texts("debug")) == 20
    m.plan = ["short"]
    assert master.read(0, 0, 2) == m.page[2:3]


def test_short_datagrams_do_not_end_the_stream_request(udp, peers):
    # a time-out that the peer's datagrams, a raster apart, keep to on a loaded machine
    m, base, master = connected(udp, peers, options={"timeout": 2.0})
    m.raster = 0.03
    m.plan = ["short"]
    assert base._writeCmdEx(A1, 48, None, retries=1)[0] == 3   # the first frame of the stream


def test_pushed_process_data_does_not_hold_the_window_open(udp, peers):
    m, base, master = connected(udp, peers, options={"sendRetries": 1, "receiveRetries": 2, "timeout": 0.1})
    stop = threading.Event()

    def pusher():
        for _ in range(300):                                 # 3 s of pushes at most
            if stop.is_set():
                return
            m.push(pd_frame(b"\x01"))
            time.sleep(0.01)
    t = threading.Thread(target=pusher)
    m.silent = True
    t.start()
    try:
        with pytest.raises(TimeoutError):
            master.read(0, 0, 1)
        pushing = t.is_alive()                               # the read ended while pushes went on
    finally:
        stop.set()
        t.join()
    assert pushing


def test_a_keep_alive_whose_thread_cannot_start_is_not_kept(udp, peers):
    _, _, master = connected(udp, peers)
    master._stopConnRefresh()
    with threads_refused(), pytest.raises(RuntimeError, match="can't start new thread"):
        master._startConnRefresh()
    assert master._refreshConnTimer is None


# ---------------------------------------------------------------- discovery

def test_discovery_finds_every_master_with_one_attempt(udp, peers, fe):
    ms = [peers("127.0.0.7%d" % i) for i in (1, 2, 3)]
    base = udp({"discoverRetries": 1})
    found = base.discover(["127.0.0.71", "127.0.0.72", "127.0.0.73"])
    assert sorted(b.address for b in found) == ["127.0.0.71", "127.0.0.72", "127.0.0.73"]
    b = found[0]
    assert (b.mac, b.name, b.vendor, b.productName, b.fwVersion) == (None, None, "aer-win", "AW-Master", "1.0.7")
    one = base.discover("127.0.0.72")
    assert one.address == "127.0.0.72" and one.serial == "01ab"


def test_discovery_over_a_host_interface(udp, peers):
    peers("127.0.0.74")
    B._setHostInterfaces([(socket.AF_INET, "127.0.0.74", "255.255.255.255", "127.0.0.74")])
    try:
        base = udp({"discoverRetries": 1})
        found = base.discover()
    finally:
        B._setHostInterfaces(None)
    assert [b.address for b in found] == ["127.0.0.74"]


@pytest.mark.parametrize("field", ["product", "vendor", "firmware"])
def test_discovery_drops_only_the_master_with_unreadable_texts(udp, peers, field):
    peers("127.0.0.71", **{field: b"\xff\x42"})
    peers("127.0.0.72")
    base = udp({"discoverRetries": 1})
    found = base.discover(["127.0.0.71", "127.0.0.72"])
    assert [b.address for b in found] == ["127.0.0.72"]
    assert "127.0.0.71" not in D._masterIps.get("aerwin-IP", [])


def test_discovery_leaves_out_a_master_without_information(udp, peers, fe):
    m = peers(A1)
    orig = m._reply
    m._reply = lambda data, actions: None if data[0] == 32 else orig(data, actions)
    base = udp({"discoverRetries": 1, "timeout": 0.05})
    assert base.discover([A1]) == []
    assert any(t.startswith("Failed connection to aerwin-IP 127.0.0.71: ") for t in fe._logger.texts("warning"))
    assert A1 not in D._masterIps.get("aerwin-IP", [])


# ---------------------------------------------------------------- streaming

def test_stream_start_answers(udp, peers, monkeypatch):
    m, base, master = connected(udp, peers)
    assert master.streamProcessDataStartCmd(0) == (-1, 100) and A1 not in base._streamDiscard
    assert master.streamProcessDataStartCmd(0, 1000, True) == (-1, 1000)
    assert master.streamProcessDataStartCmd(0, 300) == (0, 250)
    assert (base._streamDiscard[A1], base._pdSampleTimeMs[A1]) == (0, 250)
    master.streamProcessDataStopCmd()
    assert A1 not in base._streamDiscard and A1 not in base._pdSampleTimeMs
    master.streamProcessDataStopCmd()
    import platform
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    with pytest.raises(Exception, match="250"):
        master.streamProcessDataStartCmd(0, 30)


@pytest.mark.parametrize("sampleMs,kept", [(250, [1, 2, 3, 4, 5, 6, 7, 8, 9]), (1000, [1, 5, 9]), (500, [1, 3, 5, 7, 9])])
def test_hardware_stream_decimation(udp, peers, sampleMs, kept):
    m, base, master = connected(udp, peers)
    m.raster = 0.03
    assert master.streamProcessDataStartCmd(0, sampleMs)[0] == 0
    m._streamCount = 0
    got, polls = [], 0
    with master._commThreadLock:
        while len(got) < len(kept) and polls < 200:
            n, data = master._hasData()
            polls += 1
            if n:
                got.append(data[0])
    assert got[:len(kept)] == [k + got[0] - 1 for k in kept] or got == kept
    assert m.sent(48) and m.sent(48)[0] == bytes.fromhex("3002")
    master.streamProcessDataStopCmd()
    time.sleep(0.1)
    with master._commThreadLock:
        n = len(m.sent())
        while master._hasData()[0]:
            pass
        assert master._hasData() == (0, b"") and len(m.sent()) == n   # after the stop: only what is left
    assert base._udp.gettimeout() == base._udpTimeout


def test_stream_requests_every_fourth_empty_poll(udp, peers):
    m, base, master = connected(udp, peers)
    m.streamFor = 0                                         # no frames come
    master.streamProcessDataStartCmd(0, 250)
    with master._commThreadLock:
        for _ in range(5):
            assert master._hasData() == (0, b"")
    assert len(m.sent(48)) == 2 and base._udp.gettimeout() == base._udpTimeout


def test_framework_stream_over_the_hardware_raster(udp, peers):
    m, base, master = connected(udp, peers)
    m.raster = 0.05
    master.streamProcessDataStart(0, sampleTimeMs=250)
    deadline = time.monotonic() + 30                         # 0.8 s on an idle machine
    while len(master.getStreamTable()) < 5 and time.monotonic() < deadline:
        time.sleep(0.02)
    master.streamProcessDataStop(0)
    assert len(master.getStreamTable()) >= 5


# ---------------------------------------------------------------- device driver

def test_device_driver(udp, peers, fe):
    m, base, master = connected(udp, peers, options={"debugEventTimer": 1, "sendRetries": 2},
                                isdu={(16, 0): b"aer\x00win", (18, 0): b"Sensor", (20, 0): 0x8011})
    dev = P.AerwinIp(master, 0, fe)
    with pytest.raises(T.NotConnectedException):
        dev.read(16)
    assert dev.connect() is True
    assert D.commonDrivers.getPortDriver(A1, 0) is dev and dev.stat.drvConnectDuration.count == 1
    assert (dev.vendorId, dev.deviceId) == (0x0123, 0x045678)
    assert dev.read(16) == b"aer\x00win" and dev.write(17, 0, b"x") == 0
    dev._updateTimeout(2.32)
    assert base._udpTimeout == 2.32 and base.debugEventTimer == 1 and base._sendRetries == 2
    dev._updateTimeout(1.0)
    assert base._udpTimeout == 2.32
    info = master.getDeviceInfo()
    assert info["vendorName"] == "aerwin" and info["productName"] == "Sensor" and info["productId"] is None
    text = repr(dev)
    assert '"mode": "OPERATE"' in text and '"vendorName": "aerwin"' in text
    dev.disconnect()
    assert not master.connected() and not D.commonDrivers.checkActiveMasterDriver(A1)
    with pytest.raises(T.MasterNotConnectedException):
        dev.connect()
    with pytest.raises(T.MasterNotConnectedException):
        P.AerwinIp(master, 0, fe)
    base.close()
    assert repr(dev) == '{\n    "Portdev": "invalid"\n}'
    assert P.AerwinIp.driverName() == "aerwin-IP" and P.AerwinIp.getMasterDriverType() is P.AerwinIpMasterDriver


def test_device_info_stops_at_a_missing_vendor_name(udp, peers, fe):
    m, base, master = connected(udp, peers, isdu={(17, 0): b"t"})
    assert master.getDeviceInfo([0]) == [{}]
    assert any("read device info index 16" in t for t in fe._logger.texts("debug"))
    assert master.getDeviceInfo(0, 17) == {"vendorText": "t"}


def test_two_threads_on_two_masters(udp, peers):
    m, base, master = connected(udp, peers, isdu={(16, 0): b"a"})
    peers("127.0.0.72", isdu={(16, 0): b"b"})
    other = base.getMaster("127.0.0.72", connect=True)
    errors = []

    def work(drv, want):
        try:
            for _ in range(50):
                assert drv.read(0, 16) == want
        except Exception as e:   # noqa: BLE001
            errors.append(e)
    ts = [threading.Thread(target=work, args=a) for a in ((master, b"a"), (other, b"b"))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []
