"""Reads of the UDP masters (TMG IP, Balluff, Aerwin) behind a link that
loses, delays, reorders and duplicates answers.  Their answers do not name
their request in full, so the driver goes by the master's order: on a clean
link one request per read whatever the values (equal ones included); after
an attempt given up, at most one settle round trip; a duplicating link is
noticed and reported once, and while it lasts no answer is taken that a copy
could be.  One table across the families; every value read is checked: an
error or a repeated request is allowed, a wrong value is not.

Each exchange is bounded by its attempts' time-outs: nothing here can hang."""
import random
import threading
import time

import pytest

import velkor.base.Toolkin as T
from aerwin_support import close_drivers, fe  # noqa: F401
from copy_support import SCHEDULE, early_requests, late_copies, parted_held
from peers.aerwin_udp import AerwinUdpMaster
from peers.balluff_web import BalluffWeb
from peers.tmg import tg
from tmg_ip_setup import A1, QUICK, P, base, frontend, master, new_base, peer, peers, registry  # noqa: F401

TIMEOUT = 0.2  # the base drivers' socket time-out; an attempt is two of them
STRAY_TEXT = "no request was owed"


class Tmg:
    """A TMG network master: ISDU reads of port 1 (an answer names its port
    but no index).  Several indexes hold the same value."""
    address = A1

    def __init__(self, request):
        self.master, self.peer = request.getfixturevalue("master"), request.getfixturevalue("peer")
        self.base, self.lines = self.master.baseDrv, request.getfixturevalue("frontend")._logger
        self.fill()

    def fill(self):
        values = [b"\x00", b"\x00", b"\x07\x07", b"\x00", b"\x07\x07", b"\x01\x02\x03"]
        self.values = {}
        for i, value in enumerate(values):
            self.peer.ports[1].params[(0x40 + i, 0)] = self.values[0x40 + i] = value
        # the same value after three reads of another index, then in turn
        self.order = [0x40, 0x40, 0x40, 0x41, 0x40, 0x41, 0x42, 0x44] + list(self.values)

    def read(self, key):
        return self.master.read(1, key)

    def requests(self):
        return len(self.peer.requests)

    def settles(self):
        return sum(1 for t in self.peer.requests if t[3] == 0x67)

    def warnings(self):
        return [t for t in self.lines.at("warning") if STRAY_TEXT in t]

    def misbehave(self, late=None, dup=None, copies=None, held=0):
        """`late`: seconds each next answer comes late (a list); `dup`: each
        answer again at once (0) or this many seconds later; `copies`: a
        function giving the delays of each answer's copies; `held`: each
        answer this many times more, ahead of the answer to the next
        request of its code (held back until then)."""
        self.peer.late = list(late or [])
        self.peer.duplicate = dup == 0
        self.peer.echoAfter = dup or None
        self.peer.copies = copies
        self.peer.held = held

    def refuse_settle(self):
        self.peer.fixed[0x67] = tg(0x02, 0, b"\x05")  # a master error

    def lose_next(self):
        self.peer.drop = 1

    def behave(self):
        self.peer.late, self.peer.duplicate, self.peer.echoAfter, self.peer.drop = [], False, None, 0
        self.peer.copies, self.peer.held = None, 0


class Balluff(Tmg):
    """A Balluff master: the TMG telegrams over UDP, its web pages beside."""
    def __init__(self, request):
        request.getfixturevalue("registry")
        base, peers = request.getfixturevalue("base"), request.getfixturevalue("peers")
        self.peer = peers(A1, vid=888, did=18)
        self.web = BalluffWeb(A1)
        request.addfinalizer(self.web.close)
        self.master = base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
        assert type(self.master) is P.BalluffMasterDriver
        self.base, self.lines = base, request.getfixturevalue("frontend")._logger
        self.fill()


