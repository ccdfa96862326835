"""An Aerwin master for the benchmarks, in a process of its own on
<address>:5010: master information, the connect command, the direct
parameter page, ISDU index 16, the hardware stream (a process-data frame
every 250 ms after 30 02, its first data byte a frame counter), and on an
ISDU read of index 99, subindex k: k x 100 process-data frames back to back
before the reply.  Prints "ready" and serves until its standard input closes."""
import socket
import struct
import sys
import threading
import time


def reply(cmd, data=b"", err=0, index=0, sub=0):
    return bytes([cmd, (8 + len(data)) & 0xFF, err]) + struct.pack("<HB", index, sub) + bytes([0, len(data)]) + data


def main(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((host, 5010))
    page = bytes([0, 0x11, 0x05, 0x11, 0x11, 0x02, 0x01, 0x01, 0x23, 0x04, 0x56, 0x78, 0, 0, 0, 0])
    texts = {32: b"\x01\x02", 33: b"AW-Bench", 34: b"aer-win", 35: b"2.1", 36: b"1.0"}
    state = {"client": None, "until": 0.0, "count": 0, "stop": False}

    def stream():
        next_t = time.monotonic()
        while True:
            next_t += 0.25
            time.sleep(max(0.0, next_t - time.monotonic()))
            if time.monotonic() < state["until"] and state["client"]:
                state["count"] = (state["count"] + 1) & 0xFF
                s.sendto(bytes([3, 0, 0, 0, 2, state["count"], 0x55]), state["client"])

    threading.Thread(target=stream, daemon=True).start()
    threading.Thread(target=lambda: (sys.stdin.read(), state.update(stop=True)), daemon=True).start()
    s.settimeout(0.2)
    print("ready", flush=True)
    while not state["stop"]:
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            continue
        state["client"] = addr
        cmd = data[0] if data else None
        if cmd == 1:
            out = reply(1, page[data[2] % 16:])
        elif cmd == 4:
            index, sub = struct.unpack_from("<HB", data, 2)
            if index == 99:
                for i in range(sub * 100):
                    s.sendto(bytes([3, 0, 0, 0, 2, i & 0xFF, i >> 8]), addr)
                out = reply(4, b"", index=index, sub=sub)
            else:
                out = reply(4, b"aerwin", index=index, sub=sub)
        elif cmd in texts:
            out = reply(cmd, texts[cmd])
        elif cmd == 48:
            state["until"] = time.monotonic() + 1.2
            continue
        else:
            out = reply(cmd or 0, b"", err=0x7F)
        s.sendto(out, addr)


if __name__ == "__main__":
    main(sys.argv[1])
