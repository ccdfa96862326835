"""The per-port event queue and the process-data stream buffer."""
import collections
import queue
import random
import subprocess
import sys
import threading

import pytest

import velkor.base._PortdevBase as B
from comm_owners import UsbOwner, record

C = B.CommDriver


def ring(maxlen):
    events = {}
    C._processEventEx(1, record(1, master=0), None, events, collections.deque(), {}, maxlen, C._parseTmgRawEvent,
                      None, True)
    q = events[1]
    q.clear()
    return q


def test_event_queue_behaves_as_a_bounded_deque():
    rng = random.Random(14)
    # 40 and 200: the queue's storage grows and shrinks on the way
    for maxlen in (0, 1, 3, 10, 40, 200):
        q, model = ring(maxlen), collections.deque(maxlen=maxlen)
        assert q.maxlen == maxlen and not q and len(q) == 0
        for step in range(300):
            op = rng.randrange(4)
            if op < 2:
                item = (step,)
                q.append(item)
                model.append(item)
            elif op == 2:
                if model:
                    assert q.popleft() is model.popleft()
                else:
                    with pytest.raises(IndexError):
                        q.popleft()
            elif rng.random() < 0.1:
                q.clear()
                model.clear()
            assert list(q) == list(model) and len(q) == len(model) and bool(q) == bool(model)
            assert repr(q) == repr(model).replace("deque(", "EventRing(", 1)
            for i in range(-len(model) - 1, len(model) + 1):
                if -len(model) <= i < len(model):
                    assert q[i] is model[i]
                else:
                    with pytest.raises(IndexError, match="^deque index out of range$"):
                        q[i]


def test_event_queue_iteration_is_a_snapshot_and_errors_are_clear():
    q = ring(3)
    for i in range(5):
        q.append(i)
    seen = []
    for item in q:
        seen.append(item)
        q.append(99)
    assert seen == [2, 3, 4] and list(q) == [99, 99, 99]
    assert "maxlen=3" in repr(q)
    with pytest.raises(ValueError):
        type(q)(-1)
    with pytest.raises(TypeError):
        type(q)("ten")


# Run in a child: a capacity the queue cannot handle must end in an
# exception there, never abort the process.
CHILD_CAPACITY = r"""
import collections, sys
import velkor.base._PortdevBase as B
C = B.CommDriver
rec = bytes([3, 0xC0, 0x30, 0xAA, 0]) + (1).to_bytes(2, "little")
events = {}
C._processEventEx(1, rec, None, events, collections.deque(), {}, 1, C._parseTmgRawEvent, None, True)
Ring = type(events[1])
try:
    q = Ring(eval(sys.argv[1]))
    for i in range(100):
        q.append(i)
    assert list(q) == list(range(100)) and q.popleft() == 0
    print("ok", q.maxlen == eval(sys.argv[1]))
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("capacity, outcome", [
    ("2**61", "ok True"),
    ("sys.maxsize", "ok True"),
    ("2**63", "OverflowError"),
    ("-1", "ValueError"),
    ("10.0", "TypeError"),
])
def test_event_queue_capacity_bounds_and_never_aborts(capacity, outcome):
    r = subprocess.run([sys.executable, "-X", "faulthandler", "-c", CHILD_CAPACITY, capacity], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == outcome


CHILD_MEMORY = r"""
import collections
import velkor.base._PortdevBase as B
C = B.CommDriver


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


events, order = {}, collections.deque()
before = rss_kib()
for port in range(8):
    rec = bytes([3, 0xC0, 0x30, 0xAA, 0]) + (1).to_bytes(2, "little")
    C._processEventEx(port, rec, None, events, order, {}, 10**8, C._parseTmgRawEvent, None, True)
print(rss_kib() - before, len(events), events[0].maxlen, len(events[0]))
"""


def test_event_queue_of_a_large_capacity_takes_memory_for_its_events_only():
    """Eight ports with a capacity of 10**8 events each: a preallocated
    queue would take 800 MB per port."""
    r = subprocess.run([sys.executable, "-c", CHILD_MEMORY], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    grown_kib, ports, maxlen, held = map(int, r.stdout.split())
    assert (ports, maxlen, held) == (8, 10**8, 1)
    assert grown_kib < 16 * 1024


def test_stream_buffer_keeps_its_identity_across_clears():
    owner = UsbOwner()
    owner.clearStreamBuffer()
    buffer = owner.getStreamBuffer()
    assert buffer.empty() and buffer.qsize() == 0
    messages = [b"\x20\x01", bytearray(b"x"), ("payload", 1)]
    for m in messages:
        buffer.put(m)
    assert buffer.qsize() == 3 and not buffer.empty()
    assert buffer.get_nowait() is messages[0]
    owner.clearStreamBuffer()
    assert owner.getStreamBuffer() is buffer and buffer.empty()
    with pytest.raises(queue.Empty):
        buffer.get_nowait()
    buffer.put(b"after")
    assert buffer.get_nowait() == b"after"


def test_clear_stream_buffer_empties_a_host_queue_in_place():
    owner = UsbOwner()
    host = queue.Queue()
    host.put(1)
    owner._pdStreamBuffer = host
    owner.clearStreamBuffer()
    assert owner.getStreamBuffer() is host and host.empty()


def test_four_producers_one_consumer():
    owner = UsbOwner()
    owner.clearStreamBuffer()
    buffer = owner.getStreamBuffer()
    each, producers = 2000, 4
    start = threading.Barrier(producers + 1)

    def produce(p):
        start.wait()
        for i in range(each):
            buffer.put((p, i))

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    for t in threads:
        t.start()
    start.wait()
    received, nxt = 0, [0] * producers
    while received < each * producers:
        try:
            p, i = buffer.get_nowait()
        except queue.Empty:
            continue
        assert i == nxt[p]
        nxt[p] += 1
        received += 1
    for t in threads:
        t.join()
    assert buffer.empty() and nxt == [each] * producers
