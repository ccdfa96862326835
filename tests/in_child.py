"""Runs a snippet in a child interpreter, so that a crash fails one test
instead of ending the whole run."""
import functools
import os
import signal
import subprocess
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(os.path.dirname(TESTS), "scripts", "netns")


@functools.cache
def own_networks():
    """Whether each child can have a network of its own (loopback only)."""
    return subprocess.run([NETNS, "true"], capture_output=True).returncode == 0


def run_child(code, timeout=60):
    """The child's standard output; fails when a signal ended it or it failed."""
    r = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], capture_output=True, text=True,
                       timeout=timeout, cwd=TESTS)
    if r.returncode < 0:
        raise AssertionError(f"child ended by {signal.Signals(-r.returncode).name}:\n{r.stderr}")
    assert r.returncode == 0, r.stderr
    return r.stdout


def outcome_code(setup, call):
    """A snippet that runs `setup`, then prints what `call` gives: its
    exception's class name, or "=" and the repr of its result."""
    return f"""{setup}
try:
    result = {call}
except Exception as e:
    print(type(e).__name__)
else:
    print("=" + repr(result))
"""
