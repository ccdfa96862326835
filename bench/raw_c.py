"""The raw C client of the TCP benchmarks (bench/raw_client.c), built into
build/ with the system's C compiler on first use and loaded with ctypes
(which releases the GIL around the call)."""
import ctypes
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "bench" / "raw_client.c"
LIBRARY = ROOT / "build" / "bench_raw_client.so"


def load():
    if not LIBRARY.exists() or LIBRARY.stat().st_mtime < SOURCE.stat().st_mtime:
        LIBRARY.parent.mkdir(exist_ok=True)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", str(LIBRARY), str(SOURCE)],
                       check=True)
    lib = ctypes.CDLL(str(LIBRARY))
    f = lib.raw_exchange
    f.restype = ctypes.c_long
    f.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_long, ctypes.c_double, ctypes.c_long, ctypes.c_long,
                  ctypes.c_long, ctypes.c_long, ctypes.c_char_p, ctypes.c_long]
    return f


class RawClient:
    """Exchanges of one blocking socket: framing (head, offset, size, tail)
    as in raw_client.c; `pause` seconds before the send and the receive."""

    def __init__(self, sock, head, offset, size, tail, pause):
        self._f = load()
        self._fd = sock.fileno()
        self._frame = (head, offset, size, tail)
        self._pause = pause
        self._buf = ctypes.create_string_buffer(65536 + 16)

    def exchange(self, request):
        n = self._f(self._fd, request, len(request), self._pause, *self._frame, self._buf, len(self._buf))
        if n < 0:
            raise OSError(-n, os.strerror(-n))
        return self._buf.raw[:n]
