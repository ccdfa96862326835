"""Reads of the UDP masters behind late, repeated and reordered answers:
an answer owed to an attempt the read gave up on, or a second copy of an
answer, never passes for a later read's value.  One table across the
families; every value read is checked: an error or a repeated request is
allowed, a wrong value is not."""
import pytest

import velkor.base.Toolkin as T
from aerwin_support import PAGE_BY_ADDRESS, close_drivers, fe  # noqa: F401
from peers.aerwin_udp import AerwinUdpMaster
from tmg_ip_setup import P, base, frontend, master, peer, peers, registry  # noqa: F401

TIMEOUT = 0.2  # the base drivers' socket time-out; an attempt is two of them
# Each misbehaviour for a run of reads: the answers it makes, one per
# request in order, as (seconds late, a copy: None, 0 at once or seconds later).
MISBEHAVIOURS = {
    # the first attempt answered after both its reads gave up, the repeat at once
    "first-attempt-late": ([(2.5 * TIMEOUT, None), (0, None)] * 3, 2),
    # every answer late by more than one attempt
    "all-late": ([(2.2 * TIMEOUT, None)] * 6, 1),
    # every answer twice, at once
    "duplicated": ([(0, 0)] * 1000, 10),
    # every answer again a little later (a copy on another path)
    "copied-later": ([(0, 0.002)] * 1000, 10),
}


class Tmg:
    """A TMG network master: ISDU reads of port 1 (the answer names its port
    but no index)."""
    def __init__(self, request):
        self.master, self.peer = request.getfixturevalue("master"), request.getfixturevalue("peer")
        self.values = {}
        for i in range(6):
            index, value = 0x40 + i, bytes([i]) * (1 + i % 3)
            self.peer.ports[1].params[(index, 0)] = value
            self.values[index] = value

    def read(self, key):
        return self.master.read(1, key)

    def misbehave(self, answers):
        lates = [late for late, _ in answers]
        self.peer.late = lates if any(lates) else []
        copy = answers[0][1]
        self.peer.duplicate = copy == 0
        self.peer.echoAfter = copy or None

    def behave(self):
        self.peer.late, self.peer.duplicate, self.peer.echoAfter = [], False, None


class Aerwin:
    """An Aerwin network master: ISDU reads (the reply names its index) and
    reads of single page bytes (the reply names no address)."""
    def __init__(self, request):
        request.getfixturevalue("fe")
        self.peer = AerwinUdpMaster("127.0.0.71", page=PAGE_BY_ADDRESS)
        request.addfinalizer(self.peer.close)
        self.base = P.AerwinIpBaseDriver(None, {"timeout": TIMEOUT, "receiveRetries": 2})
        request.addfinalizer(self.close)
        self.master = self.base.getMaster("127.0.0.71", connect=True)
        self.values = {}
        for i in range(4):
            self.peer.isdu[(0x40 + i, 0)] = self.values[("isdu", 0x40 + i)] = bytes([0x40 + i]) * (1 + i % 3)
        for k in (1, 2, 5, 8, 13, 16):
            self.values[("page", k)] = PAGE_BY_ADDRESS[k - 1:k]

    def read(self, key):
        kind, n = key
        return self.master.read(0, n) if kind == "isdu" else self.master.read(0, 0, n)

    def misbehave(self, answers):
        plan = []
        for late, copy in answers:
            actions = [("late", late)] if late else []
            actions += ["dup"] if copy == 0 else [("echo", copy)] if copy else []
            plan.append(actions)
        self.peer.plan = plan

    def behave(self):
        self.peer.plan = []

    def close(self):
        close_drivers([self.base])


def checked_reads(family, rounds):
    """Reads every key `rounds` times; returns (wrong values, errors)."""
    wrong, errors = [], 0
    for _ in range(rounds):
        for key, value in family.values.items():
            try:
                got = family.read(key)
            except (T.DriverException, TimeoutError):
                errors += 1
                continue
            if got != value:
                wrong.append((key, got))
    return wrong, errors


@pytest.mark.parametrize("misbehaviour", list(MISBEHAVIOURS))
@pytest.mark.parametrize("make", [Tmg, Aerwin], ids=["tmg-ip", "aerwin-ip"])
def test_reads(request, make, misbehaviour):
    family = make(request)
    answers, rounds = MISBEHAVIOURS[misbehaviour]
    family.misbehave(answers)
    wrong, errors = checked_reads(family, rounds)
    assert wrong == []
    family.behave()
    assert checked_reads(family, 1) == ([], 0)  # and the master reads right again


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
