"""Ctrl-C during a blocking wait of the engines: a child process waits on a
silent master (a TMG USB line on a pseudo-terminal, a TCP connection, a UDP
socket) with a long time-out, gets SIGINT, and sees KeyboardInterrupt from
the call itself, long before the time-out, never the time-out's error."""
import pathlib
import signal
import subprocess
import sys
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parent

PRELUDE = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)   # as in a terminal, whoever started the test
sys.path.insert(0, %r)
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
""" % str(TESTS)

# Each sets up a silent master and defines `wait()`, the call that blocks
# for about TIMEOUT seconds when nothing interrupts it.
TIMEOUT = 20.0

SETUPS = {
    "tmg-usb": """
import velkor.base._Portdev as P
from tmg_usb_setup import FrontEnd
from peers.tmg import TmgPeer
T.CommonDriverManager.iodd = FrontEnd()
B.IoddBaseDriver.globalStat = T.Statistics([P.TmgUsbSerial])
peer = TmgPeer()
B._setSerialPorts(lambda: [peer.port_entry()])
opts = {"activatePorts": "off", "eventCheckPeriod": 0, "timeout": %(t)s, "receiveRetries": 0}
base = P.TmgUsbSerialBaseDriver(options={"TMG-USB": opts})
master = base.getMaster(peer.path, options=opts, connect=True)
peer.silent = True
def wait():
    master.read(1, 16)
""",
    "tcp": """
import socket
from net_support import Frontend
from test_net_tcp import Device, TcpBase, TcpMaster
from peers.tcp_master_peer import TcpMasterPeer
T.CommonDriverManager.iodd = Frontend()
B.IoddBaseDriver.globalStat = T.Statistics([Device()])
peer = TcpMasterPeer("127.0.0.70", [[b"INFO:Acme", "silence"]])
base = TcpBase()
master = TcpMaster(base, "127.0.0.70", peer.port)
master.tcpTimeout = %(t)s
master.connect()
def wait():
    master._tcpWriteRead(b"X")
""",
    "udp": """
from net_support import Frontend, UdpFamily
T.CommonDriverManager.iodd = Frontend()
drv = UdpFamily(9, timeout=%(t)s)
def wait():
    drv._udp.recvfrom(16)
""",
}

RUN = """
print("ready", flush=True)
start = time.monotonic()
try:
    wait()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt %.3f" % (time.monotonic() - start), flush=True)
except BaseException as e:
    print("%s %.3f" % (type(e).__name__, time.monotonic() - start), flush=True)
"""


@pytest.mark.parametrize("kind", sorted(SETUPS))
def test_ctrl_c_in_a_blocking_wait_raises_keyboard_interrupt(kind):
    code = PRELUDE + SETUPS[kind] % {"t": TIMEOUT} + RUN
    child = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIMEOUT + 10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.startswith("KeyboardInterrupt "), out + err
    assert float(out.split()[1]) < TIMEOUT / 4   # from the signal, not from the time-out


# ---- signals inside a family's exchange (tests/interrupt_cases.py)

from in_child import ahead  # noqa: E402

CUT_FAMILIES = ["TMG-USB", "ifm-USB", "IQ2-USB", "IQ2-IP", "Turck-IP", "ifm-IP", "TMG-IP", "aerwin-IP", "REST-IP"]

# The case's child's output (its rows run ahead, side by side).
case = ahead(lambda *args: "import interrupt_cases\ninterrupt_cases.main(*%r)" % (args,), timeout=90)


# where in the exchange the signal comes: before the answer, or inside it
# (where the peer can hold the rest of an answer back)
CUT_AT = [(family, "before") for family in CUT_FAMILIES] + \
    [(family, "mid") for family in ["TMG-USB", "IQ2-USB", "IQ2-IP"]]


@pytest.mark.parametrize("how", ["ctrl-c", "raising-handler"])
@pytest.mark.parametrize("family,at", CUT_AT)
def test_a_read_cut_by_a_signal_leaves_its_answer_to_no_other_request(family, at, how):
    assert case("cut", family, how, at).strip().endswith("ok")


@pytest.mark.parametrize("call", ["close", "read", "disconnect", "reconnect", "stop"])
@pytest.mark.parametrize("family", CUT_FAMILIES)
def test_a_signal_handler_that_calls_the_driver_during_a_read_of_the_same_master(family, call):
    assert case("handler", family, call).strip().endswith("ok")


@pytest.mark.parametrize("family", ["TMG-USB", "IQ2-USB"])
def test_ctrl_c_ends_a_wait_for_the_line_beside_a_timed_stream(family):
    assert case("lock", family).strip().endswith("ok")
