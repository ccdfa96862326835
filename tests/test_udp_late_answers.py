"""Reads of the UDP masters (TMG IP, Balluff, Aerwin) behind a link that
loses, delays, reorders and duplicates answers.  Their answers do not name
their request in full, so the driver goes by the master's order: on a clean
link one request per read whatever the values (equal ones included); after
an attempt given up, at most one settle round trip; a duplicating link is
noticed and reported once, and while it lasts no answer is taken that a copy
could be.  One table across the families; every value read is checked: an
error or a repeated request is allowed, a wrong value is not.

Each exchange is bounded by its attempts' time-outs: nothing here can hang."""
import time

import pytest

import velkor.base.Toolkin as T
from aerwin_support import close_drivers, fe  # noqa: F401
from peers.aerwin_udp import AerwinUdpMaster
from peers.balluff_web import BalluffWeb
from tmg_ip_setup import A1, QUICK, P, base, frontend, master, peer, peers, registry  # noqa: F401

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

    def warnings(self):
        return [t for t in self.lines.at("warning") if STRAY_TEXT in t]

    def misbehave(self, late=None, dup=None):
        """`late`: seconds each next answer comes late (a list); `dup`: each
        answer again at once (0) or this many seconds later."""
        self.peer.late = list(late or [])
        self.peer.duplicate = dup == 0
        self.peer.echoAfter = dup or None

    def lose_next(self):
        self.peer.drop = 1

    def behave(self):
        self.peer.late, self.peer.duplicate, self.peer.echoAfter, self.peer.drop = [], False, None, 0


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

    def warnings(self):
        return [t for t in self.lines.texts("warning") if STRAY_TEXT in t]

    def misbehave(self, late=None, dup=None):
        plan = []
        for i in range(max(len(late or []), 2000 if dup is not None else 0)):
            actions = [("late", late[i])] if late and i < len(late) and late[i] else []
            actions += ["dup"] if dup == 0 else [("echo", dup)] if dup else []
            plan.append(actions)
        self.peer.plan = plan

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
def test_lost_answers_cost_one_settle_at_most(request, make):
    family = make(request)
    keys = family.order * 3
    lose = set(range(3, len(keys), 20))  # 5 % of the answers
    before = family.requests()
    started = time.monotonic()
    wrong, errors = checked_reads(family, keys, lose)
    assert (wrong, errors) == ([], 0)
    # each loss: the repeat after its time-out, and one settle before the next read
    assert family.requests() - before <= len(keys) + 2 * len(lose)
    # no quiet wait beyond the lost attempt's time-out
    assert time.monotonic() - started < len(lose) * 2 * TIMEOUT + 10
    assert getattr(family.base, "strayDatagrams", {}) == {}
    # and the link is clean again: one request per read
    before = family.requests()
    assert checked_reads(family, family.order) == ([], 0)
    assert family.requests() - before == len(family.order)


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
    # a read whose copy cannot mislead (the same request again).
    first = family.order[-1]
    for _ in range(20):
        assert family.read(first) == family.values[first]
        if getattr(family.base, "strayDatagrams", {}).get(family.address):
            break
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
