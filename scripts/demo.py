"""The main job: load the driver modules, show what they offer, and run a
session on the simulator as a front-end would run it.

A simulated master is discovered and connected, two simulated devices are
created on it (one built from an example device description, one without
description), and their identification, parameters, process data, events
and statistics are shown.  The described device streams its process data
for a few seconds into a table, a recording file and a live plot, drawn
without a screen and saved as a picture beside the recording.

    python scripts/demo.py [output folder]      (default: ./demo-output)
"""
import math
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


def plot_figure():
    """A figure drawn without a screen (Agg), or None without matplotlib."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        return None
    fig = Figure(figsize=(8, 5), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def sample(n):
    """Input process data of sample n: a 16-bit wave and a status byte."""
    value = int(2000 + 1500 * math.sin(n / 16))
    return value.to_bytes(2, "big") + bytes([(n // 40) % 2]), False


def main():
    outdir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "demo-output")
    modules()
    Toolkin.CommonDriverManager.iodd = FrontEnd()
    if _PortdevBase.IoddBaseDriver.globalStat is None:
        _PortdevBase.IoddBaseDriver.globalStat = Toolkin.Statistics([_Mimicor.Sim])
    base = _Mimicor.SimBaseDriver()
    try:
        session(base, outdir)
    finally:
        if base.isValid():
            for master in base.getSimMasterDrivers():
                if master.connected():
                    master.disconnect(force=True)
            base.close()
        Toolkin.CommonDriverManager.iodd = None
    show("threads left", [t.name for t in threading.enumerate() if t is not threading.main_thread()])


def session(base, outdir):
    print("== simulator")
    bridges = base.discover()
    show("discovered masters", ", ".join(b.address for b in bridges))
    master = base.getMaster(bridges[0], connect=True)
    master.eventCheckPeriod = 0.1   # a simulated master's polling period is set on it (0.1 s at least)
    for key, value in master.getMasterInfo().items():
        show("  " + key, value)

    print("== devices")
    desc = description.described()
    sensor = master.createSimDevice(1, desc)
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
    stream(master, sensor, desc, outdir)

    print("== statistics")
    print(sensor.stat)
    print(master.stat)
    print("== close")


def stream(master, sensor, desc, outdir):
    """Three seconds of the sensor's process data, decoded by its description,
    into the stream table, a recording file and a live plot."""
    os.makedirs(outdir, exist_ok=True)
    recording = os.path.join(outdir, "stream.tsv")
    picture = os.path.join(outdir, "stream.png")
    fig = plot_figure()
    base = _PortdevBase.IoddBaseDriver
    if fig is not None:
        # A front-end names its toolkit; without a screen none can load, and
        # the plot goes into this Agg figure, which needs none.
        base._plotBackend = _PortdevBase.PlotBackendEnum.TK
    sensor.setReadProcessData(sample)
    sensor.streamProcessDataStart(filename=recording, sampleTimeMs=10, iodd=desc,
                                  format="%Y-%m-%d %H:%M:%S.%f", plot=fig)
    end = time.monotonic() + 3.0
    while time.monotonic() < end:
        time.sleep(0.2)
        if fig is not None:
            master._updatePlots()  # the refresh a front-end's event loop runs
    sensor.streamProcessDataStop()
    base._plotBackend = _PortdevBase.PlotBackendEnum.AUTO
    table = sensor.getStreamTable()
    print(table.get_string(end=5))
    show("samples in three seconds", len(table.rows))
    show("recording", recording)
    if fig is None:
        show("plot", "not drawn: matplotlib is not installed")
    else:
        fig.savefig(picture)
        show("plot", picture)


if __name__ == "__main__":
    main()