class Aerwin:
    """An Aerwin network master: ISDU reads (the reply names its index) and
    reads of single page bytes (the reply names no address); page bytes and
    ISDU values repeat."""
    address = "127.0.0.71"
    page = bytes([0x00, 0x1E, 0x0A, 0x2B, 0x2B, 0x2B, 0x00, 0x01, 0x23, 0x04, 0x56, 0x78, 0x00, 0x00, 0xC2, 0xC3])

    def __init__(self, request):
        self.lines = request.getfixturevalue("fe")._logger
        self.peer = AerwinUdpMaster(self.address, page=self.page, wholePage=False)
        request.addfinalizer(self.peer.close)
        self.base = P.AerwinIpBaseDriver(None, {"timeout": TIMEOUT, "receiveRetries": 2})
        request.addfinalizer(lambda: close_drivers([self.base]))
        self.master = self.base.getMaster(self.address, connect=True)
        self.master._stopConnRefresh()  # no keep-alive among the counted requests
        self.values = {}
        for i, value in enumerate([b"\x00", b"\x00", b"\x41\x41", b"\x00"]):
            self.peer.isdu[(0x40 + i, 0)] = self.values[("isdu", 0x40 + i)] = value
        for k in (4, 5, 6, 13, 14, 1, 16):
            self.values[("page", k)] = self.page[k - 1:k]
        self.order = [("page", 4), ("page", 4), ("page", 4), ("page", 5), ("page", 4), ("page", 6),
                      ("isdu", 0x40), ("isdu", 0x41)] + list(self.values)

    def read(self, key):
        kind, n = key
        return self.master.read(0, n) if kind == "isdu" else self.master.read(0, 0, n)

    def requests(self):
        return len(self.peer.requests)

    def settles(self):
        return len(self.peer.sent(32))

    def warnings(self):
        return [t for t in self.lines.texts("warning") if STRAY_TEXT in t]

    def misbehave(self, late=None, dup=None, copies=None, held=0):
        plan = []
        steady = dup is not None or copies is not None or held
        for i in range(max(len(late or []), 2000 if steady else 0)):
            actions = [("late", late[i])] if late and i < len(late) and late[i] else []
            actions += ["dup"] if dup == 0 else [("echo", dup)] if dup else []
            actions += [("copies", copies())] if copies else []
            actions += [("held", held)] if held else []
            plan.append(actions)
        self.peer.plan = plan

    def refuse_settle(self):
        self.peer.refuse.add(32)

    def lose_next(self):
        self.peer.plan = ["drop"] + self.peer.plan[1:]

    def behave(self):
        self.peer.plan = []


FAMILIES = [Tmg, Balluff, Aerwin]
IDS = ["tmg-ip", "balluff", "aerwin-ip"]


def checked_reads(family, keys, lose=()):
    """Reads `keys` in turn (the answers of the reads numbered in `lose`
    lost); returns (wrong values, errors)."""
    wrong, errors = [], 0
    for i, key in enumerate(keys):
        if i in lose:
            family.lose_next()
        try:
            got = family.read(key)
        except (T.DriverException, TimeoutError):
            errors += 1
            continue
        if got != family.values[key]:
            wrong.append((i, key, got))
    return wrong, errors


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_clean_link_one_request_per_read_whatever_the_values(request, make):
    family = make(request)
    keys = family.order * 3
    before = family.requests()
    assert checked_reads(family, keys) == ([], 0)
    assert (family.requests() - before) / len(keys) == 1.0
    assert getattr(family.base, "strayDatagrams", {}) == {} and family.warnings() == []


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_lost_answers_cost_a_settle_per_read_while_they_could_come(request, make):
    family = make(request)
    keys = family.order * 3
    lose = set(range(3, len(keys), 20))  # 5 % of the answers
    before = family.requests()
    started = time.monotonic()
    wrong, errors = checked_reads(family, keys, lose)
    assert (wrong, errors) == ([], 0)
    # each loss: the repeat after its time-out and one settle ahead of the
    # next read (the link never delivered an answer late: once the settle
    # answer came, the lost one cannot come behind it)
    assert family.requests() - before <= len(keys) + 2 * len(lose)
    # no quiet wait beyond the lost attempt's time-out
    assert time.monotonic() - started < len(lose) * 2 * TIMEOUT + 10
    assert getattr(family.base, "strayDatagrams", {}) == {}
    # and once that time is over, the link is clean again: one request per read
    time.sleep(2 * 2 * TIMEOUT)
    before = family.requests()
    assert checked_reads(family, family.order) == ([], 0)
    assert family.requests() - before == len(family.order)


