"""Reads of the UDP masters behind late, repeated and reordered answers:
an answer owed to an attempt the read gave up on, or a second copy of an
answer, never passes for a later read's value.  Every value read is
checked; an error or a repeated request is allowed, a wrong value is not."""
import pytest

import velkor.base.Toolkin as T
from tmg_ip_setup import A1, QUICK, base, frontend, master, peer, peers, registry  # noqa: F401

TIMEOUT = 0.2  # the base driver's socket time-out (tmg_ip_setup)
INDEXES = [(0x40 + i, bytes([i]) * (1 + i % 3)) for i in range(6)]


@pytest.fixture
def values(master, peer):
    """The indexes of port 1 and their values, a different value each."""
    for index, value in INDEXES:
        peer.ports[1].params[(index, 0)] = value
    return dict(INDEXES)


def checked_reads(master, values, rounds):
    """Reads every index `rounds` times; returns (wrong values, errors)."""
    wrong, errors = [], 0
    for _ in range(rounds):
        for index, value in values.items():
            try:
                got = master.read(1, index)
            except (T.DriverException, TimeoutError):
                errors += 1
                continue
            if got != value:
                wrong.append((index, got))
    return wrong, errors


@pytest.mark.parametrize("misbehaviour, rounds", [
    # the first attempt answered after both its reads gave up, the repeat at once
    (lambda p: setattr(p, "late", [2.5 * TIMEOUT, 0] * 3), 2),
    # every answer late by more than one attempt
    (lambda p: setattr(p, "late", [2.2 * TIMEOUT] * 6), 1),
    # every answer twice, at once, or again a little later (a copy on another
    # path): an ISDU answer names no index, a copy that comes during the next
    # read of another index is told by its bytes, and that read asks again
    (lambda p: setattr(p, "duplicate", True), 10),
    (lambda p: setattr(p, "echoAfter", 0.002), 10),
], ids=["first-attempt-late", "all-late", "duplicated", "copied-later"])
def test_tmg_ip_isdu_reads(master, peer, values, misbehaviour, rounds):
    misbehaviour(peer)
    wrong, errors = checked_reads(master, values, rounds)
    assert wrong == []
    peer.late, peer.duplicate, peer.echoAfter = [], False, None
    assert checked_reads(master, values, 1) == ([], 0)  # and the master reads right again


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
