"""Costs of the simulated device through the whole stack, each beside the
baseline it is judged against, measured in the same run:

- a 16-bit parameter read and written through the master (`master.read`,
  `master.write`) and read through the device driver (`Sim.read`), against
  the description-object calls the same access makes, in a Python loop;
- `master.readProcessData` against a Python model of its forwarding;
- a 64 KiB BLOB up and down (chunk duration 0) against as many plain 201-byte
  ISDU writes, and a 4 MiB BLOB against sixty-four 64 KiB ones.

Run: .venv/bin/python -m pytest bench/bench_sim_device.py --benchmark-only
"""
import os
import struct
import sys
import zlib

import bitstring
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))

import description as D  # noqa: E402
import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Mimicor as M  # noqa: E402

N = 1000
req = D.pack_blob_request


@pytest.fixture(scope="module")
def sim():
    if B.IoddBaseDriver.globalStat is None:
        B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])
    base = M.SimBaseDriver()
    master = base.getMaster("sim")
    master.connect()
    dev = master.createSimDevice(1, D.blob_device())
    dev.connect()
    dev.setChunkDuration(0)
    dev.iodd._variables[120] = D.simple("Block", "OctetStringT", 8 * 201)
    dev.write(66, 0, b"\x03\xe8")
    yield master, dev
    master.disconnect(force=True)
    base.close()


def loop(fn, *args):
    def run():
        for _ in range(N):
            fn(*args)
    return run


# ---- parameter access

@pytest.mark.benchmark(group="sim parameter read")
def test_master_read(benchmark, sim):
    master, dev = sim
    benchmark(loop(master.read, 1, 66, 0, None))


@pytest.mark.benchmark(group="sim parameter read")
def test_sim_read(benchmark, sim):
    benchmark(loop(sim[1].read, 66))


@pytest.mark.benchmark(group="sim parameter read")
def test_read_description_calls_baseline(benchmark, sim):
    desc = sim[1].iodd

    def access():
        desc._getIndexVar(66)
        desc._getVariableEx(66, 0, True)

    benchmark(loop(access))


@pytest.mark.benchmark(group="sim parameter read of an empty parameter")
def test_master_read_default(benchmark, sim):
    benchmark(loop(sim[0].read, 1, 67, 0, None))


@pytest.mark.benchmark(group="sim parameter read of an empty parameter")
def test_read_default_description_calls_baseline(benchmark, sim):
    desc = sim[1].iodd

    def access():
        desc._getIndexVar(67)
        desc._getVariableEx(67, 0, True)
        value = desc._getDefaultValue(67, 0, True)
        desc._getWriteData(67, 0, value, True, doLog=False)[0].bytes

    benchmark(loop(access))


@pytest.mark.benchmark(group="sim parameter write")
def test_master_write(benchmark, sim):
    benchmark(loop(sim[0].write, 1, 66, 0, b"\x03\xe8", None))


@pytest.mark.benchmark(group="sim parameter write")
def test_write_description_calls_baseline(benchmark, sim):
    desc = sim[1].iodd

    def access():
        desc._getIndexVar(66)
        var = desc._getVariableEx(66, 0, True)[0]
        value = desc._parseIoddData(bitstring.Bits(b"\x01\x02"), var, None, 0, None, False, False)
        desc._getWriteData(66, 0, value, allowUndefinedValues=False, doLog=False)

    benchmark(loop(access))


# ---- process data

class ModelDevice:
    def __init__(self):
        self.pdIn, self.pdIndex, self.pdInByteLength, self._valid = [b"\x01\x02\x03"], -1, 3, True

    def readProcessData(self):
        if not self._valid or self.pdInByteLength <= 0:
            raise T.DriverException("Process data in is not available")
        if self.pdIndex < len(self.pdIn) - 1:
            self.pdIndex += 1
        return bytearray(self.pdIn[max(self.pdIndex, 0)])


class ModelMaster:
    """What master.readProcessData does for one port: guard, port lookup, device read."""

    def __init__(self):
        self._connected, self._pluggedin, self.numPorts = True, True, 16
        self.devices = {1: ModelDevice()}

    def readProcessData(self, ports, stat, noLock=False):
        if not self._connected:
            raise T.MasterNotConnectedException()
        if not self._pluggedin:
            raise T.CommunicationFailedError()
        ports = [ports] if isinstance(ports, int) else list(ports)
        out = [self.devices[p].readProcessData() if p in self.devices else bytearray(1) for p in ports]
        return out[0] if len(out) == 1 else out


@pytest.mark.benchmark(group="sim process data")
def test_master_read_process_data(benchmark, sim):
    benchmark(loop(sim[0].readProcessData, 1, None))


@pytest.mark.benchmark(group="sim process data")
def test_read_process_data_python_model(benchmark):
    benchmark(loop(ModelMaster().readProcessData, 1, None))


# ---- BLOB

def blob_download(master, payload):
    write = master.write
    write(1, 50, 0, req("start", 1), None)
    master.read(1, 50, 0, None)
    n = len(payload) // 200
    for k in range(n):
        write(1, 50, 0, bytes([0x20 + k % 16]) + payload[200 * k:200 * (k + 1)], None)
    write(1, 50, 0, b"\x30" + payload[200 * n:], None)
    write(1, 50, 0, req("checksum", zlib.crc32(payload)), None)
    write(1, 50, 0, req("end"), None)


def blob_upload(master):
    master.write(1, 50, 0, req("start", -1), None)
    size = struct.unpack(">I", master.read(1, 50, 0, None)[1:])[0]
    got = 0
    while True:
        seg = master.read(1, 50, 0, None)
        got += len(seg) - 1
        if seg[0] == 0x30:
            break
    master.read(1, 50, 0, None)
    master.write(1, 50, 0, req("end"), None)
    assert got == size


KIB64 = os.urandom(64 * 1024)
MIB4 = os.urandom(4 * 1024 * 1024)


@pytest.mark.benchmark(group="sim blob 64 KiB")
def test_blob_64k_down(benchmark, sim):
    benchmark(blob_download, sim[0], KIB64)


@pytest.mark.benchmark(group="sim blob 64 KiB")
def test_blob_64k_up(benchmark, sim):
    sim[1].setBlobRead(1, KIB64)
    benchmark(blob_upload, sim[0])


@pytest.mark.benchmark(group="sim blob 64 KiB")
def test_plain_201_byte_writes_baseline(benchmark, sim):
    master = sim[0]
    data = bytes(201)
    count = len(KIB64) // 200 + 1

    def run():
        for _ in range(count):
            master.write(1, 120, 0, data, None)

    benchmark(run)


@pytest.mark.benchmark(group="sim blob 4 MiB")
def test_blob_4m_down(benchmark, sim):
    benchmark.pedantic(blob_download, args=(sim[0], MIB4), rounds=5, iterations=1)


@pytest.mark.benchmark(group="sim blob 4 MiB")
def test_blob_4m_up(benchmark, sim):
    sim[1].setBlobRead(1, MIB4)
    benchmark.pedantic(blob_upload, args=(sim[0],), rounds=5, iterations=1)
