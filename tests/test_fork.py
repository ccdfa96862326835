"""A process forked from a running driver (a `multiprocessing` worker
started with "fork") closes, uses or leaves what it inherited: it neither
hangs nor touches the parent's links, and every read of the parent after it
gives the right value.  Each family in a child interpreter of its own
(tests/fork_support.py), with a time limit and the stacks of a hang."""
import json
import os
import subprocess
import sys

import pytest

from fork_support import SANITIZED, SLOW
from in_child import run_child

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


# The program's locks kept among the drivers' attributes: a lock made by the
# program (plain, reentrant, or from the drivers' lock factory) in a master's
# dictionary attribute, as a master's or a base driver's attribute, or in the
# registry's.  The forking thread holds each across the fork, and the
# child's `with` lets it go: it stays as the program left it (held), while
# the drivers' own locks, held by the forking thread too, are free there.
CHILD_KEEPS_PROGRAM_LOCKS = """
import json, os, threading
import velkor.base.Toolkin as T, velkor.base._PortdevBase as B, velkor.base._Mimicor as M
make = {"Lock": threading.Lock, "RLock": threading.RLock,
        "factory": B.IoddBaseDriver.getThreadingLock}[KIND]
class FrontEnd:
    _logger = T.Logger(0, "fork")
T.CommonDriverManager.iodd, B.IoddBaseDriver.globalStat = FrontEnd(), T.Statistics([M.Sim])

def forked(master, base, registry):
    master.userLocks = {"a": make()}
    master.userLock = make()
    base.userLocks = {"b": make()}
    registry.userLock = make()
    mine = [master.userLocks["a"], master.userLock, base.userLocks["b"], registry.userLock]
    own = [master._threadLock, master._plotMutex, base._threadLock]
    r, w = os.pipe()
    for lock in mine + own:
        lock.acquire()
    pid = os.fork()
    if pid == 0:
        held = [lock.locked() if hasattr(lock, "locked") else lock._is_owned() for lock in mine]
        freed = []
        for lock in mine:
            try:
                lock.release()
                freed.append("ok")
            except RuntimeError as e:
                freed.append(str(e))
        own_free = [lock.acquire(timeout=5) for lock in own]
        os.write(w, json.dumps([held, freed, own_free]).encode())
        os._exit(0)
    for lock in mine + own:
        lock.release()
    os.waitpid(pid, 0)
    return os.read(r, 65536).decode()

base = M.SimBaseDriver()
master = base.getMaster("sim", connect=True)
try:
    print(forked(master, base, B.IoddBaseDriver.commonDrivers))
finally:
    master.disconnect()
    base.close()
"""


@pytest.mark.skipif(SANITIZED, reason="the AddressSanitizer allocator is not fork-safe (see above)")
@pytest.mark.parametrize("kind", ["Lock", "RLock", "factory"])
def test_a_program_lock_kept_by_a_driver_stays_as_it_was_in_the_child(kind):
    out = run_child(f"KIND = {kind!r}\n" + CHILD_KEEPS_PROGRAM_LOCKS, timeout=60 * SLOW)
    held, freed, own_free = json.loads(out.splitlines()[-1])
    assert held == [True] * 4
    assert freed == ["ok"] * 4
    assert own_free == [True] * 3
