"""A scripted TCP master: listens on its own 127.0.0.x address (on a free
port unless one is given) and plays one script per accepted connection, one
step per request it reads.

Steps:
  bytes                 answer with these bytes
  ("split", [parts], s) answer in parts, `s` seconds apart
  "silence"             answer nothing, keep the connection
  "fin"                 close the connection (FIN)
  "rst"                 reset the connection (RST)
  ("collect", n, reply) read until n request bytes arrived in all, then answer
                        (its socket has a small receive buffer and waits a
                        moment before reading: a slow reader)
  ("echo-len",)         answer with the request's length as 4 ASCII digits
A connection without a script (or past its last step) is closed.  Every
request is recorded in `requests` as (connection number, bytes).
"""
import socket
import struct
import time

from peers.scaffold import LoopbackPeer, RequestLog


class TcpMasterPeer(LoopbackPeer):
    def __init__(self, ip, scripts=(), port=0):
        super().__init__()
        self.scripts = [list(s) for s in scripts]
        self.requests = RequestLog()
        self.peers = []
        self._srv = self.listen(ip, port, rcvbuf=4096)
        self.address = (ip, self._srv.getsockname()[1])

    @property
    def port(self):
        return self.address[1]

    def accepted(self, n, conn, addr):
        self.peers.append(addr)

    def serve_connection(self, n, conn, addr):
        script = self.scripts[n] if n < len(self.scripts) else []
        conn.settimeout(5)
        for step in script:
            if isinstance(step, tuple) and step[0] == "collect":
                time.sleep(0.2)
                got = b""
                while len(got) < step[1]:
                    part = conn.recv(65536)
                    if not part:
                        return
                    got += part
                self.requests.append((n, got))
                conn.sendall(step[2])
                continue
            request = conn.recv(65536)
            if not request:
                return
            self.requests.append((n, request))
            if isinstance(step, bytes):
                conn.sendall(step)
            elif step == "silence":
                continue
            elif step == "fin":
                conn.close()
                return
            elif step == "rst":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            elif step[0] == "split":
                for part in step[1]:
                    conn.sendall(part)
                    time.sleep(step[2])
            elif step[0] == "echo-len":
                conn.sendall(b"%04d" % len(request))
        # Keep the connection until the client closes it.
        while not self._stop.is_set():
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue
