"""Process-data streaming: timed sampling on the stream timer, the drain of a
hardware stream's buffer, and the live-plot feed.

Run: python -m pytest bench/bench_stream.py --benchmark-only -s
The figures are printed and kept in each benchmark's extra_info.

- Timed sampling at 0.5 ms for 10 s against a scripted master (no file, no
  plot): the share of samples on time (read started within half a period of
  its slot on the stream's grid), the p99 jitter of the read start, the
  re-anchors after overruns and the slots they skipped, and the stream
  thread's CPU per sample beside, in the same run: the thread's wake-up
  alone (an empty tick), the tick body called back to back, and a plain
  Python loop of the same steps (read, datetime.now(), add_row).
- The drain of 10,000 buffered hardware samples by one reader call.
- One plot feed onto a line of 10^5 points, window 0 (all points kept)
  against window 1,000.
"""
import collections
import datetime
import threading
import time
import types

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

PERIOD_MS = 0.5
SECONDS = 10.0
PD = bytearray(b"\x0a\x1b")


class Base:
    debugEventTimer = 0

    @staticmethod
    def driverName():
        return "Bench"


class Frontend:
    _logger = T.Logger(0)   # quiet: every stream line is dropped by its level


class BenchMaster(B.PortmastDriver):
    def __init__(self):
        super().__init__(Base(), "127.0.0.9")
        self._commThreadLock = threading.Lock()
        self._pdStreamEnd = False
        self.stamps = []
        self.buffer = collections.deque()

    @staticmethod
    def driverName():
        return "Bench"

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        return (-1 if timedSampling else 0, sampleTimeMs)

    def streamProcessDataStopCmd(self):
        self.buffer.append(None)

    def _getStat(self, port):
        return None

    def readProcessData(self, ports, stat, noLock=False):
        self.stamps.append(time.perf_counter_ns())
        return PD

    def _hasData(self):
        if self.buffer:
            return True, self.buffer.popleft()
        return False, None

    def parseStreamProcessDataCmd(self, data, finish):
        if data is None:
            self._pdStreamEnd = True
        return data

    def disableEventChecking(self):
        pass

    def enableEventChecking(self):
        pass


@pytest.fixture
def master(monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend())
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager(), raising=False)
    return BenchMaster()


def python_loop_cost(master, n=20000):
    """CPU seconds per iteration of read, now, add_row in plain Python."""
    table = T.ProcessDataStreamTable(["time", "PD (bytes)"])
    read, now, add = master.readProcessData, datetime.datetime.now, table.add_row
    start = time.process_time()
    for _ in range(n):
        sample = read(1, None, noLock=True)
        add([now(), sample])
    return (time.process_time() - start) / n


def grid_figures(stamps, period):
    """On-time share, p99 lateness (us), re-anchors and skipped slots of read
    stamps (ns) against the stream's grid.  A read more than half a period
    behind its slot is late; the timer then re-anchors its grid there."""
    segments, start = [], 0
    floor = None
    for k, s in enumerate(stamps):
        offset = s - (k - start) * period
        if floor is not None and offset - floor >= period / 2:
            segments.append((start, k))
            start, floor = k, s
            continue
        floor = offset if floor is None else min(floor, offset)
    segments.append((start, len(stamps)))
    lateness, on_time = [], 0
    for i, (a, b) in enumerate(segments):
        base = min(stamps[k] - (k - a) * period for k in range(a, b))
        for k in range(a, b):
            late = stamps[k] - (k - a) * period - base
            if i > 0 and k == a:
                late = period       # the read that ran late
            lateness.append(late)
            on_time += late < period / 2
    lateness.sort()
    slots = round((stamps[-1] - stamps[0]) / period) + 1
    return (on_time / len(stamps), lateness[int(len(lateness) * 0.99)] / 1000, len(segments) - 1,
            max(0, slots - len(stamps)))


def thread_cpu(tid):
    with open("/proc/self/task/%d/schedstat" % tid) as f:
        return int(f.read().split()[0]) / 1e9


