"""The raw C client of the TCP benchmarks (bench/raw_client.c), built into
build/ with the system's C compiler on first use and loaded with ctypes
(which releases the GIL around the call), and the alternation of their
samples."""
import contextlib
import ctypes
import os
import pathlib
import statistics
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "bench" / "raw_client.c"
LIBRARY = ROOT / "build" / "bench_raw_client.so"


class Settings(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_long), ("pause", ctypes.c_double), ("head", ctypes.c_long),
                ("offset", ctypes.c_long), ("size", ctypes.c_long), ("tail", ctypes.c_long),
                ("out", ctypes.c_char_p), ("cap", ctypes.c_long), ("steps", ctypes.c_long)]


def load():
    if not LIBRARY.exists() or LIBRARY.stat().st_mtime < SOURCE.stat().st_mtime:
        LIBRARY.parent.mkdir(exist_ok=True)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", str(LIBRARY), str(SOURCE)],
                       check=True)
    lib = ctypes.CDLL(str(LIBRARY))
    f = lib.raw_call
    f.restype = ctypes.c_long
    f.argtypes = [ctypes.POINTER(Settings), ctypes.c_char_p, ctypes.c_long]
    return f


class RawClient:
    """Exchanges of one blocking socket: framing (head, offset, size, tail)
    as in raw_client.c; `pause` seconds before the send and the receive;
    with `steps`, the driver's further system calls as well."""

    def __init__(self, sock, head, offset, size, tail, pause, steps=False):
        self._f = load()
        self._buf = ctypes.create_string_buffer(65536 + 16)
        self._settings = ctypes.byref(Settings(sock.fileno(), pause, head, offset, size, tail,
                                               ctypes.cast(self._buf, ctypes.c_char_p), len(self._buf), int(steps)))

    def exchange(self, request):
        n = self._f(self._settings, request, len(request))
        if n < 0:
            raise OSError(-n, os.strerror(-n))
        return ctypes.string_at(self._buf, n)  # the frame alone, not a copy of the whole buffer


def _idle_times():
    with open("/proc/stat") as f:
        return {int(line.split()[0][3:]): int(line.split()[4]) for line in f
                if line.startswith("cpu") and line[3].isdigit()}


def quietest_cpu():
    """The processor of this process's set that was idle longest over 0.2 s."""
    before = _idle_times()
    time.sleep(0.2)
    after = _idle_times()
    return max(os.sched_getaffinity(0), key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


@contextlib.contextmanager
def one_processor():
    """The calling thread (and what it starts: the driver's threads, a peer's
    process) on the quietest processor until the end.  A peer whose serving
    thread wakes on a processor of its own makes that processor leave its
    idle state on every request, a cost of tens to hundreds of microseconds
    that varies with where each thread happens to wake; on one processor
    the client and the peer hand over the way a wake-up on a busy
    processor does, and the two series are compared on equal terms."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {quietest_cpu()})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def alternate(series, samples, warm):
    """Median and p99 (us) of each of `series` ({name: call}), whose samples
    strictly alternate in one run, and the machine's load.

    With `warm`, each sample follows one unmeasured call of the same series.
    The peers serve each connection on a thread of their own, and the first
    exchange on a connection after another one was served pays for waking
    that thread (tens to hundreds of microseconds, varying widely): without
    the pauses that cost would land on whichever series follows a change of
    connection.  With the pauses every exchange finds the peer idle alike,
    and no warm-up is needed."""
    times = {name: [] for name in series}
    for _ in range(samples):
        for name, call in series.items():
            if warm:
                call()
            t0 = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - t0)
    figures = {}
    for name, ts in times.items():
        ts.sort()
        figures[name + "_median_us"] = round(statistics.median(ts) * 1e6, 1)
        figures[name + "_p99_us"] = round(ts[int(len(ts) * 0.99) - 1] * 1e6, 1)
    figures["median_difference_us"] = round(figures["driver_median_us"] - figures["raw_median_us"], 1)
    figures["loadavg"] = open("/proc/loadavg").read().split()[:3]
    return figures
