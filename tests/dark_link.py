"""A link pulled and put back in the test's private network namespace: the
peer's own loopback address routed nowhere for a while, as a cable pulled
between the driver and its master, and what the driver's connections to it
still hold unsent."""
import contextlib
import socket
import struct
import subprocess
import time

import pytest


def only_loopback():
    """Whether this process's network holds loopback alone: a private
    namespace (scripts/netns), whose routes a test may change."""
    try:
        with open("/proc/self/net/dev") as f:
            return [line.split(":")[0].strip() for line in f.readlines()[2:]] == ["lo"]
    except OSError:
        return False


@contextlib.contextmanager
def dark_link(address):
    """The link to a peer's own loopback address pulled while the block
    runs: whatever is sent to it is dropped (its peer neither gets nor
    acknowledges it), what it sends still arrives.  Only in a private
    network namespace."""
    if not only_loopback():
        pytest.skip("needs a private network namespace (scripts/netns)")
    route = ["ip", "route", "add", "blackhole", address + "/32", "table", "local"]
    subprocess.run(route, check=True, capture_output=True)
    try:
        yield
    finally:
        route[2] = "del"
        subprocess.run(route, check=True, capture_output=True)


def queued_to(address):
    """The bytes this network's TCP connections to `address` hold that its
    peer has not acknowledged (connections closed but still sending too)."""
    want = "%08X" % struct.unpack("<I", socket.inet_aton(address))[0]
    total = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2].split(":")[0] == want:
                total += int(fields[4].split(":")[0], 16)
    return total


def settled_queue(address, bound=60.0):
    """Waits until the connections to `address` hold nothing unacknowledged
    (what a closed connection still sends has arrived or was dropped), at
    most `bound` seconds; returns what they still hold."""
    deadline = time.monotonic() + bound
    while queued_to(address) and time.monotonic() < deadline:
        time.sleep(0.05)
    return queued_to(address)
