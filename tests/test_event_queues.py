"""The per-port event queue and the process-data stream buffer."""
import collections
import queue
import random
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
    for maxlen in (0, 1, 3, 10):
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
