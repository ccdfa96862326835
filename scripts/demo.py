"""The main job: load the driver modules, show what they offer, and run a
session on the simulator as a front-end would run it.

A simulated master is discovered and connected, two simulated devices are
created on it (one built from an example device description, one without
description), and their identification, parameters, process data, events
and statistics are shown.  Writes no file."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import description  # noqa: E402
import velkor.base.Toolkin as Toolkin  # noqa: E402
import velkor.base._PortdevBase as _PortdevBase  # noqa: E402
import velkor.base._Mimicor as _Mimicor  # noqa: E402
import velkor.base._Portdev as _Portdev  # noqa: E402

Portdev = _PortdevBase.Portdev


def tree(root, depth=0):
    print("  " * depth + root.__name__)
    subs = [c for c in vars(Toolkin).values()
            if isinstance(c, type) and c.__bases__ == (root,)]
    for sub in sorted(subs, key=lambda c: c.__name__):
        tree(sub, depth + 1)


def modules():
    print("Module versions:")
    print(Toolkin.getModuleVersions(["velkor-base", "urllib3", "packaging", "prettytable",
                                     "bitstring", "isodate", Toolkin.np]), end="")
    print()
    print("Errors a caller can catch:")
    tree(Toolkin.LinquoException, 1)
    print("  NotImplementedError (host)")
    for cls in (Toolkin.NotImplementedAbstract, Toolkin.NotImplementedYet):
        print("    " + cls.__name__)
    print()
    print("Loaded:", ", ".join(m.__name__ for m in (Toolkin, _PortdevBase, _Mimicor, _Portdev)))
    print()


def show(label, value):
    print("%-28s %s" % (label + ":", value))


def text(raw):
    return raw.rstrip(b"\0").decode("utf-8", "replace") if isinstance(raw, (bytes, bytearray)) else raw


class FrontEnd:
    """The front-end object: the holder of the logger the drivers log through."""

    def __init__(self):
        self._logger = Toolkin.Logger(3, "demo")


def main():
    modules()
    Toolkin.CommonDriverManager.iodd = FrontEnd()
    if _PortdevBase.IoddBaseDriver.globalStat is None:
        _PortdevBase.IoddBaseDriver.globalStat = Toolkin.Statistics([_Mimicor.Sim])
    base = _Mimicor.SimBaseDriver()
    try:
        session(base)
    finally:
        if base.isValid():
            for master in base.getSimMasterDrivers():
                if master.connected():
                    master.disconnect(force=True)
            base.close()
        Toolkin.CommonDriverManager.iodd = None
    show("threads left", [t.name for t in threading.enumerate() if t is not threading.main_thread()])


def session(base):
    print("== simulator")
    bridges = base.discover()
    show("discovered masters", ", ".join(b.address for b in bridges))
    master = base.getMaster(bridges[0], options={"eventCheckPeriod": 0.05}, connect=True)
    for key, value in master.getMasterInfo().items():
        show("  " + key, value)

    print("== devices")
    sensor = master.createSimDevice(1, description.described())
    plain = master.createSimDevice(2, description.without_description())
    sensor.connect()
    plain.connect()
    show("port modes", ", ".join("%d:%s" % (p, m.name) for p, m in enumerate(master.getPortModes()[:4])))
    for entry in master.getDevices():
        ident = entry[5] or {}
        show("  device at port %d" % entry[2], "%s / %s" % (text(ident.get("vendorName")), text(ident.get("productName"))))

    print("== identification and parameters")
    for name, raw in plain.getDeviceInfo().items():
        show("  " + name, text(raw))
    show("sensor vendor/device ID", "0x%04X / 0x%06X" % (sensor.vendorId, sensor.deviceId))
    show("sensor Setpoint (66)", int.from_bytes(sensor.read(66), "big"))
    sensor.write(66, 0, (1234).to_bytes(2, "big"))
    show("  written and read back", int.from_bytes(sensor.read(66), "big"))
    sensor.write(80, 2, b"\x2a")
    show("Limits.high (80/2)", "%s, whole record %s" % (sensor.read(80, 2).hex(), sensor.read(80).hex()))

    print("== process data")
    master.setReadProcessData(1, [b"\x00\x10\x01", b"\x00\x20\x01", b"\x00\x30\x00"])
    show("read through the master", ", ".join(master.readProcessData(1, None).hex() for _ in range(3)))
    show("PD invalid", sensor.getStatusPdInvalid())

    print("== events")
    sensor.clearEventCollection()
    sensor.triggerEvent(0x8CA0, Portdev.EventType.WARNING, Portdev.EventMode.APPEARED, Portdev.EventSource.DEVICE)
    deadline = time.monotonic() + 5
    while not any(ev[0] == 0x8CA0 for ev, _ in sensor.getEventCollection()) and time.monotonic() < deadline:
        time.sleep(0.02)
    for ev, _ in sensor.getEventCollection():
        show("  event", "0x%04X %s %s %s" % (ev[0], ev[1].name, ev[2].name, ev[3].name))

    print("== streaming")
    sensor.setReadProcessData(lambda n: ((n % 65536).to_bytes(2, "big") + b"\x01", False))
    try:
        sensor.streamProcessDataStart(sampleTimeMs=10)
        time.sleep(1.0)
        sensor.streamProcessDataStop()
        table = sensor.getStreamTable()
        show("samples in one second", len(table) if table is not None else 0)
    except Toolkin.NotImplementedAbstract:
        # The framework's stream reader is not built yet: the master's own
        # stream timer and sample queue stand in for it.
        code, sampleMs = master.streamProcessDataStartCmd(1, 10)
        time.sleep(1.0)
        master.streamProcessDataStopCmd()
        samples = []
        while True:
            sample = master.parseStreamProcessDataCmd(None, True)
            if sample is None:
                break
            samples.append(sample)
        show("samples in one second", "%d (master stream timer, %s ms)" % (len(samples), sampleMs))

    print("== statistics")
    print(sensor.stat)
    print(master.stat)
    print("== close")


if __name__ == "__main__":
    main()
