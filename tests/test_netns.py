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


# The options that make a namespace: found by each command, named by the run
# (as `--flags` gives them), or named wrongly (found all the same).
@pytest.mark.parametrize("named", [None, "found", "rm -rf /tmp/x"])
def test_two_namespaces_bind_the_same_fixed_ports(named):
    env = {k: v for k, v in os.environ.items() if k != "VELKOR_NETNS_FLAGS"}
    found = subprocess.run([NETNS, "--flags"], capture_output=True, text=True, env=env)
    if found.returncode != 0:
        pytest.skip("network namespaces unavailable here")
    if named is not None:
        env["VELKOR_NETNS_FLAGS"] = found.stdout.strip() if named == "found" else named
    holders = [subprocess.Popen([NETNS, sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        # Both answer only once they hold their ports: the two hold them at once.
        assert [h.stdout.readline() for h in holders] == ["['lo']\n"] * 2, [h.stderr.read() for h in holders]
    finally:
        for h in holders:
            h.stdin.close()
            h.wait(10)
    assert [h.returncode for h in holders] == [0, 0]
