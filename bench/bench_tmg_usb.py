"""TMG USB master: one ISDU read over a pseudo-terminal against the peer,
side by side with a raw client on the same pty pair; reassembly of coalesced
telegrams; the all-ports split of an 8-port answer.

Run: python -m pytest bench/bench_tmg_usb.py --benchmark-only
The ISDU rows carry the p99 of their rounds in extra_info ("p99_us").
"""
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
from peers.tmg import TmgPeer, tg  # noqa: E402

REQUEST = bytes.fromhex("08 00 02 02 01 10 00 00")   # index 0x10 of port 1
VALUE = bytes(range(16))
ROUNDS = 2000


class Quiet:
    def __getattr__(self, level):
        return lambda *args: None


class FrontEnd:
    _logger = Quiet()


@pytest.fixture(scope="module")
def setup():
    T.CommonDriverManager.iodd = FrontEnd()
    saved = (B.IoddBaseDriver.commonDrivers, B.IoddBaseDriver.globalStat)
    B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
    B.IoddBaseDriver.globalStat = T.Statistics([P.TmgUsbSerial])
    peer = TmgPeer()
    peer.ports[1].params[(0x10, 0)] = VALUE
    B._setSerialPorts(lambda: [peer.port_entry()])
    options = {"activatePorts": "off", "eventCheckPeriod": 0}
    base = P.TmgUsbSerialBaseDriver(options={"TMG-USB": options})
    master = base.getMaster(peer.path, options=options, connect=True)
    yield master
    master.disconnect()
    base.close()
    peer.close()
    B._setSerialPorts(None)
    B.IoddBaseDriver.commonDrivers, B.IoddBaseDriver.globalStat = saved
    T.CommonDriverManager.iodd = None


def p99(benchmark):
    data = sorted(benchmark.stats.stats.data)
    benchmark.extra_info["p99_us"] = round(data[int(len(data) * 0.99) - 1] * 1e6, 1)


def test_isdu_read_driver(benchmark, setup):
    stat = setup._getStat(1)
    result = benchmark.pedantic(setup.read, args=(1, 0x10, 0, stat), rounds=ROUNDS, warmup_rounds=50)
    assert result == VALUE
    p99(benchmark)


def test_isdu_read_raw_client(benchmark, setup):
    handle = setup.handle

    def raw():
        handle.write(REQUEST)
        head = handle.read(2)
        n = struct.unpack("<H", head)[0]
        return head + handle.read(n - 2)

    with setup._threadLock:
        answer = benchmark.pedantic(raw, rounds=ROUNDS, warmup_rounds=50)
    assert answer == tg(0x09, 1, bytes([16]) + VALUE)
    p99(benchmark)


def test_reassembly_of_100_coalesced_telegrams(benchmark, setup):
    blob = tg(0x09, 1, bytes([16]) + VALUE) * 100

    def take_all():
        setup.nextdata = blob
        for _ in range(100):
            setup._recvTMG(None)

    with setup._threadLock:
        benchmark(take_all)
    benchmark.extra_info["per_telegram"] = "median / 100"


def test_all_ports_split_8_ports(benchmark, setup):
    payload = b"".join(bytes([3, 0x10 + q, 0x20 + q, 0x09]) for q in range(16))
    numPorts, status = setup.numPorts, setup._status
    setup.numPorts, setup._status = 8, [0] * 16
    try:
        records = benchmark(setup._processPdIn, payload, 255, 10)
    finally:
        setup.numPorts, setup._status = numPorts, status
    assert len(records) == 16
