"""The UDP telegram exchange of the TMG base driver against the peer:
repeats, time-outs, statistics, what masters send unasked during a wait,
answers of other masters, stale answers, stream stops, reads beside a
stream's stop, the pause after an answer and the connection refresh of the
master driver's hook."""
import threading
import time

import pytest

import velkor.base.Toolkin as T
from copy_support import late_copies
from tmg_ip_setup import (A1, A2, A3, P, base, event, frontend, master, peer, peers, registry,  # noqa: F401
                          send_from, tg)
from tmg_usb_setup import Lines, stop_beside_a_slow_logger

READ16 = b"\x08\x00\x02\x02\x01\x10\x00\x00"


def test_read_telegram_and_statistics(master, peer):
    stat = master._getStat(1)
    before = stat.sendReceiveDuration.count
    assert master.read(1, 16) == b"Acme"
    assert peer.requests == [READ16]
    assert stat.sendReceiveDuration.count == before + 1


def test_two_dropped_requests_are_sent_again(master, peer):
    stat = master._getStat(1)
    repeats = stat.sendRepeats._sum
    peer.drop = 2
    assert master.read(1, 16) == b"Acme"
    assert peer.requests == [READ16] * 3
    assert stat.sendRepeats._sum - repeats == 2
    assert master.hasConnectionError() is False


def test_silence_times_out_after_four_sends(master, peer, frontend):
    peer.silent = True
    with pytest.raises(TimeoutError, match="^timed out$"):
        master.read(1, 16)
    assert peer.requests == [READ16] * 4
    assert master.hasConnectionError() is True
    assert "TMG-IP: send timeout (127.0.0.2): 0800020201100000" in frontend._logger.at("debug")
    peer.silent = False


def test_events_and_stream_frames_during_a_wait(master, peer, frontend):
    peer.strays = [(event(1, 0x1800), None), (tg(0x20, 2, b"\x11\x22\x08"), None)]
    assert master.read(1, 16) == b"Acme"
    # the event is buffered; the stream nobody started is stopped after the exchange
    assert peer.sent(0x1E) == [b"\x05\x00\x02\x1e\x02"]
    assert not master.baseDrv._pdUnknownStreams
    assert "TMG-IP: Unexpected streaming detected at 127.0.0.2 port 2. Stopping it." in frontend._logger.at("info")
    master.baseDrv._eventCheckDisabled = 1
    port, ev, dio = master.readEvent()
    assert (port, ev[0], dio) == (1, 0x1800, False)


def test_answer_of_another_master_is_parked_and_replaced_by_a_newer_one(base, master, peer, peers):
    other = peers(A2)
    peer.strays = [(tg(0x09, 0, b"\x01a"), A2), (tg(0x09, 0, b"\x01b"), A2)]
    assert master.read(1, 16) == b"Acme"
    assert base._readBuffer == {A2: tg(0x09, 0, b"\x01b")}
    # the parked answer comes back without a socket read
    assert base._recvTMG(A2, None) == (tg(0x09, 0, b"\x01b"), A2)
    assert other.requests == []


def test_a_late_duplicate_never_answers_the_next_request(master, peer):
    peer.duplicate = True
    for index, value in ((16, b"Acme"), (18, b"Sensor 1"), (17, b"acme.example")):
        assert master.read(1, index) == value
        deadline = time.monotonic() + 5
        while peer.duplicates < len(peer.requests) and time.monotonic() < deadline:
            time.sleep(0.005)  # the duplicate waits in the socket before the next request


def test_short_datagrams_of_other_senders_are_dropped(master, peer):
    peer.strays = [(b"\x01\x02", A2)]
    assert master.read(1, 16) == b"Acme"


def test_short_answer_of_the_asked_master(master, peer):
    peer.replace = b"\x03\x00\x02"
    with pytest.raises(T.DriverException, match=r"^Invalid data received: b'\\x03\\x00\\x02'$"):
        master.read(1, 16)
    assert len(peer.requests) == 1


def test_only_the_asked_master_clears_its_connection_error(base):
    base._hasConnErr[A1] = True
    send_from(A2, tg(0x20, 1, b"\x01\x08"))
    assert base._recvTMG(A1, None, readStream=True) == (tg(0x20, 1, b"\x01\x08"), A2)
    assert base._hasConnErr[A1] is True


def test_streams_of_strangers_are_none_of_our_business(master, peer):
    peer.strays = [(tg(0x20, 1, b"\x01\x08"), A3)]
    assert master.read(1, 16) == b"Acme"
    assert not master.baseDrv._pdUnknownStreams and peer.sent(0x1E) == []


def test_an_unconfirmed_stop_warns_and_is_tried_a_limited_number_of_times(base, master, peer, peers, frontend):
    other = peers(A2)
    base.getMaster(A2)  # registered, not connected: a master of this base driver
    other.silent = True
    other.requests.clear()
    peer.strays = [(tg(0x20, 3, b"\x01\x08"), A2)]
    for _ in range(6):
        assert master.read(1, 16) == b"Acme"
    assert other.requests == [b"\x05\x00\x02\x1e\x03"] * 4
    assert not base._pdUnknownStreams
    assert len([t for t in frontend._logger.at("warning") if "not confirmed" in t]) == 4


@pytest.mark.parametrize("age, refreshed", [(59.0, False), (60.5, True)])
def test_connection_refresh(master, peer, frontend, age, refreshed):
    master.baseDrv.lastConnTime[A1] = time.time() - age
    master.read(1, 16)
    codes = [r[3] for r in peer.requests]
    assert codes == ([0x99, 0x02] if refreshed else [0x02])
    if refreshed:
        assert any(t.startswith("TMG-IP: 127.0.0.2: sending connection refresh (60.") for t in
                   frontend._logger.at("debug"))
        assert time.time() - master.baseDrv.lastConnTime[A1] < 5


def test_refresh_due_in_a_locked_transfer_waits_for_the_next_locked_exchange(master, peer):
    master.baseDrv.lastConnTime[A1] = time.time() - 61
    with master._commThreadLock:
        assert master.read(1, 16, noLock=True) == b"Acme"
    assert [r[3] for r in peer.requests] == [0x02]
    master.read(1, 16)
    assert [r[3] for r in peer.requests] == [0x02, 0x99, 0x02]


def test_hardware_stream_start_waits_for_the_exchange_lock(master, peer):
    done = []
    with master._commThreadLock:
        t = threading.Thread(target=lambda: done.append(master.streamProcessDataStartCmd(1, 100, False)))
        t.start()
        t.join(0.3)
        assert t.is_alive() and peer.sent(0x1E) == []
    t.join(5)
    assert done == [(0, 100)]
    assert peer.sent(0x1E) == [b"\x09\x00\x02\x1e\x01\x0a\x00\x00\x00"]
    master._pdPort = 1
    master.streamProcessDataStopCmd()


def test_has_data(master, peer):
    master.clearStreamBuffer()
    master._pdPort = 1
    assert master._hasData() == (0, b"")
    assert master.baseDrv._udp.gettimeout() == master.baseDrv._udpTimeout
    buf = master.getStreamBuffer()
    buf.put(b"one")
    buf.put(b"two")
    assert master._hasData() == (3, b"one") and buf.qsize() == 1
    buf.get_nowait()
    peer.write(event(0, 0x1800))
    peer.write(tg(0x20, 1, b"\x05\x08"))
    time.sleep(0.05)
    assert master._hasData() == (7, tg(0x20, 1, b"\x05\x08"))


def test_hardware_stream_through_the_master(master, peer):
    master.streamProcessDataStart(1, None, 50, False)
    time.sleep(0.4)
    master.streamProcessDataStop(1)
    table = master.getStreamTable()
    assert len(table) >= 3
    assert master.baseDrv._eventCheckDisabled == 0 and not master.baseDrv._pdUnknownStreams


def test_hardware_stream_stop_beside_a_slow_logger(master, peer, frontend):
    stop_beside_a_slow_logger(master, peer, frontend, periodMs=50, frames=30)


