"""A stranger that floods a UDP port on loopback: processes of their own
(so the flood does not wait for the driver's GIL), each sending one datagram
over and over from a loopback address as fast as it can, for a given time.

    with flood(("127.0.0.1", 5010), b"\\x01" * 1000, senders=2, seconds=10):
        ...                          # the flood runs from the start of the block

Run as a script: python udp_flooder.py SOURCE HOST PORT SECONDS HEX."""
import contextlib
import os
import socket
import subprocess
import sys
import time


def run(source, host, port, seconds, datagram):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    target = (host, port)
    print("flooding", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(256):
            try:
                s.sendto(datagram, target)
            except OSError:          # the receiver's buffer is full: go on
                pass
    s.close()


@contextlib.contextmanager
def flood(target, datagram, senders=2, seconds=10.0, source="127.0.0.73"):
    """`senders` flooding processes, running once the block starts; they
    end after `seconds` or with the block, whichever comes first."""
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), source, target[0], str(target[1]),
                               str(seconds), datagram.hex()], stdout=subprocess.PIPE, text=True)
             for _ in range(senders)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "flooding"
        yield
    finally:
        for p in procs:
            p.kill()
            p.wait(5)
            p.stdout.close()


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), bytes.fromhex(sys.argv[5]))