def idle_tick_cost(timer_class, period, seconds=2.0):
    """CPU seconds per tick of the stream timer with an empty tick: the cost of
    waking the thread at the deadline (kernel and VM included)."""
    ticks = []
    timer = timer_class("idle", period, lambda: ticks.append(1), None)
    timer.start()
    time.sleep(0.1)
    c0, n0 = thread_cpu(timer.native_id), len(ticks)
    time.sleep(seconds)
    c1, n1 = thread_cpu(timer.native_id), len(ticks)
    timer.cancel()
    timer.join()
    return (c1 - c0) / (n1 - n0)


def hot_tick_cost(master, n=20000):
    """CPU seconds of one tick body called back to back (no waiting)."""
    master._preparePdStream(None, None, "", False, None)
    timer, master._pdTimer = master._pdTimer, types.SimpleNamespace(interval=PERIOD_MS / 1000)
    start = time.process_time()
    for _ in range(n):
        master._pdStreamTimerCallback()
    cost = (time.process_time() - start) / n
    master._pdTimer = timer
    return cost


def test_timed_sampling_half_millisecond(benchmark, master):
    def run():
        master.stamps.clear()
        master.streamProcessDataStart(1, None, PERIOD_MS, True)
        time.sleep(0.2)
        tid, n0 = master._pdTimer.native_id, len(master.stamps)
        c0 = thread_cpu(tid)
        time.sleep(SECONDS)
        cpu, n1 = thread_cpu(tid) - c0, len(master.stamps)
        master.streamProcessDataStop()
        return cpu / (n1 - n0), list(master.stamps)

    per_sample, stamps = benchmark.pedantic(run, rounds=1, iterations=1)
    share, p99, anchors, skipped = grid_figures(stamps, PERIOD_MS * 1e6)
    master.streamProcessDataStart(1, None, PERIOD_MS, True)
    timer_class = type(master._pdTimer)
    master.streamProcessDataStop()
    info = {"samples": len(stamps), "on_time_share": share, "p99_jitter_us": p99,
            "reanchors": anchors, "skipped_slots": skipped,
            "cpu_per_sample_us": per_sample * 1e6,
            "idle_wake_us": idle_tick_cost(timer_class, PERIOD_MS / 1000) * 1e6,
            "hot_tick_us": hot_tick_cost(master) * 1e6,
            "python_loop_us": python_loop_cost(master) * 1e6}
    benchmark.extra_info.update(info)
    print("\ntimed sampling 0.5 ms:", {k: round(v, 4) for k, v in info.items()})


def test_drain_of_ten_thousand_buffered_samples(benchmark, master):
    master._preparePdStream(None, None, "", False, None)
    master._pdTimedReading = False
    master._pdStartTime = datetime.datetime.now()
    master._pdDelta = datetime.timedelta(milliseconds=1)

    def fill():
        master._preparePdStream(None, None, "", False, None)
        master.buffer.extend([PD] * 10000)
        return (), {}

    n = benchmark.pedantic(master.readStreamProcessData, setup=fill, rounds=20)
    assert n == 10000
    benchmark.extra_info["per_sample_us"] = benchmark.stats.stats.mean / 10000 * 1e6


@pytest.mark.parametrize("window", [0, 1000])
def test_plot_feed_at_1e5_points(benchmark, master, window):
    np = pytest.importorskip("numpy")
    figure = pytest.importorskip("matplotlib.figure")
    (line,) = figure.Figure().add_subplot().plot([np.nan], [np.nan])
    master._preparePdStream(None, None, "", False, None)
    master._pdTimedReading = False
    master._pdStartTime = datetime.datetime.now()
    master._pdDelta = datetime.timedelta(milliseconds=1)
    master._pdPlot = [[line, "index", "value", window]]
    table = master.getStreamTable()
    for i in range(100000):
        table.add_row([None, i])

    def fill():
        line.set_data(np.arange(100000.0), np.arange(100000.0))
        master._plotQueues = {line: collections.deque()}
        master._plotDataAvail = False
        master.buffer.append(PD)
        return (), {}

    benchmark.pedantic(master.readStreamProcessData, setup=fill, rounds=50)
