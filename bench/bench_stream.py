"""Process-data streaming: timed sampling on the stream timer, the drain of a
hardware stream's buffer, and the live-plot feed.

Run: python -m pytest bench/bench_stream.py --benchmark-only -s
The figures are printed and kept in each benchmark's extra_info.

- Timed sampling at 0.5 ms (no plot; no file, or a recording file with
  `-k file`) against the scripted master
  below and against the simulator, in alternating 1 s blocks beside a bare
  C++ thread that sleeps to the same absolute deadlines
  (`clock_nanosleep(TIMER_ABSTIME)`, `Toolkin._benchDeadlineSleeper`): per
  side the share of samples (wake-ups) on time (within half a period of its
  slot on the grid), the p99 lateness, the re-anchors after overruns and the
  slots they skipped, and the thread's CPU per sample.  Beside them, in the
  same run: the stream engine's tick body called back to back, the tick
  called by name (`_pdStreamTimerCallback`), and a plain Python loop of the
  same read, datetime.now() and add_row.  The machine's load
  (/proc/loadavg) is printed with the figures.
- The drain of 10,000 buffered hardware samples by one reader call.
- One plot feed onto a line of 10^5 points, window 0 (all points kept)
  against window 1,000.
"""
import collections
import datetime
import os
import sys
import threading
import time
import types

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from sim_standin import SimDeviceType, attach  # noqa: E402

PERIOD_MS = 0.5
SECONDS = 10.0
BLOCKS = 10          # alternating blocks of BLOCK_SECONDS per side
BLOCK_SECONDS = 1.0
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


class SimDev:
    """The simulated device at the streamed port: answers at once."""

    def readProcessData(self):
        return b"\x0a\x1b"

    def connected(self):
        return True


@pytest.fixture
def sim_master(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([SimDeviceType]))
    monkeypatch.setattr(T.CommonDriverManager, "iodd", Frontend())
    base = M.SimBaseDriver(options={"initMaster": ""})
    m = base.createSimMasterDriver("bench", 4, options={"eventCheckPeriod": 0})
    m.connect({"eventCheckPeriod": 0})
    attach(m, 1)._dev = SimDev()
    yield m
    base.close()


def python_loop_cost(master, n=20000):
    """CPU seconds per iteration of read, now, add_row in plain Python."""
    table = T.ProcessDataStreamTable(["time", "PD (bytes)"])
    read, now, add = master.readProcessData, datetime.datetime.now, table.add_row
    start = time.process_time()
    for _ in range(n):
        sample = read(1, None, noLock=True)
        add([now(), sample])
    return (time.process_time() - start) / n


def lateness(stamps, period):
    """Lateness (ns) of each stamp (ns) against the grid it keeps, and the
    re-anchors: a stamp more than half a period behind its slot is late; the
    timer then re-anchors its grid there."""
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
    late = []
    for i, (a, b) in enumerate(segments):
        base = min(stamps[k] - (k - a) * period for k in range(a, b))
        for k in range(a, b):
            late.append(period if i > 0 and k == a else stamps[k] - (k - a) * period - base)
    slots = round((stamps[-1] - stamps[0]) / period) + 1
    return late, len(segments) - 1, max(0, slots - len(stamps))


def grid_figures(blocks, period):
    """On-time share, p99 lateness (us), re-anchors and skipped slots over
    blocks of stamps (ns)."""
    late, anchors, skipped = [], 0, 0
    for stamps in blocks:
        l, a, s = lateness(stamps, period)
        late += l
        anchors += a
        skipped += s
    late.sort()
    on_time = sum(x < period / 2 for x in late)
    return on_time / len(late), late[int(len(late) * 0.99)] / 1000, anchors, skipped


def thread_cpu(tid):
    with open("/proc/self/task/%d/schedstat" % tid) as f:
        return int(f.read().split()[0]) / 1e9


def stream_block(master, stamps_of, seconds, filename=None):
    """One stream of `seconds`, recorded to `filename` when given: (thread
    CPU seconds, samples, read stamps in ns)."""
    master.streamProcessDataStart(1, filename, PERIOD_MS, True)
    time.sleep(0.1)
    tid, n0 = master._pdTimer.native_id, len(stamps_of(master))
    c0 = thread_cpu(tid)
    time.sleep(seconds)
    cpu, n1 = thread_cpu(tid) - c0, len(stamps_of(master))
    timer = master._pdTimer
    master.streamProcessDataStop()
    return cpu, n1 - n0, stamps_of(master)[n0:n1], timer


