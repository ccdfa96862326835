"""A 16-byte request and its answer over a pseudo-terminal.

Run: python -m pytest bench/bench_serial.py --benchmark-only -s
Side by side in one run, each against a C++ echo peer on the pty's other end:
the serial-line engine called from C++, a raw termios client in C (both from
serial_roundtrip.cpp, interleaved, median and p99 printed), and the master's
port object (`handle.write` + `handle.read(16)`) called from Python.
"""
import json
import pathlib
import shutil
import subprocess

import pytest

import velkor.base._PortdevBase as B

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


@pytest.fixture(scope="module")
def tool():
    if not shutil.which("g++"):
        pytest.skip("no C++ compiler")
    BUILD.mkdir(parents=True, exist_ok=True)
    exe = BUILD / "serial_roundtrip"
    sources = [ROOT / "bench" / "serial_roundtrip.cpp"] + [ROOT / "src/core" / s for s in (
        "transport/serial_line.cpp", "transport/fork_child.cpp", "proto/seconds.cpp")]
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", str(ROOT / "src/core"), *map(str, sources),
                    "-o", str(exe), "-lutil", "-pthread"], check=True)
    return exe


def test_engine_and_raw_termios_client(benchmark, tool):
    out = benchmark.pedantic(lambda: subprocess.run([str(tool), "measure", "20000"], check=True,
                                                    capture_output=True, text=True).stdout,
                             rounds=1, iterations=1)
    figures = json.loads(out)
    benchmark.extra_info.update(figures)
    print("\nserial round trip:", figures)


def test_port_object_from_python(benchmark, tool):
    peer = subprocess.Popen([str(tool), "echo"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        path = peer.stdout.readline().strip()
        port = _open(path)
        request = b"0123456789abcdef"

        def roundtrip():
            port.write(request)
            return port.read(16)

        assert roundtrip() == request
        benchmark(roundtrip)
        port.close()
    finally:
        peer.stdin.close()
        peer.wait(5)


def _open(path):
    """A port object through the master mixin's own opening (connect step 3)."""
    master = B.UsbSerialMasterDriver.__new__(B.UsbSerialMasterDriver)
    B.UsbSerialMasterDriver.__init__(master, None, path)
    master.address, master._connected = path, False
    master.handle = None

    # connect opens the port first; the master information read then fails on
    # purpose here, and the port object is taken from the first write.
    opened = []

    def grab(*args, **kwargs):
        opened.append(master.handle)
        raise RuntimeError("stop after opening")

    master.getUsbMasterInfo = grab
    with pytest.raises(RuntimeError):
        master.connect()
    port = opened[0]
    port.open()  # connect closed it again after the failure
    return port
