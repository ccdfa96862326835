"""Aerwin over UDP against a master in a process of its own (127.0.0.96:5010):

  isdu read side by side      AerwinIp.read(16) and a raw Python socket client
                              sending the same 04 08 10 00 00 01 00 00, alternating
                              call by call; medians and p99 of both
  hardware stream 250 ms      the framework's stream over the master's raster
                              for 10 s: samples per second, frames lost
  process data during one     an ISDU read during which the master pushes
  exchange                    200 process-data frames (what the socket's default
                              receive buffer holds): frames per second queued, lost

Run: .venv/bin/python -m pytest bench/bench_aerwin.py --benchmark-only -s
"""
import os
import socket
import statistics
import subprocess
import sys
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

IP = "127.0.0.96"
REQUEST = bytes.fromhex("0408100000010000")
D = B.IoddBaseDriver


class Front:
    _logger = T.Logger(2)        # the front-end's logger at warning level

    def _getIndexVar(self, index):
        return None


@pytest.fixture(scope="module")
def master():
    peer = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "aerwin_bench_peer.py"), IP],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "ready"
    mp = pytest.MonkeyPatch()
    mp.setattr(T.CommonDriverManager, "iodd", Front())
    mp.setattr(D, "commonDrivers", T.CommonDriverManager())
    base = P.AerwinIpBaseDriver(None, {"timeout": 0.5})
    m = base.getMaster(IP, connect=True)
    yield m
    m.disconnect(force=True)
    base.close()
    mp.undo()
    peer.stdin.close()
    peer.wait(5)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def test_isdu_read_beside_a_raw_client(benchmark, master):
    dev = P.AerwinIp(master, 0, Front())
    dev.connect()
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind(("127.0.0.1", 0))
    raw.connect((IP, 5010))
    drv_t, raw_t = [], []
    for _ in range(3000):
        t0 = time.perf_counter()
        raw.send(REQUEST)
        raw.recv(1024)
        t1 = time.perf_counter()
        assert dev.read(16) == b"aerwin"
        t2 = time.perf_counter()
        raw_t.append(t1 - t0)
        drv_t.append(t2 - t1)
    raw.close()
    us = 1e6
    info = {"raw median us": statistics.median(raw_t) * us, "raw p99 us": pct(raw_t, 0.99) * us,
            "driver median us": statistics.median(drv_t) * us, "driver p99 us": pct(drv_t, 0.99) * us}
    info["driver - raw median us"] = info["driver median us"] - info["raw median us"]
    benchmark.extra_info.update(info)
    print("\n" + ", ".join("%s %.1f" % kv for kv in info.items()))
    benchmark(dev.read, 16)
    D.commonDrivers.removePort(IP, 0, None)   # the master stays connected for the next benchmarks


def test_hardware_stream_at_250_ms(benchmark, master):
    def run():
        master.streamProcessDataStart(0, sampleTimeMs=250)
        time.sleep(10)
        master.streamProcessDataStop(0)
        return master.getStreamTable()
    table = benchmark.pedantic(run, rounds=1, iterations=1)
    rows = len(table)
    counters = [v[0] for v in table.values]        # the master numbers its frames
    lost = sum((b - a - 1) % 256 for a, b in zip(counters, counters[1:]))
    benchmark.extra_info.update({"samples per second": rows / 10.0, "frames lost": lost})
    print("\nsamples %d in 10 s: %.2f/s, frames lost %d" % (rows, rows / 10.0, lost))


def test_process_data_queued_during_one_exchange(benchmark, master):
    master.streamProcessDataStartCmd(0, 250)
    buf = master.getStreamBuffer()

    def exchange():
        master.clearStreamBuffer()
        t0 = time.perf_counter()
        master.read(0, 99, 2)                        # 200 frames ahead of the reply
        dt = time.perf_counter() - t0
        return buf.qsize(), dt
    got, dt = benchmark.pedantic(exchange, rounds=5, iterations=1)
    master.streamProcessDataStopCmd()
    benchmark.extra_info.update({"queued": got, "frames per second": got / dt, "lost": 200 - got})
    print("\nqueued %d of 200 in %.1f ms: %.0f frames/s" % (got, dt * 1e3, got / dt))