@pytest.mark.parametrize("rate", [0.01, 0.05], ids=["1 %", "5 %"])
@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_a_lossy_link_settles_after_each_loss_not_for_good(request, make, rate):
    # Requests (and settles) lost at random: an answer that never came
    # cannot come behind the next settle answer on a link that has never
    # delivered one late, so each loss costs its repeat and one settle
    # ahead of the next read, no more.
    family = make(request)
    rnd = random.Random(str(rate))
    family.peer.lose = lambda: rnd.random() < rate
    keys = (family.order * 50)[:int(4 / rate)]  # about four losses
    requests, settles = family.requests(), family.settles()
    wrong, errors = checked_reads(family, keys)
    lost = family.peer.lost
    settles = family.settles() - settles
    others = family.requests() - requests - settles
    assert wrong == [] and errors <= lost
    assert settles <= 2 * lost, (settles, lost, len(keys))
    assert others <= len(keys) + lost, (others, lost, len(keys))
    assert getattr(family.base, "strayDatagrams", {}) == {}


LATE = {
    # the first attempt answered after both its reads gave up, the repeat at once:
    # the answers come in another order than their requests
    "first-attempt-late": dict(late=[2.5 * TIMEOUT, 0] * 3),
    # every answer late by more than one attempt
    "all-late": dict(late=[2.2 * TIMEOUT] * 8),
}


@pytest.mark.parametrize("misbehaviour", list(LATE))
@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_late_answers_never_pass_for_another_read(request, make, misbehaviour):
    family = make(request)
    family.misbehave(**LATE[misbehaviour])
    assert checked_reads(family, family.order)[0] == []
    family.behave()
    assert checked_reads(family, family.order) == ([], 0)  # and the master reads right again


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_a_duplicating_link_is_noticed_and_no_copy_taken(request, make):
    family = make(request)
    family.misbehave(dup=0)  # every answer twice
    # The first copy comes after its answer was taken: until the link has
    # shown it duplicates, a copy has the bytes of an answer.  Let it show on
    # a read whose copy cannot mislead (the same request again), each after
    # a pause: the peer's thread, which shares the interpreter lock with the
    # driver, can be held between an answer and its copy until the next
    # request went out, and a copy after the same request's send is its
    # answer's (no stray)
    first = family.order[-1]
    for _ in range(20):
        assert family.read(first) == family.values[first]
        if getattr(family.base, "strayDatagrams", {}).get(family.address):
            break
        time.sleep(0.005)
    assert family.base.strayDatagrams[family.address] >= 1
    assert checked_reads(family, family.order * 3) == ([], 0)
    assert len(family.warnings()) == 1  # reported once
    family.behave()
    assert checked_reads(family, family.order) == ([], 0)


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_late_copies_are_noticed_once(request, make):
    # Copies that come a little later (on another path) than their answers.
    # How late a copy may come no driver can know: the reads here are those
    # whose copies cannot mislead; the link is noticed, counted, logged once.
    family = make(request)
    family.misbehave(dup=0.002)
    key = family.order[-1]
    for _ in range(20):
        assert family.read(key) == family.values[key]
        time.sleep(0.01)
    assert family.base.strayDatagrams[family.address] >= 10
    assert len(family.warnings()) == 1


@pytest.mark.parametrize("misbehaviour", [
    lambda p: setattr(p, "duplicate", True),
    lambda p: setattr(p, "late", [2.5 * TIMEOUT, 0]),
], ids=["duplicated", "first-attempt-late"])
def test_tmg_ip_process_data_answer_of_another_port(master, peer, misbehaviour):
    # Each port's input differs: a read of port 2 right after a read of port 0
    # whose answer came twice (or late) must not return port 0's data.
    peer.ports[0].pdIn, peer.ports[2].pdIn = b"\x10\x11", b"\x22\x23"
    expected = {0: b"\x10\x11", 2: b"\x22\x23"}
    misbehaviour(peer)
    for _ in range(10):
        for port in (0, 2):
            try:
                assert master.readProcessData(port, None) == expected[port]
            except T.DriverException as e:
                assert e.message == "Invalid port data. Please send report!"
            except TimeoutError:
                pass


def test_tmg_ip_late_answer_of_another_request(master, peer):
    # A port-mode read's first answer comes long after the driver gave it up
    # (its repeat was answered), among process-data reads: an answer of
    # another code, it answers none of them and is no error of one.
    peer.ports[0].pdIn = b"\x10\x11"
    peer.late = [8 * TIMEOUT]  # past the time the driver owes it
    master.getMode(0)
    end = time.monotonic() + 60
    while not peer.sent_later(1, timeout=0) and time.monotonic() < end:
        assert master.readProcessData(0, None) == b"\x10\x11"
    for _ in range(5):
        assert master.readProcessData(0, None) == b"\x10\x11"


