"""A base driver's close with silent masters: TMG network masters that
stopped answering (time-out 0.3 s), one master's read waiting on its
answer when the close begins; the time of `close()` alone.

Run, in a private network (port 2000), once per build to compare:
    bash scripts/netns .venv/bin/python -m pytest bench/bench_close.py --benchmark-only
"""
import os
import sys
import threading
import time

import pytest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._Portdev as P  # noqa: E402
from family_masters import FrontEnd  # noqa: E402
from peers.tmg_udp import TmgUdpPeer  # noqa: E402

TIMEOUT = 0.3
QUICK = {"activatePorts": "off", "eventCheckPeriod": 0}
RELAY = [{"addr": "127.0.0.9", "netmask": "/32"}]


@pytest.mark.parametrize("silent", [1, 2, 5])
def test_close_with_silent_masters(benchmark, silent):
    T.CommonDriverManager.iodd = FrontEnd()
    left = []

    def setup():
        for peer in left:
            peer.close()
        left.clear()
        peers = [TmgUdpPeer("127.0.0.%d" % (2 + i)) for i in range(silent)]
        left.extend(peers)
        base = P.TmgIpBaseDriver(options={"timeout": TIMEOUT, "interfaces": RELAY})
        masters = [base.getMaster(p.address, options={"TMG-IP": QUICK}, connect=True) for p in peers]
        for p in peers:
            p.silent = True

        def read():
            try:
                masters[0].read(1, 16)
            except Exception:  # noqa: BLE001  (ended by the close)
                pass
        threading.Thread(target=read, daemon=True).start()
        time.sleep(0.1)
        return (base,), {}

    benchmark.pedantic(lambda base: base.close(), setup=setup, rounds=3, iterations=1)
    for peer in left:
        peer.close()
