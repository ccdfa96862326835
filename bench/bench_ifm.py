"""The ifm-IP family against the ifm master peer on 127.0.18.2:80.

Run: python -m pytest bench/bench_ifm.py --benchmark-only -s
The peer serves from its own process; the machine's load average is printed
beside the figures.

1. `IfmIp.read` of one index beside a raw urllib3 POST of the same request
   body to the same peer, in alternating blocks of one run; median and p99
   per call of each and the difference of the medians.
2. Pushed timer samples per second into the master's stream buffer (one
   connection per push, the sender waiting for the listener to close it)
   beside a plain Python receiver of the same pushes (accept, read to the end
   marker, decode, queue).
"""
import json
import pathlib
import queue
import socket
import statistics
import subprocess
import sys
import threading
import time

import pytest
import urllib3

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
from peers.ifm import IfmPeer  # noqa: E402

MASTER_IP = "127.0.18.2"
BLOCK, BLOCKS = 500, 10
PUSHES = 1000


class Quiet:
    _logger = T.Logger(1)


@pytest.fixture(scope="module")
def setup():
    D = P.IoddBaseDriver
    saved = (D.commonDrivers, D.globalStat, T.CommonDriverManager.iodd)
    D.commonDrivers = T.CommonDriverManager()
    D.globalStat = T.Statistics(P.driverlist)
    T.CommonDriverManager.iodd = Quiet()
    code = ("import sys; sys.path.insert(0, %r); from peers.ifm import IfmPeer; "
            "p = IfmPeer(%r); print('ready', flush=True); sys.stdin.read()") % (str(TESTS), MASTER_IP)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    # Builds the pushes of the master (the serving peer runs in its own process).
    peer = IfmPeer.__new__(IfmPeer)
    peer.ip = MASTER_IP
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    base = P.IfmIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}],
                                    "eventListenerPort": port})
    master = base.getMaster(MASTER_IP, {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}, True)
    yield base, master, peer
    master.disconnect(force=True)
    base.close()
    proc.stdin.close()
    proc.wait(10)
    D.commonDrivers, D.globalStat, T.CommonDriverManager.iodd = saved


def summary(samples):
    s = sorted(samples)
    return {"median_us": round(statistics.median(s) * 1e6, 1), "p99_us": round(s[int(len(s) * 0.99)] * 1e6, 1)}


def test_read_beside_raw_post(benchmark, setup):
    base, master, peer = setup
    dev = P.IfmIp(master, 0, None)
    dev.connect()
    body = json.dumps({"code": "request", "cid": base._cid,
                       "adr": "/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic",
                       "data": {"index": 16, "subindex": 0}}, separators=(",", ":")).encode()
    pool = urllib3.PoolManager(maxsize=10, block=True, timeout=10.0)
    url = "http://" + MASTER_IP

    def raw():
        r = pool.request("POST", url, body=body)
        return json.loads(r.data)["data"]["value"]

    assert dev.read(16) == b"ifm" and raw() == "69666D"
    drv, ref = [], []

    def measure():
        for _ in range(BLOCKS):
            for fn, out in ((lambda: dev.read(16), drv), (raw, ref)):
                for _ in range(BLOCK):
                    t0 = time.perf_counter()
                    fn()
                    out.append(time.perf_counter() - t0)

    benchmark.pedantic(measure, rounds=1, iterations=1)
    figures = {"driver": summary(drv), "raw urllib3": summary(ref)}
    figures["median difference_us"] = round(figures["driver"]["median_us"] - figures["raw urllib3"]["median_us"], 1)
    figures["loadavg"] = open("/proc/loadavg").read().split()[:3]
    benchmark.extra_info.update(figures)
    print("\nifm read of one index:", figures)
    dev.disconnect()


def push_bytes(peer, n):
    return IfmPeer.push_bytes(peer.timer_push(1, n, {0: bytes([n & 0xFF, 1])}, eventno=n))


def send_all(peer, target, count):
    for n in range(count):
        data = push_bytes(peer, n)
        s = socket.socket()
        s.bind((MASTER_IP, 0))
        s.connect(target)
        s.sendall(data)
        s.recv(1)     # the receiver closes the connection once it has read the push
        s.close()


def python_receiver(sock, q, count):
    """A plain receiver: one push per connection."""
    marker = b"}}}}\r\n0\r\n\r\n"
    for _ in range(count):
        conn, _ = sock.accept()
        data = b""
        while marker not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        conn.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        size, _, body = rest.partition(b"\r\n")
        doc = json.loads(body[: int(size, 16)])
        pdin = {}
        for adr, item in doc["data"]["payload"].items():
            if adr.endswith("/iolinkdevice/pdin"):
                pdin[int(adr[19:].split("]")[0]) - 1] = bytes.fromhex(item["data"])
        q.put((1, None, pdin))


def test_pushed_samples_beside_python_receiver(benchmark, setup):
    base, master, peer = setup
    assert master.streamProcessDataStartCmd(0, 100) == (0, 100)
    target = master._getEventCallbackAddr()
    buf = master.getStreamBuffer()

    def driver_run():
        t0 = time.perf_counter()
        send_all(peer, target, PUSHES)
        while buf.qsize() < PUSHES and time.perf_counter() - t0 < 60:
            time.sleep(0.001)
        return PUSHES / (time.perf_counter() - t0)

    def python_run():
        q = queue.Queue()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(20)
            t = threading.Thread(target=python_receiver, args=(s, q, PUSHES))
            t.start()
            t0 = time.perf_counter()
            send_all(peer, s.getsockname(), PUSHES)
            t.join()
            rate = PUSHES / (time.perf_counter() - t0)
        assert q.qsize() == PUSHES
        return rate

    rates = {}

    def measure():
        rates["python"] = python_run()
        rates["driver"] = driver_run()
        while not buf.empty():
            buf.get_nowait()
        rates["python2"] = python_run()
        rates["driver2"] = driver_run()

    benchmark.pedantic(measure, rounds=1, iterations=1)
    master._pdPort = 0
    master.streamProcessDataStopCmd()
    figures = {"driver pushes/s": round((rates["driver"] + rates["driver2"]) / 2),
               "python receiver pushes/s": round((rates["python"] + rates["python2"]) / 2)}
    figures["ratio"] = round(figures["driver pushes/s"] / figures["python receiver pushes/s"], 2)
    benchmark.extra_info.update(figures)
    print("\nifm pushed timer samples:", figures)
