"""A stranger floods the UDP socket that the masters' exchanges share: an
exchange keeps nothing of the flood and ends within the time a silent
master takes (Aerwin on port 5010, TMG on port 2000).  The flooders are
processes of their own on 127.0.0.73, sending as fast as they can."""
import os
import time

import pytest

from in_child import run_child
from peers.udp_flooder import flood
from tmg_ip_setup import A1, base, event, frontend, master, peer, peers, registry  # noqa: F401  (fixtures)

READ16 = b"\x08\x00\x02\x02\x01\x10\x00\x00"


# The exchange in a fresh process, so that its peak memory shows: a silent
# Aerwin master, 2 windows of 0.3 s, a flood of 1000-byte datagrams that
# starts before the exchange and lasts longer than it.  Prints the seconds
# the exchange took and the growth of the peak resident memory in MB.
AERWIN_UNDER_FLOOD = """
import resource, socket, time
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from peers.aerwin_udp import AerwinUdpMaster
from peers.udp_flooder import flood

class Lines:
    '''A front-end logger that takes every line and keeps none.'''
    def __getattr__(self, level):
        if level.startswith("__"):
            raise AttributeError(level)
        return lambda fmt, *args: None

class Frontend:
    _logger = {logger}
    def _getIndexVar(self, index):
        return None

B._setHostInterfaces([(socket.AF_INET, "127.0.0.254", "255.255.255.255", "127.0.0.254")])
T.CommonDriverManager.iodd = Frontend()
master = AerwinUdpMaster("127.0.0.71")
base = P.AerwinIpBaseDriver(None, {{"timeout": 0.3, "sendRetries": 1, "receiveRetries": 2}})
drv = base.getMaster("127.0.0.71", connect=True)
master.silent = True
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
with flood(("127.0.0.1", 5010), b"\\x01" * 1000, senders=2, seconds=60):
    time.sleep(0.2)
    before = peak()
    t0 = time.monotonic()
    try:
        base._writeCmdEx("127.0.0.71", 33, None)
    except TimeoutError:
        pass
    took = time.monotonic() - t0
    grown = peak() - before
print(took, grown)
drv.disconnect(force=True)
base.close()
master.close()
"""


@pytest.mark.parametrize("logger", ["Lines()", "T.Logger(2)"], ids=["every-line", "warnings-only"])
def test_aerwin_exchange_keeps_nothing_of_a_flood(monkeypatch, logger):
    if "ASAN_OPTIONS" in os.environ:    # freed memory would stay in the sanitizer's quarantine (256 MB)
        monkeypatch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=0")
    took, grown = map(float, run_child(AERWIN_UNDER_FLOOD.format(logger=logger)).split())
    assert grown < 50          # MB; every datagram kept: 100-500 MB
    # 2 windows of 0.3 s; a window the flood keeps open lasts as long as the
    # flood (60 s); a datagram kept shows in the memory above
    assert took < 20.0


@pytest.fixture
def slow_events(base):
    """Events of the flood are handled slower than they come (a busy
    front-end): the socket never runs empty while the flood lasts."""
    base._processEventTmg = lambda ret, address=None: time.sleep(0.0002)
    yield
    del base._processEventTmg


# (operation, what it gives); a silent master: an exchange times out after
# 4 attempts of 2 reads of 0.2 s, a receive after 2 reads, a send's drop of
# stale datagrams ends after one socket time-out.
@pytest.mark.parametrize("call, outcome", [
    (lambda b: b._sendTMG(A1, READ16, None), TimeoutError),
    (lambda b: b._recvTMG(A1, None), TimeoutError),
    (lambda b: b._sendTMGdata(A1, READ16), None),
], ids=["exchange", "receive", "send"])
def test_tmg_exchange_ends_at_its_time_under_a_flood(base, master, peer, slow_events, call, outcome):
    peer.silent = True
    with flood(("127.0.0.1", 2000), event(1, 0x1800), senders=2, seconds=60):
        time.sleep(0.1)
        t0 = time.monotonic()
        try:
            got = call(base)
        except TimeoutError as e:
            got = type(e)
        took = time.monotonic() - t0
    peer.silent = False
    assert got is outcome
    assert took < 20.0         # at most 1.6 s; without a bound: as long as the flood lasts (60 s)
