"""The ifm callback listener against senders that do not behave: a message
whose chunk-size line no receive can honour, a listener thread that ended
on its own, strangers that connect and stay or pipeline, a registered
master that pipelines without end, and peer text that would forge or flood
log lines.  Each sender is a loopback peer; what is measured is whether the
registered master's push is stored, and how soon."""
import threading
import time

import pytest

import velkor.base._Portdev as P
from ifm_support import MASTER_IP, base, base_options, frontend, peer  # noqa: F401
from test_ifm_listener import connect, push, registered, stored, wait_for  # noqa: F401

OTHER_IP = "127.0.18.3"
HEAD = b"POST /linquo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


def stored_at(base, address=MASTER_IP):
    return len(stored(base, address).get(1, []))


@pytest.mark.parametrize("size_line", [
    b"7FFFFFFFFFFFFFFF",
    b"3000000000000000",
    b"\xff\xfe",
])
def test_no_chunk_size_ends_the_listener(base, peer, registered, frontend, size_line):
    peer.send_push(registered, HEAD + size_line + b"\r\n{", closeEarly=True)
    time.sleep(0.3)
    assert base._eventListenerThreads[registered].is_alive()
    peer.send_push(registered, push(peer))
    assert wait_for(lambda: stored_at(base) == 1)


class EndsOnce(P.IfmIpBaseDriver):
    """A listener thread body that ends at once the first time it runs."""

    def __init__(self, *args):
        super().__init__(*args)
        self.runs = 0

    def _eventListener(self, netAddr, sock):
        self.runs += 1
        if self.runs == 1:
            sock.close()
            return None
        return super()._eventListener(netAddr, sock)


def test_a_listener_that_ended_is_started_again(frontend, peer):
    b = EndsOnce(None, base_options())
    na = ("127.0.0.1", b._eventListenPort)
    try:
        b._startEventListener(MASTER_IP, 1, na)
        assert wait_for(lambda: not b._eventListenerThreads[na].is_alive())
        b._startEventListener(MASTER_IP, 2, na)
        assert b._eventListenerThreads[na].is_alive()
        peer.send_push(na, push(peer))
        assert wait_for(lambda: stored_at(b) == 1)
    finally:
        b.close()


def pipeline(target, source, first, each, interval=0.2, secs=8.0):
    """A connection from `source` that sends `first`, then `each` every
    `interval` until `secs` pass or the listener closes it; returns the
    sending thread."""
    s = connect(target, source)

    def send():
        try:
            s.sendall(first)
            end = time.monotonic() + secs
            while time.monotonic() < end:
                time.sleep(interval)
                s.sendall(each)
        except OSError:
            pass
        finally:
            s.close()
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


# A message that ends at once, with one byte behind its end marker: the
# start of the next message on the same connection.
TINY = b"x}}}}\r\n0\r\n\r\nx"
TINY_NEXT = b"}}}}\r\n0\r\n\r\nx"


def test_strangers_neither_hold_the_listener_nor_flood_the_log(base, peer, registered, frontend):
    strangers = ["127.0.18.%d" % n for n in range(20, 31)]
    pipeline(registered, strangers[0], TINY, TINY_NEXT)
    idle = [connect(registered, ip) for ip in strangers[1:]]
    try:
        time.sleep(0.3)
        start = time.monotonic()
        peer.send_push(registered, push(peer), closeEarly=True)
        assert wait_for(lambda: stored_at(base) == 1)
        assert time.monotonic() - start < 2.5      # a stranger held to the connection's limit: 3 s each
        time.sleep(0.3)
        lines = frontend._logger.lines
        for ip in strangers:
            mine = [(level, text) for level, text in lines if ip in text]
            assert len(mine) <= 1 and all(level.startswith("debug") for level, _ in mine)
    finally:
        for s in idle:
            s.close()


def test_a_registered_master_that_pipelines_is_cut_off_in_time(base, peer, frontend):
    na = ("127.0.0.1", base._eventListenPort)
    base._startEventListener(MASTER_IP, 1, na)
    base._startEventListener(OTHER_IP, 1, na)
    try:
        sender = pipeline(na, MASTER_IP, TINY, TINY_NEXT, secs=40.0)
        time.sleep(0.3)
        start = time.monotonic()
        threading.Thread(target=peer.send_push, args=(na, push(peer)), kwargs={"source": OTHER_IP},
                         daemon=True).start()
        assert wait_for(lambda: stored_at(base, OTHER_IP) == 1, 30)
        assert time.monotonic() - start < 20       # the connection's limit (3 s), not the pipeline's 40 s
        sender.join(5)
        assert not sender.is_alive()            # its connection was closed
    finally:
        base._stopEventListener(OTHER_IP, 1, na)
        base._stopEventListener(MASTER_IP, 1, na)


FORGED = "\r\nERROR: forged line\x1b[2J\x1b]0;title\x07"
PAD = "A" * 5000


def no_header(peer):
    """No document: the warning shows the whole received text."""
    data = (b"POST /linquo HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n" + (FORGED + PAD).encode()
            + b"}}}}\r\n0\r\n\r\n")
    return data, "warning", "\\r\\nERROR: forged line\\x1b[2J\\x1b]0;title\\x07", len(data)


def bad_chunk_size(peer):
    """A chunk-size line that is no number: the failure quotes it."""
    line = "zz" + FORGED.replace("\r\n", "\n") + PAD
    text = "invalid literal for int() with base 16: '%s'" % line
    return HEAD + line.encode() + b"\r\n{}\r\n0\r\n\r\n", "error", "zz\\nERROR: forged line\\x1b[2J", len(text)


def foreign_adr(peer):
    """A foreign callback: the line shows its "adr"."""
    adr = "/x" + FORGED + PAD
    return push(peer, cid=1, adr=adr), "debugPeriodic", "(cid 1, adr /x\\r\\nERROR: forged line\\x1b[2J", len(adr)


@pytest.mark.parametrize("case", [no_header, bad_chunk_size, foreign_adr])
def test_peer_text_in_log_lines_is_escaped_and_cut(base, peer, registered, frontend, case):
    data, level, shown, full = case(peer)
    peer.send_push(registered, data)
    assert wait_for(lambda: any(shown in t for t in frontend._logger.texts(level)))
    line, = [t for t in frontend._logger.texts(level) if shown in t]
    assert not any(ch in line for ch in "\r\n\x1b\x07")
    assert "... (%d characters)" % full in line and len(line) < 1000
