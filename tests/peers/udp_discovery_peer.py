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
import functools

from peers.scaffold import LoopbackPeer, RequestLog, udp_socket


class UdpDiscoveryPeer(LoopbackPeer):
    def __init__(self, listen_ip, sources=(), script=None, port=0):
        super().__init__()
        self.requests = RequestLog()
        self.script = script or (lambda request, sender: [])
        self._listen = udp_socket(listen_ip, port)
        self.port = self._listen.getsockname()[1]
        self._sources = {}
        for ip in sources:
            if ip == listen_ip:
                self._sources[ip] = self._listen
                continue
            self._sources[ip] = self.keep(udp_socket(ip, self.port))
        self.serve_datagrams(self._listen, self._serve, size=4096)

    def send_from(self, source, payload, target):
        """`payload`: the bytes, or a callable that gives them, or the bytes
        and an event to set once they are sent."""
        if callable(payload):
            payload = payload()
        sent = None
        if isinstance(payload, tuple):
            payload, sent = payload
        try:
            self._sources[source].sendto(payload, target)
        except OSError:
            if not self._stop.is_set():
                raise  # a late answer after close is dropped
        if sent is not None:
            sent.set()

    def _serve(self, request, sender):
        self.requests.append((request, sender))
        for answer in self.script(request, sender):
            source, payload = answer[0], answer[1]
            delay = answer[2] if len(answer) > 2 else 0
            if delay:
                self.send_later(functools.partial(self.send_from, source, target=sender), payload, delay)
            else:
                self.send_from(source, payload, sender)
