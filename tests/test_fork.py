"""A process forked from a running driver (a `multiprocessing` worker
started with "fork") closes, uses or leaves what it inherited: it neither
hangs nor touches the parent's links, and every read of the parent after it
gives the right value.  Each family in a child interpreter of its own
(tests/fork_support.py), with a time limit and the stacks of a hang."""
import os
import subprocess
import sys

import pytest

from fork_support import SANITIZED, SLOW

HERE = os.path.dirname(os.path.abspath(__file__))
ACTIONS = "leave,use,close"

CASES = [
    ("sim", ACTIONS + ",delayed", "pending"),
    ("sim", "delayed,close", "ran"),
    ("tmg-ip", ACTIONS, ""),
    ("balluff", ACTIONS, ""),
    ("aerwin-udp", ACTIONS, ""),
    ("iq2-tcp", ACTIONS, ""),
    ("turck", ACTIONS, ""),
    ("rest", ACTIONS, ""),
    # with a device whose events the master pushes to the parent
    ("ifm-ip", ACTIONS, ""),
    ("sim-device", ACTIONS, ""),
    ("iq2-usb", ACTIONS, ""),
    # The child has no thread running the shared event loop it inherited (nor
    # may it run that loop: its selector is the parent's too): a call there
    # fails at once instead of waiting for good.
    ("aerwin-ble", "leave,use", ""),
    # A stream's tick or exchange of the parent may hold a lock at the fork:
    # the child's close does not wait for it.  (A use beside the parent's
    # stream would share its link with it at the same time.)  A master that
    # streams to the parent goes on streaming to it: the child's close
    # neither stops nor reads that stream.
    # An event callback of the parent runs at the fork: the child's close
    # does not wait for that tick.
    ("sim", "close,close", "ticking"),
] + [(family, "close,close,close", "streaming") for family in ("sim", "tmg-ip", "iq2-tcp", "turck", "iq2-usb")] \
  + [(family, "close,close,close", "hardware") for family in ("sim", "tmg-ip", "balluff")] \
  + [(family, "use,close", "held") for family in ("sim", "sim-device", "tmg-ip", "iq2-tcp", "iq2-usb", "rest",
                                                  "ifm-ip")]
# What the child's read through the inherited master gives.
USE = {"aerwin-ble": "DriverException"}


# gcc's AddressSanitizer runtime keeps no lock of its allocator across a
# fork: a parent thread that allocates or ends at the moment of the fork
# leaves the child's allocator locked, and the interpreter's own after-fork
# steps (PyOS_AfterFork_Child allocates its locks anew) then wait for good,
# before any code of ours runs.  The engine tests of a forked child run under
# that sanitizer instead, with the threads at the fork under their control.
@pytest.mark.skipif(SANITIZED, reason="the AddressSanitizer allocator is not fork-safe: "
                    "a child may hang in the interpreter's own after-fork steps")
@pytest.mark.parametrize("family, actions, state", CASES, ids=["-".join(filter(None, (f, s))) for f, _, s in CASES])
def test_forked_child_leaves_the_parent_right(family, actions, state):
    r = subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, "fork_support.py"), family, actions,
                        state], capture_output=True, text=True, timeout=240 * SLOW, cwd=HERE)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == actions.split(","), r.stdout + r.stderr
    parent = "held" if state == "held" else "20"  # with its locks held the parent reads after the last child
    for line in lines:
        action, outcome = line.split(": ")
        child = {"leave": "none", "use": USE.get(family, "right"), "close": "closed", "delayed": "arrived"}[action]
        assert outcome == "child=%s parent=%s ok" % (child, parent), r.stdout + r.stderr
