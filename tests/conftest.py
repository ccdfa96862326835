"""Fixtures shared by the test areas."""
import os
import shutil
import signal
import socket
import subprocess

import pytest

from in_child import start_module

# A shell's background job starts with SIGINT ignored (.ci/run tests two
# interpreters that way), and so would every child the tests start: the
# Ctrl-C the tests send would do nothing there.  Ctrl-C raises
# KeyboardInterrupt in the tests and their children as in a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def display():
    """A display for Tk: the session's own, or one private Xvfb server for the
    whole run (Tk keeps its display connections for the life of the process,
    so a server must outlive every Tk user).  The server does not reset when
    its last client leaves: a child process's Tk that connects while it
    resets would wait for good."""
    if os.environ.get("DISPLAY"):
        yield
        return
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        pytest.skip("no display and no Xvfb for Tk")
    proc = subprocess.Popen([xvfb, "-nolisten", "tcp", "-noreset", "-displayfd", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        number = proc.stdout.readline().strip()
        if not number:
            pytest.skip("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number
        yield
    finally:
        os.environ.pop("DISPLAY", None)
        proc.terminate()
        proc.wait(10)


@pytest.fixture(autouse=True)
def _fresh_vendor_table(monkeypatch):
    """Connecting a master loads the vendor table into the master class for the
    rest of the process; each test gets back the table it started with."""
    from velkor.base._PortdevBase import PortmastDriver
    for name in ("_vendors", "_vendorsVersion"):
        monkeypatch.setattr(PortmastDriver, name, getattr(PortmastDriver, name))


# The host's own interfaces as the Ethernet base drivers would find them
# (their "interfaces" option unset): one loopback address whose broadcast is
# itself.  Whatever a driver sends to a found interface stays on this host,
# whichever network the tests run in.
LOOPBACK_HOST = [(socket.AF_INET, "127.0.0.254", "255.255.255.255", "127.0.0.254")]


@pytest.fixture(autouse=True)
def _loopback_host_interfaces():
    from velkor.base._PortdevBase import _setHostInterfaces
    before = _setHostInterfaces(LOOPBACK_HOST)
    yield
    _setHostInterfaces(before)


@pytest.fixture(scope="module", autouse=True)
def _rows_ahead(request):
    """A table module's rows that run in children start ahead, side by
    side, before its first test (tests/in_child.py)."""
    end = start_module(request.module, request.session.items)
    yield
    if end is not None:
        end()
