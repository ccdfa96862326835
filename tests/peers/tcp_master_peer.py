"""A scripted TCP master: listens on its own 127.0.0.x address and plays one
script per accepted connection, one step per request it reads.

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
import threading
import time


class TcpMasterPeer:
    def __init__(self, ip, scripts=()):
        self.scripts = [list(s) for s in scripts]
        self.requests = []
        self.connections = 0
        self.peers = []
        self._srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._srv.bind((ip, 0))
        self._srv.listen(8)
        self._srv.settimeout(0.05)
        self.address = (ip, self._srv.getsockname()[1])
        self._stop = threading.Event()
        self._conns = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def port(self):
        return self.address[1]

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, peer = self._srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            n = self.connections
            self.connections += 1
            self.peers.append(peer)
            self._conns.append(conn)
            script = self.scripts[n] if n < len(self.scripts) else []
            threading.Thread(target=self._play, args=(n, conn, script), daemon=True).start()

    def _play(self, n, conn, script):
        conn.settimeout(5)
        try:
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
        except OSError:
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._srv.close()
        self._thread.join(2)
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass
