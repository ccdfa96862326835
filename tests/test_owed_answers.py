"""An answer still owed survives a cut wait.  A request whose answer has not
been taken is owed until the answer is seen (or the line opened anew),
however the wait for it ends: its own time-out, a signal whose handler
raises, while the exchange waits for the answer or while the next exchange
waits for the late answer to come first.  Each USB master sits behind a
serial relay that holds the answer until the test lets it go; the late
answer must never answer a later request."""
import contextlib
import signal
import threading
import time

import pytest

import velkor.base._Portdev as P
from aerwin_support import fe  # noqa: F401  (fixture)
from test_udp_late_answers import TIMEOUT as UDP_TIMEOUT, Aerwin
from test_usb_late_answers import LATE_WINDOW, FAST, answer_late, family  # noqa: F401  (fixture)

# Where the signal lands after the request went out: well inside a wait of
# LATE_WINDOW, however slowly a loaded machine starts the call.
CUT_AFTER = 0.3


class Cut(Exception):
    """What the signal handler raises."""


@contextlib.contextmanager
def cut_after(seconds):
    """A signal whose handler raises Cut reaches the main thread `seconds`
    from now (only it: a process signal might wake another thread)."""
    def handler(signum, frame):
        raise Cut()
    kept = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(seconds, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGUSR1, kept)


def cut(call):
    with pytest.raises(Cut), cut_after(CUT_AFTER):
        call()


# How the exchange that sent the request ends before its answer comes, and
# how many later exchanges are cut while they wait for that answer first.
ROADS = {
    "answer wait cut": (True, 0),
    "timed out, the next settle cut": (False, 1),
    "timed out, two settles cut": (False, 2),
    "answer wait cut, the next settle cut": (True, 1),
}


def end_early(road, relay, failure, owing, next_):
    """`owing` sends its request and ends before the answer, which the relay
    holds; `next_` is cut while it waits for that answer first; then the
    answer comes."""
    answerCut, settlesCut = ROADS[road]
    released = answer_late(relay)
    try:
        if answerCut:
            cut(owing)
        else:
            with pytest.raises(failure):
                owing()
        for _ in range(settlesCut):
            cut(next_)
    finally:
        released.set()


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_cut_never_gives_the_owed_answer_to_another_request(family, road):
    open_master, relay, failure, readA, readB = family
    m = open_master(dict(FAST, timeout=LATE_WINDOW))
    a, b = readA(m), readB(m)
    assert a != b
    end_early(road, relay, failure, lambda: readA(m), lambda: readB(m))
    assert readB(m) == b
    assert readA(m) == a
    assert readB(m) == b


DS_CONTENT = (0x123, 0x456789, 0x11223344, [(0x40, 0), (0x41, 1)],
              {0x40: {0: b"\xaa\xbb"}, 0x41: {1: bytes(range(20))}}, None)


@pytest.mark.parametrize("family", ["TMG"], indirect=True)
@pytest.mark.parametrize("road", sorted(ROADS))
def test_an_upload_ended_early_leaves_no_chunk_for_the_next_requests(family, road):
    """The data-storage upload is one request answered by a run of chunks:
    ended before the run came, every chunk of it is owed."""
    open_master, relay, failure, readA, readB = family
    m = open_master(dict(FAST, timeout=LATE_WINDOW))
    isV3 = m.getMasterInfo()["Firmware Version"].startswith("3.")
    relay.peer.ports[2].dsImage = P.TmgMasterDriver._genDataStorageData(*DS_CONTENT, isV3)
    content = m.getDataStorage(2)
    assert content[:5] == DS_CONTENT[:5]
    a, b = readA(m), readB(m)
    end_early(road, relay, failure, lambda: m.getDataStorage(2), lambda: readB(m))
    assert readB(m) == b
    assert readA(m) == a
    assert m.getDataStorage(2) == content
    assert not m._threadLock.locked() and m._eventCheckDisabled == 0


@pytest.mark.parametrize("wait", ["first window", "second window"])
def test_aerwin_page_byte_read_cut_while_its_reply_is_late(request, fe, wait):  # noqa: F811  (fixture)
    """A page-byte reply names no address: the reply of a read cut while it
    waits is owed as after a time-out, and no later read takes it."""
    master = Aerwin(request)
    cutKey, otherKey = ("page", 16), ("page", 1)
    assert master.values[cutKey] != master.values[otherKey]
    # the master answers late, and in order: the requests after it wait
    late = 2.5 * UDP_TIMEOUT
    master.peer.plan = [[("delay", late)]]
    with pytest.raises(Cut), cut_after(UDP_TIMEOUT / 2 if wait == "first window" else 1.5 * UDP_TIMEOUT):
        master.read(cutKey)
    master.behave()
    # reads until well after the late reply came: an error is allowed, a
    # wrong value is not
    wrong, reads = [], 0
    until = time.monotonic() + 2 * late
    while time.monotonic() < until or reads < 3:
        reads += 1
        try:
            got = master.read(otherKey)
        except TimeoutError:
            continue
        if got != master.values[otherKey]:
            wrong.append(got)
    assert not wrong
    assert master.read(cutKey) == master.values[cutKey]