COPIES = {
    # every answer comes again, each copy this many seconds later (drawn
    # per answer)
    "copies 0-2 ms": lambda rnd: [rnd.uniform(0, 0.002)],
    "copies 3 ms": lambda rnd: [0.003],
    "copies 0-30 ms": lambda rnd: [rnd.uniform(0, 0.03)],
    "three deliveries": lambda rnd: [rnd.uniform(0, 0.003), rnd.uniform(0, 0.01)],
}


def shown_duplicating(family):
    """Reads whose copies cannot mislead (the same request again) until the
    link has shown it duplicates."""
    key = family.order[-1]
    for _ in range(50):
        assert family.read(key) == family.values[key]
        if getattr(family.base, "strayDatagrams", {}).get(family.address):
            return
        time.sleep(0.005)
    raise AssertionError("no copy came")


@pytest.mark.parametrize("copies", list(COPIES))
@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_no_copy_is_taken_and_telling_them_apart_costs_a_settle_and_their_spread(request, make, copies):
    family = make(request)
    rnd = random.Random(copies)
    delays = COPIES[copies]
    family.misbehave(copies=lambda: delays(rnd))
    shown_duplicating(family)
    keys = family.order * 8
    before, started = family.requests(), time.monotonic()
    sent = len(family.peer.copyTimes)
    wrong, errors = checked_reads(family, keys)
    # No request went out before the copies the link had shown could come
    # after the answer before it (the driver's wait: a lower bound, which
    # no load can break).
    early = early_requests(family.peer, started)
    # A copy the peer's thread sent later than meant (a loaded machine), past
    # the wait the driver had fitted to the copies before it, is one no
    # driver could wait for: it may cost the read it came in.
    late = late_copies(family.peer, sent)
    assert early == [], early
    assert errors == 0 and len(wrong) <= late, (wrong, late)
    # the settle and the request; a read whose answer a copy could be asks
    # again (equal values follow each other here, and the peer's copies
    # come later on a loaded machine)
    assert (family.requests() - before) / len(keys) <= 4
    # the time per read is recorded, not judged (the peer's copies are as
    # late as its threads run)
    request.node.user_properties.append(("ms per read", (time.monotonic() - started) / len(keys) * 1e3))
    assert len(family.warnings()) == 1
    family.behave()
    # the last copies come (as late as the peer's threads run)
    assert family.peer.sent_later()
    assert checked_reads(family, family.order) == ([], 0)


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_the_wait_before_a_send_fits_the_copies_the_link_showed(request, make):
    # Every answer comes again 30 ms later.  Once a copy came while nothing
    # was asked (timed from its answer), no exchange sends before the
    # copies of the answer before it can have come: half as long again as
    # 30 ms after it, however few copies were timed.  The peer sees each
    # request when it reached its socket (the system's stamp): about when
    # it was sent.
    delay = 0.03
    family = make(request)
    family.misbehave(copies=lambda: [delay])
    key = family.order[-1]
    assert family.read(key) == family.values[key]
    time.sleep(0.1)   # its copy comes while nothing is asked
    assert family.read(key) == family.values[key]
    assert family.base.strayDatagrams[family.address] >= 1
    started, sent = time.monotonic(), len(family.peer.copyTimes)
    wrong, errors = checked_reads(family, family.order)
    answers = sorted(went for went, _ in family.peer.answerTimes)
    # each exchange's first request (it settles first) after the answer
    # before it; the driver's stamps of its arrivals may be off by a
    # scheduler's pause (copy_support.SCHEDULE)
    gaps = [asked - max(w for w in answers if w < asked)
            for asked, settle, _ in family.peer.askTimes if asked >= started and settle]
    assert len(gaps) >= len(family.order) and min(gaps) >= 1.5 * delay - SCHEDULE, gaps
    assert errors == 0 and len(wrong) <= late_copies(family.peer, sent), wrong


@pytest.mark.parametrize("held,pause", [(1, 0), (2, 0), (2, 1.2)],
                         ids=["two deliveries", "three deliveries", "three deliveries, the caller pausing"])
