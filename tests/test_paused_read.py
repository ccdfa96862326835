"""A read in flight across a stopped process (a paused virtual machine or
laptop, SIGSTOP): the master answers meanwhile, and once the process goes
on the read takes the answer waiting for it, though its deadline passed
while it was stopped.  The driver runs in a child; its master is a peer in
this process, which keeps answering while the child is stopped."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from in_child import TESTS
from peers.ifm import IfmUsbPeer
from peers.iq2 import Iq2PtyPeer
from peers.tmg import TmgPeer

# The read's deadline; the master answers later than it, while the child is
# stopped, and the child goes on later still.
DEADLINE = 3.0
ANSWER_AFTER = DEADLINE + 1.0
STOPPED_FOR = DEADLINE + 2.0


def delay_tmg(peer):
    peer.delay = ANSWER_AFTER


def delay_ifm(peer):
    peer.hold = ANSWER_AFTER


def delay_iq2(peer):
    peer.faults[:] = [("delay", ANSWER_AFTER)]


# family: (peer, delays its next answer, the requests it has seen)
FAMILIES = {
    "TMG": (TmgPeer, delay_tmg, lambda p: len(p.requests)),
    "ifm": (IfmUsbPeer, delay_ifm, lambda p: len(p.frames)),
    "IQ2": (Iq2PtyPeer, delay_iq2, lambda p: len(p.requests)),
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_a_read_across_a_stopped_process_takes_the_answer_that_came(family):
    makePeer, delay, requests = FAMILIES[family]
    peer = makePeer()
    child = subprocess.Popen(
        [sys.executable, "-X", "faulthandler", "paused_read.py", family, json.dumps(peer.port_entry()), str(DEADLINE)],
        cwd=TESTS, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = json.loads(child.stdout.readline() or "null")
        assert first, child.stderr.read()
        delay(peer)
        sent = requests(peer)
        child.stdin.write("go\n")
        child.stdin.flush()
        # stopped once the request is out, well within the read's deadline
        while requests(peer) == sent:
            time.sleep(0.001)
        os.kill(child.pid, signal.SIGSTOP)
        time.sleep(STOPPED_FOR)
        os.kill(child.pid, signal.SIGCONT)
        seen = json.loads(child.stdout.readline() or "null")
        assert seen, child.stderr.read()
        assert seen.get("value") == first["first"], seen
        assert seen["took"] >= STOPPED_FOR, seen  # the stop came while the read waited
        assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGCONT)
            child.kill()
            child.wait()
        peer.close()
