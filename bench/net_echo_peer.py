"""Loopback echo peer of the network benchmarks, run as its own process so
it shares no interpreter lock with the clients: echoes every UDP datagram
and every TCP read back to its sender.  Prints "udp_port tcp_port" once it
listens."""
import socket
import sys
import threading

ip = sys.argv[1]
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((ip, 0))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((ip, 0))
tcp.listen(8)


def udp_echo():
    while True:
        data, sender = udp.recvfrom(2048)
        udp.sendto(data, sender)


def tcp_echo(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        data = conn.recv(2048)
        if not data:
            return
        conn.sendall(data)


def accept():
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=tcp_echo, args=(conn,), daemon=True).start()


threading.Thread(target=udp_echo, daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
print(udp.getsockname()[1], tcp.getsockname()[1], flush=True)
sys.stdin.read()  # ends when the benchmark closes its end
