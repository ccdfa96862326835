"""A TCP master reconnected again and again while its exchanges run, the
scenario of the TCP families (Turck, IQ2) and of a plant program's
supervisor: every reopening waits for the exchange in flight, so no read
fails and every read gets its own value."""
import threading
import time

import velkor.base._PortdevBase as B


def readers_beside_reconnects(master, peer, read, want, port=0, reconnects=30, period=0.05, readers=2):
    """`readers` threads call `read` in a loop, and a timed stream of `port`
    reads at 10 ms, while the master's reconnect() runs `reconnects` times,
    `period` apart (the echo is answered): the peer sees one new connection
    per reconnect and no other (an exchange whose socket was closed under it
    would open another), and the stream counts no error."""
    failures, wrong, done = [], [], threading.Event()
    count = [0] * readers

    def reader(i):
        while not done.is_set():
            try:
                got = read()
            except Exception as e:  # noqa: BLE001  (every failure counts)
                failures.append(repr(e))
                continue
            if got != want:
                wrong.append(got)
            count[i] += 1

    before = peer.connections
    previous = B._setPinger(lambda address, timeout: True)
    threads = [threading.Thread(target=reader, args=(i,)) for i in range(readers)]
    master.streamProcessDataStart(port, None, 10, True)
    try:
        for t in threads:
            t.start()
        for _ in range(reconnects):
            master.reconnect()
            time.sleep(period)
    finally:
        done.set()
        for t in threads:
            t.join(30)
        B._setPinger(previous)
        master.streamProcessDataStop()
    assert not failures and not wrong, (len(failures), failures[:5], len(wrong), wrong[:5])
    assert all(count), count
    assert peer.connections - before == reconnects
    assert master.streamProcessDataGetNumErrors() == 0
    assert read() == want and not master.hasConnectionError()