@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_copies_held_back_to_the_next_request_never_answer_it(request, make, held, pause):
    # Once the link has shown it duplicates, every answer comes again, its
    # copies held back until the next request of its code went out (later
    # than any wait for copies), ahead of that request's answer: equal
    # values follow each other in the reads, and other ones.  A caller that
    # pauses between two reads longer than any copy time (a loaded machine
    # does) still has the copies told.
    family = make(request)
    family.misbehave(dup=0)
    shown_duplicating(family)
    family.misbehave(held=held)
    keys = family.order * 2
    before, released = family.requests(), len(family.peer.heldGaps)
    half = len(keys) // 2
    wrong, errors = checked_reads(family, keys[:half])
    time.sleep(pause)
    wrong2, errors2 = checked_reads(family, keys[half:])
    wrong, errors = wrong + [(i + half, key, got) for i, key, got in wrong2], errors + errors2
    # The peer sends the copies it held right ahead of the answer behind
    # them; a loaded machine that held its thread between the first of them
    # and the answer for longer than the driver reads on behind a held
    # answer parted them further than the link would: that read may take
    # the copy.
    parted = parted_held(family.peer, released)
    assert errors == 0 and len(wrong) <= parted, (wrong, parted)
    # the settle and the request: telling a held copy costs no request
    assert (family.requests() - before) / len(keys) <= 3


# the copies' spread (seconds) and the pages read
SPREADS = {"copies 1-30 ms": (0.001, 0.03, 4), "copies 1-100 ms": (0.001, 0.1, 2)}


@pytest.mark.parametrize("spread", list(SPREADS))
def test_aerwin_page_reads_take_no_copy_of_an_equal_byte(request, spread):
    # Every one-byte page reply comes again 1-30 (1-100) ms later: a copy
    # has the bytes of the replies of other addresses of equal value, and
    # only its time tells it.  Once the link has shown it duplicates, each
    # request waits until the copies of the replies before it can have come.
    family = Aerwin(request)
    lo, hi, n = SPREADS[spread]
    rnd = random.Random(spread)
    family.misbehave(copies=lambda: [rnd.uniform(lo, hi)])
    shown_duplicating(family)
    sent = len(family.peer.copyTimes)
    pages = [family.master.read(0, 0, 0) for _ in range(n)]
    # a copy past the wait the driver had fitted to the copies before it
    # (one the peer's thread sent late, or later than the copies the link
    # had shown) is one no wait could keep out: it may cost the page it came in
    late = late_copies(family.peer, sent)
    assert len([p for p in pages if p != family.page]) <= late, (pages, late)


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_a_settle_answered_with_an_error_is_its_answer(request, make):
    family = make(request)
    family.refuse_settle()
    family.misbehave(dup=0)  # every answer twice: every read settles
    shown_duplicating(family)
    keys = family.order * 3
    before = family.requests()
    assert checked_reads(family, keys) == ([], 0)
    assert (family.requests() - before) / len(keys) <= 3


@pytest.mark.parametrize("make", FAMILIES, ids=IDS)
def test_a_reply_reordered_beyond_an_attempt_costs_the_read_it_displaced_at_most(request, make):
    # Every fourth answer comes 0-0.8 s late (an attempt is 0.4 s): those
    # beyond an attempt come after the driver gave up on them, some behind
    # the next settle answer.  Each may displace one read, never start a
    # chain of reads that each take their predecessor's answer.
    family = make(request)
    rnd = random.Random(7)
    late = [rnd.uniform(0, 0.8) if i % 4 == 0 else 0 for i in range(60)]
    family.misbehave(late=late)
    keys = (family.order * 4)[:40]
    wrong, errors = checked_reads(family, keys)
    beyond = sum(1 for t in late if t > 2 * TIMEOUT)
    assert len(wrong) <= beyond
    family.behave()
    time.sleep(0.8)  # the late ones come
    assert checked_reads(family, family.order) == ([], 0)


DISCONNECT = 0x9A


