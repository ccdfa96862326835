"""Wrong values in every place of every callable of the four modules, on
uninitialised objects and on live simulator objects, also after their
attributes were replaced by values of the wrong type.

Each group of calls runs in a child process (tests/sweep_support.py) with
faulthandler on and a watchdog per call; the child notes each call before it
makes it, so a crash or a hang is named by its call in the failure text, and
the rest of the group runs on in a fresh child.  A call may raise any
ordinary exception; it may not crash the process, hang, raise SystemError or
a RuntimeError carrying a C++ conversion error, or return normally with an
error still set.
"""
import os
import signal
import subprocess
import sys
import time

import pytest

import sweep_support

SUPPORT = os.path.abspath(sweep_support.__file__)
# Time limits: per call, and for one child as a whole.  The sanitized build
# runs several times slower.
SLOW = 6 if sweep_support.SANITIZED else 1
PER_CALL = 10 * SLOW
PER_CHILD = 150 * SLOW
# A group whose children keep dying is reported after this many.
MAX_CHILDREN = 40


def death(returncode, hung):
    if hung:
        return "no answer within %s s" % PER_CALL
    if returncode < 0:
        try:
            return "killed by %s" % signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal %d" % -returncode
    return "exit status %d" % returncode


def trace(stderr, lines=25):
    """The end of the child's output: faulthandler's traceback, a sanitizer's note."""
    kept = [line for line in stderr.splitlines() if "Warning" not in line and "return self." not in line]
    return "\n    ".join(kept[-lines:])


def run_child(group, start, progress, stderr_path):
    """Runs one child from call `start`; returns (exit status, hung).  A call
    that keeps the child busy longer than PER_CALL is stopped with SIGABRT,
    on which faulthandler shows where it was."""
    cmd = [sys.executable, "-X", "faulthandler", SUPPORT, group, str(start), str(progress)]
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(cmd, cwd=progress.parent, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
    began = seen_at = time.monotonic()
    seen = -1
    while True:
        try:
            return proc.wait(0.2), False
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        size = progress.stat().st_size if progress.exists() else 0
        if size != seen:
            seen, seen_at = size, now
        if now - seen_at > PER_CALL or now - began > PER_CHILD:
            proc.send_signal(signal.SIGABRT)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            return proc.returncode, True


def sweep(group, tmp_path):
    """The failures of one group: one line per failing call, with the trace
    of a crash or a hang."""
    failures, start = [], 0
    for child in range(MAX_CHILDREN):
        progress = tmp_path / ("progress-%d.txt" % child)
        stderr_path = tmp_path / ("stderr-%d.txt" % child)
        returncode, hung = run_child(group, start, progress, stderr_path)
        stderr = stderr_path.read_text(errors="replace")
        last, done = None, False
        lines = progress.read_text(encoding="utf-8", errors="replace").splitlines() if progress.exists() else []
        for line in lines:
            kind, _, rest = line.partition(" ")
            if kind == "B":
                last = rest
            elif kind == "F":
                failures.append(rest.partition(" ")[2].replace("\t", ": ", 1))
            elif kind == "DONE":
                done = True
        if done and returncode == 0:
            return failures
        if last is None:
            failures.append("the child ended before its first call (%s):\n    %s"
                            % (death(returncode, hung), trace(stderr)))
            return failures
        index, _, desc = last.partition(" ")
        failures.append("%s: %s\n    %s" % (desc, death(returncode, hung), trace(stderr)))
        start = int(index) + 1
    failures.append("more than %d children died; the rest of the group was not run" % MAX_CHILDREN)
    return failures


@pytest.mark.parametrize("group", sweep_support.GROUPS)
def test_wrong_values_never_crash(group, tmp_path):
    failures = sweep(group, tmp_path)
    assert not failures, "%d failing calls in %s:\n%s" % (len(failures), group, "\n".join(failures))