def hot_tick_cost(master, timer, n=20000):
    """CPU seconds of one tick body back to back (no waiting): the stream
    engine's tick and the tick called by name."""
    master._preparePdStream(None, None, "", False, None)
    start = time.process_time()
    type(timer)._benchTicks(timer, n)
    engine = (time.process_time() - start) / n
    master._preparePdStream(None, None, "", False, None)
    master._pdTimer = types.SimpleNamespace(interval=PERIOD_MS / 1000)
    start = time.process_time()
    for _ in range(n):
        master._pdStreamTimerCallback()
    named = (time.process_time() - start) / n
    master._pdTimer = None
    return engine, named


def scripted_stamps(master):
    return master.stamps


def table_stamps(master):
    # The simulator's reads are stamped by the rows' clock reading, taken
    # just before the read (wall clock, microseconds).
    return [int(row[0].timestamp() * 1e9) for row in master.getStreamTable().rows]


@pytest.mark.parametrize("record", [False, True], ids=["no-file", "file"])
@pytest.mark.parametrize("kind", ["scripted", "simulator"])
def test_timed_sampling_half_millisecond(benchmark, request, tmp_path, kind, record):
    master = request.getfixturevalue("master" if kind == "scripted" else "sim_master")
    stamps_of = scripted_stamps if kind == "scripted" else table_stamps
    period_ns = PERIOD_MS * 1e6
    per_block = int(BLOCK_SECONDS / (PERIOD_MS / 1000))

    def run():
        s_cpu = s_n = d_cpu = d_n = 0
        s_blocks, d_late, timer = [], [], None
        for b in range(BLOCKS):
            if kind == "scripted":
                master.stamps.clear()
            filename = str(tmp_path / ("block%d.csv" % b)) if record else None
            cpu, n, stamps, timer = stream_block(master, stamps_of, BLOCK_SECONDS, filename)
            s_cpu, s_n = s_cpu + cpu, s_n + n
            s_blocks.append(stamps)
            wakes, cpu, start = T._benchDeadlineSleeper(PERIOD_MS / 1000, per_block)
            d_cpu, d_n = d_cpu + cpu, d_n + len(wakes)
            # The sleeper keeps its deadlines (no re-anchor): lateness against them.
            d_late += [w - start - (k + 1) * period_ns for k, w in enumerate(wakes)]
        d_late.sort()
        sleeper = (sum(x < period_ns / 2 for x in d_late) / len(d_late), d_late[int(len(d_late) * 0.99)] / 1000)
        return s_cpu / s_n, grid_figures(s_blocks, period_ns), d_cpu / d_n, sleeper, timer

    load0 = open("/proc/loadavg").read().split()[:3]
    per_sample, stream, sleeper_cpu, sleeper, timer = benchmark.pedantic(run, rounds=1, iterations=1)
    load1 = open("/proc/loadavg").read().split()[:3]
    engine, named = hot_tick_cost(master, timer)
    loop = python_loop_cost(master)
    info = {"on_time_share": stream[0], "p99_late_us": stream[1], "reanchors": stream[2], "skipped_slots": stream[3],
            "cpu_per_sample_us": per_sample * 1e6,
            "sleeper_on_time_share": sleeper[0], "sleeper_p99_late_us": sleeper[1],
            "sleeper_cpu_per_wake_us": sleeper_cpu * 1e6,
            "cpu_over_sleeper_us": (per_sample - sleeper_cpu) * 1e6,
            "p99_over_sleeper_us": stream[1] - sleeper[1],
            "hot_tick_us": engine * 1e6, "named_tick_us": named * 1e6, "python_loop_us": loop * 1e6,
            "hot_tick_over_loop": engine / loop}
    benchmark.extra_info.update(info)
    benchmark.extra_info["loadavg"] = [load0, load1]
    print("\ntimed sampling 0.5 ms, %s master%s, load %s -> %s:"
          % (kind, ", recording file" if record else "", " ".join(load0), " ".join(load1)),
          {k: round(v, 4) for k, v in info.items()})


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
