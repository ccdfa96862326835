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
    per reopening of the master's link, the reconnects' reopenings are one
    per reconnect and at most one more per reconnect attempt whose master
    information failed (a loaded machine may delay the peer past the
    time-out: the reconnect then tries again), the exchanges reopen the link
    only after such a failure (an exchange whose socket was closed under it
    would open another), and the stream counts no error."""
    failures, wrong, done = [], [], threading.Event()
    count = [0] * readers
    main = threading.current_thread()
    ownReopenings, exchangeReopenings, infoFailures = [0], [0], [0]
    reopen, masterInfo = master.tcpReconnect, master.getMasterInfo

    def counted_reopen():
        (ownReopenings if threading.current_thread() is main else exchangeReopenings)[0] += 1
        return reopen()

    def counted_master_info():
        try:
            return masterInfo()
        except Exception:
            infoFailures[0] += 1
            raise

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

    # A loaded machine may delay the peer's replies: a time-out far above
    # them keeps a late reply from failing a read, while a link closed under
    # an exchange still fails it at once.  (The new time-out reopens the link.)
    master.refreshOptions({"tcpTimeout": 5.0})
    assert read() == want                       # the peer has taken that link
    before = peer.connections
    previous = B._setPinger(lambda address, timeout: True)
    threads = [threading.Thread(target=reader, args=(i,)) for i in range(readers)]
    master.tcpReconnect, master.getMasterInfo = counted_reopen, counted_master_info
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
        del master.tcpReconnect, master.getMasterInfo
    assert not failures and not wrong, (len(failures), failures[:5], len(wrong), wrong[:5])
    assert all(count), count
    reopenings = (ownReopenings[0], exchangeReopenings[0], infoFailures[0])
    assert peer.connections - before == ownReopenings[0] + exchangeReopenings[0], reopenings
    assert reconnects <= ownReopenings[0] <= reconnects + infoFailures[0], reopenings
    assert exchangeReopenings[0] <= infoFailures[0], reopenings
    assert master.streamProcessDataGetNumErrors() == 0
    assert read() == want and not master.hasConnectionError()
