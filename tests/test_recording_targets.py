"""A recording whose target stops taking lines: a FIFO whose reader stalls
blocks no tick, no read of another port and no stop beyond its bound, and
Ctrl-C ends that stop at once; a FIFO without reader holds the start no
longer than its wait for one, which Ctrl-C ends; a disk that refuses inside a line (a
file-size limit, a full filesystem) keeps whole lines only.  Either way the
file holds the callback's rows in order, read back by `csv`, and the stop
names exactly how many it lost.  Each case in a child
(tests/recording_target_cases.py)."""
import csv
import errno
import io
import json
import os
import shutil
import subprocess
import sys

import pytest

from in_child import NETNS, TESTS, own_networks

CHILD = os.path.join(TESTS, "recording_target_cases.py")
# The stop waits up to 1 s for the stream's thread and 1 s for a stalled
# reader: far below this bound, which a stop that waits for the reader
# (which reads again only after the stop) never meets.
STOP_BOUND = 6.0
# Ctrl-C 0.2 s into the stop, whose wait for the reader (or for a held
# tick, then for the reader) would last 0.8 s more.
AFTER_SIGNAL = 0.5


def run(*args, prefix=()):
    r = subprocess.run([*prefix, sys.executable, "-X", "faulthandler", CHILD, *args], capture_output=True,
                       text=True, timeout=150, cwd=TESTS)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def check_rows(out, error, errno_):
    """The file holds whole lines only, the table's rows in order, and the
    callback had the rows in order (every one unless Ctrl-C cut the stop's
    last read); the stop raised `error` naming exactly the lines lost."""
    got, table, called = out["got"], out["rows"], out["called"]
    assert called == list(range(1, len(called) + 1))
    assert len(called) == len(table) or error == "KeyboardInterrupt" and len(called) < len(table)
    assert got.endswith("\r\n")
    rows = list(csv.reader(io.StringIO(got, newline=""), delimiter="\t"))
    assert rows[0] == ["time", "PD (bytes)"]
    assert all(len(row) == 2 and row[1] for row in rows[1:])
    written = [row[0] for row in rows[1:]]
    lost = len(table) - len(written)
    assert lost > 0 and written == table[:len(written)]
    assert out["said"] == [error, errno_, "Recording file %r: %d lines not written" % (out["path"], lost)]
    assert out["idle"]


@pytest.mark.parametrize("family, kind", [("sim", "timed"), ("tmg-ip", "hardware")])
@pytest.mark.parametrize("sigint", [None, "drain", "ticks"])
def test_a_stalled_reader_holds_no_tick_read_or_stop(family, kind, sigint):
    """Ctrl-C in the stop's wait for the reader, or in its wait for a tick
    (the stop then waits for the reader no more)."""
    prefix = [NETNS] if own_networks() else []
    out = run("stall", family, kind, *([sigint] if sigint else []), prefix=prefix)
    if sigint:
        check_rows(out, "KeyboardInterrupt", None)
        assert out["afterSignal"] < AFTER_SIGNAL
    else:
        check_rows(out, "BlockingIOError", errno.EAGAIN)
        assert out["stop"] < STOP_BOUND
    if kind == "hardware":
        assert out["read"] < STOP_BOUND


@pytest.mark.parametrize("family, kind", [("sim", "timed"), ("tmg-ip", "hardware")])
@pytest.mark.parametrize("how", [None, "sigint", "reader"])
def test_a_fifo_without_reader_holds_no_start(family, kind, how):
    """The start waits for a reader of the FIFO (a bound, or Ctrl-C), and
    fails naming the FIFO when none comes; one that comes gets the whole
    recording.  Nothing of the failed start is left: the master streams
    again."""
    prefix = [NETNS] if own_networks() else []
    out = run("noreader", family, kind, *([how] if how else []), prefix=prefix)
    assert out["idle"] and out["again"]
    if how is None:
        note = "Recording file %r: no process opened the FIFO for reading within 1 s" % out["path"]
        assert out["said"] == ["OSError", errno.ENXIO, out["path"], note]
        assert out["start"] < STOP_BOUND
    elif how == "sigint":
        assert out["said"] == ["KeyboardInterrupt", None, None]
        assert out["afterSignal"] < AFTER_SIGNAL
    else:
        assert out["said"] == []
        rows = list(csv.reader(io.StringIO(out["got"], newline=""), delimiter="\t"))
        assert out["got"].endswith("\r\n") and rows[0] == ["time", "PD (bytes)"]
        assert [row[0] for row in rows[1:]] == out["rows"] and len(out["rows"]) >= 3


def full_filesystem():
    """A command prefix that runs the child with a filesystem of 8 KiB
    mounted at /mnt (a tmpfs in a mount namespace of its own), or None
    where the machine does not allow one."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    prefix = [unshare, "--user", "--map-root-user", "--mount", "sh", "-c",
              'mount -t tmpfs -o size=8k tmpfs /mnt && exec "$@"', "sh"]
    if subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        return None
    return prefix


@pytest.mark.parametrize("disk", ["size limit", "full filesystem"])
def test_a_refusal_inside_a_line_leaves_whole_lines(tmp_path, disk):
    if disk == "size limit":
        out = run("refuse", str(tmp_path / "rec.tsv"), "1000")
        check_rows(out, "OSError", errno.EFBIG)
    else:
        prefix = full_filesystem()
        if prefix is None:
            pytest.skip("no mount namespace for a small filesystem here")
        out = run("refuse", "/mnt/rec.tsv", "0", prefix=prefix)
        check_rows(out, "OSError", errno.ENOSPC)
