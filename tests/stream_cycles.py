"""Start and stop cycles of a timed stream on a master whose reads share the
link's lock with the stop: each stop returns within about one tick's read,
no tick runs after it (no tick error), and the recording holds every row."""
import time

# A tick's read on loopback takes milliseconds; the bound leaves the loaded
# machine a wide margin and stays below the second that a stop waiting for
# a tick blocked on its lock would take.
STOP_BOUND = 0.6


def timed_stream_cycles(master, port, tmp_path, cycles=4):
    for i in range(cycles):
        path = tmp_path / ("cycle%d.csv" % i)
        master.streamProcessDataStart(port, str(path), 10, True)
        time.sleep(0.25)
        t0 = time.monotonic()
        table = master.streamProcessDataStop()
        took = time.monotonic() - t0
        time.sleep(0.05)  # a tick left behind would run into the closed file now
        assert took < STOP_BOUND, "stop %d took %.2f s" % (i, took)
        assert master.streamProcessDataGetNumErrors() == 0
        rows = len(table)
        assert rows >= 1
        assert len(path.read_text().splitlines()) == 1 + rows  # header and every row
