"""Costs on the device driver's paths: a process-data read forwarded from the
device driver to its master (connection test, IO-Link level from the cached
port mode, length test, master call), the decoding of a whole direct
parameter page 1, and the data-storage entry codec on a full-size image.

Run: .venv/bin/python -m pytest bench/bench_device.py --benchmark-only
"""
import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

PM = B.PortmastDriver
N = 1000


class Base:
    @staticmethod
    def driverName():
        return "BENCH"


class Master(PM):
    def __init__(self):
        self.baseDrv = Base()
        self.address = "127.0.0.1"
        self._portModes = [PM.Mode.OPERATE] * 4

    def readProcessData(self, port, stat):
        return b"\x01\x02"


class Device(B.CommonDrv):
    @staticmethod
    def getBaseDriverType():
        return Base

    def connected(self):
        return self._connected


@pytest.fixture
def device(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", T.Statistics([Device]))
    dev = Device(Master(), 1, None)
    dev._connected, dev.pdInByteLength, dev.pdOutByteLength = True, 2, 2
    return dev


@pytest.mark.benchmark(group="device driver")
def test_read_process_data_forwarded(benchmark, device):
    read = device.readProcessData

    def run():
        for _ in range(N):
            read()

    benchmark(run)


@pytest.mark.benchmark(group="device driver")
def test_parse_direct_parameter_page(benchmark):
    page = bytes.fromhex("00 0A 64 1B 11 83 02 00 2A 00 01 02 00 00 00 00")
    parse = B.Portdev.parseDirectParameterPage

    def run():
        for _ in range(N):
            parse(page)

    benchmark(run)


@pytest.mark.benchmark(group="data-storage codec, 64 entries of 8 bytes")
def test_data_storage_round_trip(benchmark):
    index_list = [(0x40 + i, i % 4) for i in range(64)]
    dsdata = {}
    for index, sub in index_list:
        dsdata.setdefault(index, {})[sub] = bytes(range(sub, sub + 8))

    def run():
        PM._decodeDS(PM._encodeDS(index_list, dsdata, ">H"), "big")

    benchmark(run)
