"""What test_paused_read.py runs in a child: a USB master's driver whose
process the test stops while a read waits.  It connects, prints the value of
a first read, waits for a line on its standard input, then reads once more
and prints what that read gave and how long it took, as JSON."""
import json
import sys
import time

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P
from family_masters import FrontEnd

BASES = {"TMG": P.TmgUsbSerialBaseDriver, "ifm": P.IfmUsbSerialBaseDriver, "IQ2": P.Iq2UsbSerialBaseDriver}
READS = {"TMG": lambda m: m.read(1, 16), "ifm": lambda m: m._getTlgValue("/deviceinfo/vendor/getdata", None),
         "IQ2": lambda m: m.read(0, 16)}


def main(family, entry, timeout):
    T.CommonDriverManager.iodd = FrontEnd()
    B._setSerialPorts(lambda: [entry])
    base = BASES[family]()
    options = {"timeout": timeout, "receiveRetries": 1, "activatePorts": "off", "eventCheckPeriod": 0}
    master = base.getMaster(entry["device"], options, connect=True)
    print(json.dumps({"first": repr(READS[family](master))}), flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    try:
        seen = {"value": repr(READS[family](master))}
    except Exception as e:  # noqa: BLE001  (reported)
        seen = {"error": "%s: %s" % (type(e).__name__, e)}
    seen["took"] = time.monotonic() - start
    print(json.dumps(seen), flush=True)
    base.close()


if __name__ == "__main__":
    main(sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3]))
