"""A Turck master peer in its own process for the benchmarks: serves on each
address given as argument, prints "ready", and stops when stdin closes."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from peers.turck import TurckPeer  # noqa: E402

peers = []
for ip in sys.argv[1:]:
    peer = TurckPeer(ip, udp=False)
    peer.params[(0, 0, 0)] = bytes([0, 0x64, 0x0A, 0x01, 0x11, 0x81, 0x82, 0x00, 0x1A, 0x00, 0x00, 0x2A, 0, 0, 0, 0])
    peer.params[(0, 0x40, 0)] = b"\x01\x02\x03\x04"
    peers.append(peer)
print("ready", flush=True)
sys.stdin.read()
for peer in peers:
    peer.close()
