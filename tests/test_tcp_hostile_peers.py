"""TCP peers that announce more than they send: a pushed message whose chunk
announces hundreds of megabytes costs what arrives, not what it announces,
and a master reply whose frame head announces 64 KiB and then drips fails
within the exchange's time-out, on both roads of the exchange."""
import time

import pytest

import velkor.base._PortdevBase as B
from in_child import run_child
from turck_fixtures import IP, P, base, fe, opts, peer, peers  # noqa: F401  (fixtures)

# A child process reads its own peak resident size before and after one
# push whose chunk-size line announces `size` bytes and whose chunk data
# then drips a few bytes: each announced byte once cost a zeroed byte.
PUSH_CHILD = """
import resource, socket, time
import velkor.base.Toolkin as T
import velkor.base._Portdev as P
from ifm_support import MASTER_IP, base_options
from net_support import Frontend

T.CommonDriverManager.iodd = Frontend()
b = P.IfmIpBaseDriver(None, base_options())
target = ("127.0.0.1", b._eventListenPort)
b._startEventListener(MASTER_IP, 1, target)
for attempt in range(100):
    s = socket.socket()
    s.bind((MASTER_IP, 0))
    try:
        s.connect(target)
        break
    except ConnectionRefusedError:
        s.close()
        time.sleep(0.02)
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
before = peak()
s.sendall(b"POST /linquo HTTP/1.1\\r\\nContent-Type: application/json\\r\\n"
          b"Transfer-Encoding: chunked\\r\\n\\r\\n%X\\r\\n" % {size})
for i in range(5):
    time.sleep(0.05)
    s.sendall(b"{{")
time.sleep(0.3)
print((peak() - before) // 1024)
s.close()
b.close()
"""


@pytest.mark.parametrize("size", [192 << 20, 512 << 20])
def test_an_announced_chunk_allocates_nothing_for_itself(size):
    grown_mb = int(run_child(PUSH_CHILD.format(size=size)).split()[-1])
    assert grown_mb < 50   # the announcement once cost its own size again, for every dripped byte


@pytest.fixture(params=[None, (B.TcpMasterDriver, "_tcpReadNoLock"), (P.TurckIpMasterDriver, "_tcpWriteNoLock")],
                ids=["direct", "read through the object", "write through the object"])
def road(request, monkeypatch):
    """The exchange's road: direct, or step by step with one step replaced
    by a Python method that calls it."""
    if request.param:
        cls, name = request.param
        step = getattr(cls, name)
        monkeypatch.setattr(cls, name, lambda self, arg: step(self, arg))


def test_a_dripping_frame_fails_within_the_time_out(base, peer, road):
    m = base.getMaster(IP, opts(eventCheckPeriod=0, tcpTimeout=0.3), connect=True)
    try:
        peer.misbehave("drip", 0.1)
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            m._readGomString(b"\x03\x00\x06")
        assert time.monotonic() - start < 20  # a frame time-out of 0.3 s; the drip lasts 60 s, the frame 2 h
        assert m.hasConnectionError()
        assert m._readGomString(b"\x03\x00\x06") == "TBEN-S2-4IOL"
    finally:
        m.disconnect()
