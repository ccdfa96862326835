"""A USB IO-Link master on a pseudo-terminal, speaking a small line protocol.

The protocol of the test family "LINE-USB": one request per line, one answer
line per request, ASCII, "\\n" ends a line.

    INFO            -> JSON object: the master information
    PORTS           -> number of ports
    MODE <p>        -> "<modeCQ> <modeDIO>" (member names of the port modes)
    SET <p> <cq> <dio> -> OK
    READ <p> <idx>  -> hex bytes of the parameter
    PD <p>          -> hex bytes of the process data
    PAGE1 <p>       -> JSON object: direct parameter page 1 and cycle time

Written from this description only.  The master can misbehave on request:
`silent` (no answers), `unplug()` (the line hangs up, as a pulled cable),
`replug(newPath=True)` (the device comes back on a new or the same pty).
"""
import json
import os
import select
import threading
import time
import tty


class LineMasterPeer:
    def __init__(self, info=None, numPorts=4, modes=None, serial="SN-1"):
        self.info = dict(info if info is not None else {
            "Vendor Name": "Acme", "Product Name": "Line Hub", "Product Code": "LH-4",
            "Firmware Version": "1.2", "Vendor ID": 0x1234, "Device ID": 0x42})
        self.numPorts = numPorts
        self.modes = list(modes or [("INACTIVE", "DISABLED")] * numPorts)
        self.serial = serial
        self.silent = False
        self.requests = []
        self.page1 = {"Vendor ID": 0x310, "Device ID": 0x77, "Frame Capability": {"IsduSupport": True}}
        self.cycleMs = 2.3
        self._master = None
        self._thread = None
        self._stop = False
        self.path = None
        self._open()

    # -- the pty and its serving thread
    def _open(self):
        master, slave = os.openpty()
        tty.setraw(master)
        self.path = os.ttyname(slave)
        self._slave_keep = slave  # keeps the line up until the driver opens it
        self._master = master
        self._stop = False
        self._thread = threading.Thread(target=self._serve, args=(master,), daemon=True,
                                        name="line-master-peer")
        self._thread.start()

    def _serve(self, fd):
        buf = b""
        while not self._stop:
            if not select.select([fd], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(fd, 256)
            except OSError:
                time.sleep(0.005)  # no reader on the other side yet
                continue
            if not chunk:
                continue
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.requests.append(line.decode())
                answer = None if self.silent else self._answer(line.decode().split())
                if answer is not None:
                    try:
                        os.write(fd, answer.encode() + b"\n")
                    except OSError:
                        return

    def _answer(self, words):
        op, args = words[0], words[1:]
        if op == "INFO":
            return json.dumps(self.info)
        if op == "PORTS":
            return str(self.numPorts)
        if op == "MODE":
            return " ".join(self.modes[int(args[0])])
        if op == "SET":
            self.modes[int(args[0])] = (args[1], args[2])
            return "OK"
        if op == "READ":
            return "%02x%02x" % (int(args[0]), int(args[1]))
        if op == "PD":
            return "ab" * (int(args[0]) + 1)
        if op == "PAGE1":
            return json.dumps({"page": self.page1, "cycle": self.cycleMs})
        return "ERR"

    def sets(self):
        return [r for r in self.requests if r.startswith("SET")]

    # -- misbehaviour
    def unplug(self):
        """The cable is pulled: the line hangs up and the path goes away."""
        fd, self._master = self._master, None
        self._stop = True
        self._thread.join(2)
        for f in (fd, self._slave_keep):
            try:
                os.close(f)
            except OSError:
                pass

    def replug(self, modes=None):
        """The master comes back (on a new pty) with its ports reset."""
        self.modes = list(modes or [("INACTIVE", "DISABLED")] * self.numPorts)
        self._open()

    def close(self):
        if self._master is not None:
            self.unplug()

    def port_entry(self, vid=0x2843, pid=0x0207, manufacturer=" Acme GmbH ", name=None):
        """This master's entry in the serial-port list."""
        return {"device": self.path, "name": name or os.path.basename(self.path),
                "description": "Line Hub USB", "vid": vid, "pid": pid,
                "serial_number": self.serial, "manufacturer": manufacturer, "product": "LH"}
