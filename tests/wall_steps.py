"""The child script of tests/test_wall_clock_steps.py, run with the clock
shim preloaded (tests/clock_shim.py): the wall clock steps while drivers
measure idleness and durations, and while streams stamp their samples.

    python wall_steps.py gate GATE STEP    # an idle gate across a step of STEP seconds
    python wall_steps.py connect FAMILY STEP  # a connect's duration across a step
    python wall_steps.py pd STEP           # a Turck process-data read across a step
    python wall_steps.py stamps TIMED CHANGE  # a stream's stamps across the autumn change
    python wall_steps.py sleep STEP        # IoddBaseDriver.sleep on the Tk thread across a step
    python wall_steps.py refresh STEP      # a Tk plot's refresh after a step

What each case gave is printed as `key=value` words."""
import contextlib
import faulthandler
import os
import sys
import tempfile
import time

import clock_shim
from family_masters import Patches, description, opened

HANG = 150
GENERAL = {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}


def counting(obj, name):
    """Counts the calls of `obj.name` made through the object."""
    calls = []
    real = getattr(obj, name)

    def counted(*args, **kwargs):
        calls.append(time.monotonic())
        return real(*args, **kwargs)
    setattr(obj, name, counted)
    return calls


def stop_timer(master, name):
    timer = getattr(master, name, None)
    if timer is not None:
        timer.cancel()
        timer.join()


# gate: family, how long the gate waits (set where the driver lets it), the
# exchange that renews the gate's time, the gate, and the call it makes.
def tmg_ip_poll(base, master):
    base.minEventcheckTime = 3.0
    return (lambda: master.getMasterInfo(), lambda: base._checkUpdateEvents(master.address),
            counting(base, "_sendTMG"), 3.0)


def own_poll(base, master):
    master.minEventcheckTime = 3.0
    return (lambda: master.getMasterInfo(), lambda: master._checkUpdateEvents(None),
            counting(master, "_sendTMG"), 3.0)


def link_check(base, master):
    master.minEventcheckTime = 3.0
    return lambda: master.getMasterInfo(), lambda: master._checkMasterComm(None), counting(master, "_getTlg"), 3.0


def aerwin_keep_alive(base, master):
    stop_timer(master, "_refreshConnTimer")
    return (lambda: master.getMasterInfo(), lambda: master._checkRefreshConnection(),
            counting(master, "_sendConnectCmd"), 2.1)


def turck_keep_alive(base, master):
    stop_timer(master, "_refreshConnTimer")
    return (lambda: master.getMasterInfo(), lambda: master._checkRefreshConnection(),
            counting(master, "_readGom"), 35.0)


def tmg_ip_refresh(base, master):
    return (lambda: master._sendConnectCmd(), lambda: master._checkRefreshConnection(),
            counting(master, "_sendConnectCmd"), 60.0)


GATES = {
    "TMG-IP event poll": ("TMG-IP", tmg_ip_poll),
    "TMG-USB event poll": ("TMG-USB", own_poll),
    "ifm-IP link check": ("ifm-IP", link_check),
    "ifm-USB link check": ("ifm-USB", link_check),
    "aerwin-IP keep-alive": ("aerwin-IP", aerwin_keep_alive),
    "Turck-IP keep-alive": ("Turck-IP", turck_keep_alive),
    "TMG-IP connect refresh": ("TMG-IP", tmg_ip_refresh),
}


def gate(name, step):
    """The exchange, then the step: the gate stays quiet at once and calls
    once its time has passed since the exchange, on the monotonic clock."""
    family, arm = GATES[name]
    with Patches() as mp, opened(mp, family, GENERAL) as (base, master):
        touch, check, calls, wait = arm(base, master)
        touch()
        calls.clear()
        began = time.monotonic()
        clock_shim.step(float(step))
        check()
        early = len(calls)
        time.sleep(max(0.0, began + wait + 0.2 - time.monotonic()))
        check()
        print("early=%d" % early, "due=%d" % (len(calls) - early))


def connect(family, step):
    """A connect during which the wall clock steps: the master's connect
    duration is the time the connect took."""
    with Patches() as mp, opened(mp, family, GENERAL) as (base, master):
        master.disconnect()
        real = master.getMasterInfo

        def slow(*args, **kwargs):
            clock_shim.step(float(step))
            time.sleep(0.3)
            return real(*args, **kwargs)
        master.getMasterInfo = slow
        stat = master.stat.masterConnectDuration
        stat.clear()
        master.connect()
        print("count=%d" % stat.count, "min=%r" % stat.min, "max=%r" % stat.max)


