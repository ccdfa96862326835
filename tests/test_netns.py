"""The network namespaces that the test runs use (scripts/netns): each holds
only loopback, so two runs bind the same fixed ports side by side and
nothing sent inside leaves it."""
import os
import subprocess
import sys

import pytest

NETNS = os.path.join(os.path.dirname(__file__), "..", "scripts", "netns")

# Binds the fixed ports the suite uses (TMG local port 2000 over UDP, the web
# peers' port 80 over TCP), reports the interfaces, holds the ports until
# its input ends.
HOLDER = """
import socket, sys
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 2000))
tcp = socket.socket()
tcp.bind(("127.0.0.1", 80))
tcp.listen()
print(sorted(name for _, name in socket.if_nameindex()), flush=True)
sys.stdin.read()
"""


def test_two_namespaces_bind_the_same_fixed_ports():
    if subprocess.run([NETNS, "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces unavailable here")
    holders = [subprocess.Popen([NETNS, sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        # Both answer only once they hold their ports: the two hold them at once.
        assert [h.stdout.readline() for h in holders] == ["['lo']\n"] * 2, [h.stderr.read() for h in holders]
    finally:
        for h in holders:
            h.stdin.close()
            h.wait(10)
    assert [h.returncode for h in holders] == [0, 0]
