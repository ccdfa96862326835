"""Interpreter exit while stream threads and event timers run: a script that started a
stream and ends without closing anything, ended by Ctrl-C (the drivers'
timers are ordinary threads, so the script itself does not end), and a
stream started from a daemon thread when the script returns.  Each route
runs several times in a child process; the exit status never comes from a
signal."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
RUNS = 4

SETUP = {
    "sim": """
        import velkor.base._Mimicor as M
        B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])
        base = M.SimBaseDriver(options={"initMaster": ""})
        master = base.createSimMasterDriver("sim", 4, options={"eventCheckPeriod": 0.1})
        master.connect({"eventCheckPeriod": 0.1})
        sys.path.insert(0, os.path.join(ROOT, "examples"))
        import description
        master.createSimDevice(1, description.described()).connect()
        master.streamProcessDataStart(1, sampleTimeMs=1, timedSampling=True)
    """,
    "tmg": """
        import velkor.base._Portdev as P
        from peers.tmg_udp import TmgUdpPeer
        B.IoddBaseDriver.globalStat = T.Statistics([P.TmgIp])
        peer = TmgUdpPeer("127.0.0.2")
        base = P.TmgIpBaseDriver(options={"timeout": 0.2,
                                          "interfaces": [{"addr": "127.0.0.9", "netmask": "/32"}]})
        master = base.getMaster("127.0.0.2", options={"TMG-IP": {"activatePorts": "off", "eventCheckPeriod": 0.1}},
                                connect=True)
        master.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=True)
    """,
    "rest": """
        import velkor.base._Portdev as P
        from peers.rest import RestPeer
        B.IoddBaseDriver.globalStat = T.Statistics(P.driverlist)
        peer = RestPeer("127.0.0.61")
        base = P.RestIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
        master = base.getMaster(peer.address, options={"general": {"eventCheckPeriod": 0.1,
                                                                   "checkDevSetPortRepeats": 0}}, connect=True)
        master.streamProcessDataStart(1, sampleTimeMs=5, timedSampling=True)
    """,
}

SCRIPT = """
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)   # as in a terminal, whoever started the test
ROOT = {root!r}
sys.path.insert(0, {tests!r})
import velkor.base.Toolkin as T, velkor.base._PortdevBase as B

class FrontEnd:
    _logger = T.Logger(0, "exit")

T.CommonDriverManager.iodd = FrontEnd()

def setup():
{setup}
    return master

def started():
    try:
        master = setup()
    except BaseException:
        import traceback
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(2)
    deadline = time.monotonic() + 5
    while len(master.getStreamTable().rows) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("streaming", flush=True)

if sys.argv[1] == "interrupted":
    started()           # the script ends; its timers keep it alive until Ctrl-C
else:
    t = threading.Thread(target=started, daemon=True)
    t.start()
    t.join()
"""


def script(family):
    setup = textwrap.indent(textwrap.dedent(SETUP[family]), "    ")
    return SCRIPT.format(root=os.path.dirname(TESTS), tests=TESTS, setup=setup)


def run_child(code, route):
    p = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code, route], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd=TESTS)
    try:
        ready, _, _ = select.select([p.stdout], [], [], 30)
        line = p.stdout.readline() if ready else ""
        assert line.strip() == "streaming", p.stderr.read() if p.poll() is not None else "no stream started"
        if route == "interrupted":
            # Ctrl-C once the script has ended and waits for its timers; pressed
            # again if the first one came while the script still ran.
            time.sleep(0.3)
            for _ in range(3):
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                    break
                except subprocess.TimeoutExpired:
                    pass
        _, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    return p.returncode, err


@pytest.mark.parametrize("family", sorted(SETUP))
@pytest.mark.parametrize("route", ["interrupted", "daemon thread"])
def test_exit_with_a_stream_running(family, route):
    code = script(family)
    for _ in range(RUNS):
        status, err = run_child(code, route)
        assert status >= 0, f"ended by signal {signal.Signals(-status).name}:\n{err[-3000:]}"
        assert "terminate called" not in err and "Fatal Python error" not in err, err[-3000:]
