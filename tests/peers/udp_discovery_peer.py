"""A UDP discovery peer: answers discovery requests from its own 127.0.0.x
addresses, as masters of one network would.

The peer listens on one address and port (the request address) and keeps a
socket on every answering address at the same port, so each answer leaves
from the master's own address.  `script(request, sender)` returns the
answers to one request: a list of (source address, payload) pairs, or
(source address, payload, delay in seconds) to answer later; a payload may
be a callable that gives the bytes when the answer is sent.  An empty list
is silence.  Every request is recorded in `requests` as (payload, sender).
"""
import socket
import threading
import time


class UdpDiscoveryPeer:
    def __init__(self, listen_ip, sources=(), script=None, port=0):
        self.requests = []
        self.script = script or (lambda request, sender: [])
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._listen.bind((listen_ip, port))
        self.port = self._listen.getsockname()[1]
        self._sources = {}
        for ip in sources:
            if ip == listen_ip:
                self._sources[ip] = self._listen
                continue
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((ip, self.port))
            self._sources[ip] = s
        self._listen.settimeout(0.05)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def send_from(self, source, payload, target):
        if callable(payload):
            payload = payload()
        try:
            self._sources[source].sendto(payload, target)
        except OSError:
            if not self._stop.is_set():
                raise  # a late answer after close is dropped

    def _serve(self):
        while not self._stop.is_set():
            try:
                request, sender = self._listen.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append((request, sender))
            for answer in self.script(request, sender):
                source, payload = answer[0], answer[1]
                delay = answer[2] if len(answer) > 2 else 0
                if delay:
                    threading.Timer(delay, self.send_from, (source, payload, sender)).start()
                else:
                    self.send_from(source, payload, sender)

    def close(self):
        self._stop.set()
        self._thread.join(2)
        for s in set(self._sources.values()) | {self._listen}:
            s.close()