def pd(step):
    """A Turck process-data read during which the wall clock steps."""
    with Patches() as mp, opened(mp, "Turck-IP", GENERAL) as (base, master):
        real = master._readAllPdData

        def slow(*args):
            clock_shim.step(float(step))
            time.sleep(0.3)
            return real(*args)
        master._readAllPdData = slow
        view = master._getStat(0)
        stat = view.sendReceiveDuration
        stat.clear()
        master.readProcessData(0, view)
        print("count=%d" % stat.count, "min=%r" % stat.min, "max=%r" % stat.max)


def stamps(timed, change):
    """A 100 ms stream of the simulator across the autumn change (TZ set by
    the caller; `change` its epoch time), started two seconds before it and
    stopped two and a half seconds after it on the wall clock: the
    callback's stamps and the recording's times."""
    with Patches() as mp, opened(mp, "Sim", GENERAL) as (base, master), \
            tempfile.TemporaryDirectory() as tmp:
        master.createSimDevice(1, description.described())
        seen = []
        path = os.path.join(tmp, "rec.csv")
        change = float(change)
        clock_shim.set_wall(change - 2)
        master.streamProcessDataStart(1, path, sampleTimeMs=100, timedSampling=timed == "timed",
                                      format="%H:%M:%S.%f", callback=lambda series: seen.extend(series["time"]))
        limit = time.monotonic() + 60
        while time.time() < change + 2.5 and time.monotonic() < limit:
            time.sleep(0.1)
        master.streamProcessDataStop(1)
        epochs = [t.timestamp() for t in seen]
        steps = [b - a for a, b in zip(epochs, epochs[1:])]
        folds = sorted({t.fold for t in seen})
        with open(path) as f:
            clock = [line.split(",")[0].split(";")[0] for line in f.read().splitlines()[1:]]
        # to the microsecond: a tick after one that overran its period comes
        # a tenth of a millisecond later, no step at all to the millisecond
        print("samples=%d" % len(seen), "minstep=%.6f" % min(steps), "maxstep=%.6f" % max(steps),
              "folds=%s" % ",".join(map(str, folds)), "hours=%s" % ",".join(sorted({c[:2] for c in clock})),
              "first=%s" % seen[0].strftime("%H:%M"), "last=%s" % seen[-1].strftime("%H:%M"))


@contextlib.contextmanager
def tk_plot():
    """(IoddBaseDriver, the Tk root) beside a 50 ms stream of the simulator
    drawn live in a Tk frame; the stream stopped and the window gone after."""
    import tkinter
    import velkor.base._PortdevBase as B
    D = B.IoddBaseDriver
    with Patches() as mp, opened(mp, "Sim", GENERAL) as (base, master):
        root = tkinter.Tk()
        frame = tkinter.Frame(root)
        frame.pack()
        D.setPlotBackend("Tk")
        master.createSimDevice(1, description.described())
        master.streamProcessDataStart(1, sampleTimeMs=50, plot=frame)
        yield D, master, root
        master.streamProcessDataStop(1)
        root.destroy()


def sleep(step):
    """IoddBaseDriver.sleep on the Tk thread beside a live plot, the wall
    clock stepped during it: the sleep lasts its time."""
    with tk_plot() as (D, master, root):
        D.sleep(0.5)
        root.after(300, clock_shim.step, float(step))   # the step comes during the sleep
        start = time.monotonic()
        D.sleep(2.0)
        print("slept=%.2f" % (time.monotonic() - start))


def refresh(step):
    """The live plot of a stream in a Tk frame keeps refreshing after a step
    of the wall clock (made once it has drawn): its draws are counted for
    two seconds after it."""
    with tk_plot() as (D, master, root):
        draws = []
        master._pdPlot[0][0].figure.canvas.mpl_connect("draw_event", lambda event: draws.append(time.monotonic()))
        limit = time.monotonic() + 30
        while not draws and time.monotonic() < limit:
            D.sleep(0.2)
        clock_shim.step(float(step))
        stepped = time.monotonic()
        D.sleep(2.5)
        print("before=%d" % sum(t < stepped for t in draws), "after=%d" % sum(t >= stepped + 0.5 for t in draws))


if __name__ == "__main__":
    faulthandler.dump_traceback_later(HANG, exit=True)
    globals()[sys.argv[1]](*sys.argv[2:])