@pytest.mark.parametrize("kind", ["tmg-ip", "balluff"])
def test_a_close_beside_polling_readers_disconnects_every_answering_master(registry, peers, kind):
    # Five masters, one silent, each polled by a reader thread: the readers'
    # exchanges during the close send nothing, so the close's disconnects
    # need no settle of theirs and each answering master gets its 0x9A.
    addresses = ["127.0.0.%d" % (31 + i) for i in range(5)]
    webs, readers, stop, base = [], [], threading.Event(), None
    try:
        made = []
        for address in addresses:
            made.append(peers(address, vid=888, did=18) if kind == "balluff" else peers(address))
            if kind == "balluff":
                webs.append(BalluffWeb(address))
        base = new_base({"timeout": TIMEOUT})
        masters = [base.getMaster(a, options={"TMG-IP": QUICK}, connect=True) for a in addresses]
        for p in made:
            p.ports[1].params[(0x40, 0)] = b"\x01"
        made[-1].silent = True
        reads = [0] * len(masters)
        answering = range(len(masters) - 1)

        def poll(i):
            while not stop.is_set():
                try:
                    masters[i].read(1, 0x40)
                    reads[i] += 1
                except Exception:  # a time-out, the close's EBADF, a master gone
                    pass
        readers = [threading.Thread(target=poll, args=(i,)) for i in range(len(masters))]
        for r in readers:
            r.start()
        deadline = time.monotonic() + 20
        while not all(reads[i] >= 2 for i in answering) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert all(reads[i] >= 2 for i in answering), reads
        base.close()
        stop.set()
        for r in readers:
            r.join(10)
        for address, p in zip(addresses[:-1], made[:-1]):
            assert [r[3] for r in p.requests].count(DISCONNECT) == 1, address
    finally:
        # a failure above leaves no reader polling and no socket bound to
        # the base driver's port for the tests after it
        stop.set()
        if base is not None:
            base.close()
        for r in readers:
            r.join(10)
        for w in webs:
            w.close()


def tmg_masters(request, addresses, kind):
    """(base, masters, peers) of TMG IP or Balluff masters at `addresses`,
    each exchange a single attempt of two short time-outs."""
    peers_of = request.getfixturevalue("peers")
    request.getfixturevalue("registry")
    made = [peers_of(a, vid=888, did=18) if kind == "balluff" else peers_of(a) for a in addresses]
    if kind == "balluff":
        for a in addresses:
            request.addfinalizer(BalluffWeb(a).close)
    base = new_base({"timeout": 0.1})
    request.addfinalizer(base.close)
    base._sendRetries = 1
    masters = [base.getMaster(a, options={"TMG-IP": QUICK}, connect=True) for a in addresses]
    return masters, made, lambda m: m.read(1, 16)


def aerwin_masters(request, addresses, kind):
    request.getfixturevalue("fe")
    made = []
    for a in addresses:
        made.append(AerwinUdpMaster(a))
        request.addfinalizer(made[-1].close)
    base = P.AerwinIpBaseDriver(None, {"timeout": 0.1, "sendRetries": 1, "receiveRetries": 2})
    request.addfinalizer(lambda: close_drivers([base]))
    masters = [base.getMaster(a, connect=True) for a in addresses]
    return masters, made, lambda m: m.read(0, 0)


# the masters' maker and the first of their addresses
TAKERS = {"tmg-ip": (tmg_masters, 41), "balluff": (tmg_masters, 41), "aerwin": (aerwin_masters, 81)}


@pytest.mark.parametrize("kind", list(TAKERS))
def test_readers_of_masters_of_one_base_driver_take_turns(request, kind):
    # Three masters of one base driver, the last one silent, each polled by
    # a thread of its own.  The exchanges wait for the base driver's lock
    # in turn: a thread that lets it go and asks again at once (the silent
    # master's after each time-out, an answering one after each answer)
    # waits behind the threads that waited meanwhile, so every answering
    # reader reads between any two of the silent master's time-outs.  (A
    # thread overtaken by the one that has just let the lock go can miss
    # round after round on a loaded machine.)  Counted in the silent
    # reader's time-outs, not in time: a loaded machine slows them all
    # alike.
    make, first = TAKERS[kind]
    masters, made, read = make(request, ["127.0.0.%d" % (first + i) for i in range(3)], kind)
    made[-1].silent = True
    calls, stop, snapshot = [0, 0, 0], threading.Event(), []
    ROUNDS = 6

    def poll(i):
        while not stop.is_set():
            try:
                read(masters[i])
            except Exception:  # noqa: BLE001  (the silent master's time-out; a loaded peer's)
                pass
            calls[i] += 1
            if i == 2 and calls[i] == ROUNDS:
                snapshot.extend(calls[:2])
                stop.set()
    readers = [threading.Thread(target=poll, args=(i,)) for i in range(3)]
    for r in readers:
        r.start()
    try:
        assert stop.wait(60), calls   # a hang
    finally:
        stop.set()
        for r in readers:
            r.join(10)
    # each answering reader had a turn after each of the silent reader's
    # exchanges but the last, a few missed on a loaded machine aside
    assert min(snapshot) >= ROUNDS // 2, (snapshot, calls)