class ThreadLines(Lines):
    """Keeps the thread of every line too: which thread read which datagram."""

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)

        def log(fmt, *args):
            self.lines.append((level, fmt % args if args else fmt, threading.current_thread()))
        return log

    def read_by(self, text, thread):
        return sum(1 for _, t, th in self.lines if t == text and th is thread)


def test_reads_beside_stream_stops_get_their_own_answers(master, peer, frontend):
    # The stop sends its telegram without waiting and takes the answer with
    # the stream's last frames; a read of another thread meanwhile holds the
    # exchange lock and meets that answer.  A loaded machine may delay the
    # peer past a read's time-out, and the read then asks again: what shows a
    # taken answer is an answer to a read that the reading thread never read.
    frontend._logger = lines = ThreadLines()
    failures, reads, done = [], [], threading.Event()

    def reader():
        while not done.is_set():
            try:
                reads.append(master.read(1, 16))
            except Exception as e:  # noqa: BLE001  (every failure counts)
                failures.append(repr(e))
        # a late answer of the last read waits in the socket: this read drops it
        master.read(1, 16)

    t = threading.Thread(target=reader)
    t.start()
    try:
        for _ in range(30):
            master.streamProcessDataStart(1, None, 50, False)
            time.sleep(0.06)
            master.streamProcessDataStop(1)
            assert master._pdStreamEnd
    finally:
        done.set()
        t.join()
    assert failures == [] and set(reads) == {b"Acme"}
    answered = peer.requests.count(READ16)
    # nobody took a read's answer
    assert lines.read_by("TMG-IP 127.0.0.2: recv %r" % tg(0x09, 1, b"\x04Acme"), t) == answered
    assert not master.baseDrv._pdUnknownStreams


def test_streams_on_a_duplicating_link_take_no_copy_of_a_stream_answer(base, master, peer):
    # Every answer comes again 10 ms later: the copy of a stream start's
    # answer while the stream runs (the stream reader meets it), the copy of
    # a stop's answer while the next exchange waits for its own.
    from scripted_stream_master import wait_until
    peer.copies = lambda: [0.01]
    for _ in range(50):  # until the link has shown it duplicates
        assert master.read(1, 16) == b"Acme"
        if getattr(base, "strayDatagrams", {}).get(A1):
            break
    sent, failures = len(peer.copyTimes), []
    for _ in range(4):
        master.streamProcessDataStart(1, None, 50, False)
        assert wait_until(lambda: len(master._pdTable) >= 3)
        master.streamProcessDataStop(1)
        if not master._pdStreamEnd or master.streamProcessDataGetNumErrors():
            failures.append(("stream", master.streamProcessDataGetNumErrors()))
        try:
            # a start right after the stop: a copy of the stop's answer is no start answer
            assert master.streamProcessDataStartCmd(1, 50, False)[0] == 0
            master.streamProcessDataStopCmd()
            assert master.read(1, 16) == b"Acme"
        except (AssertionError, T.DriverException) as e:
            failures.append(("start", repr(e)))
    # a copy past the wait the driver had fitted to the copies before it
    # (one the peer's thread sent late: a loaded machine) is one no wait
    # could keep out
    late = late_copies(peer, sent)
    assert len(failures) <= late, (failures, late)


def test_the_pause_after_an_answer_sleeps(base, master):
    # The pause from each send to the next request is waited for asleep.
    # 20 pauses of 20 ms: a spin would cost the reading thread 400 ms of CPU,
    # the exchanges themselves a few ms, some tens on a loaded machine.  The
    # reading thread's CPU only: the peer serves from this process.
    assert base._sendTMG(A1, READ16, None, 0.02)
    cpu, wall = time.thread_time(), time.monotonic()
    for _ in range(20):
        base._sendTMG(A1, READ16, None, 0.02)
    cpu, wall = time.thread_time() - cpu, time.monotonic() - wall
    assert wall >= 20 * 0.02
    assert cpu < 20 * 0.02 / 4
    # a master's read pauses 1 ms
    wall = time.monotonic()
    for _ in range(50):
        master.read(1, 16)
    assert time.monotonic() - wall >= 50 * 0.001


def test_without_a_front_end_nothing_is_traced(master, monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    assert master.read(1, 16) == b"Acme"
