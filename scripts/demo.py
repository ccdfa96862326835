"""The main job: load the driver modules, show what they offer, and run a session on the simulator."""
import time

import velkor.base.Toolkin as Toolkin
import velkor.base._PortdevBase as _PortdevBase
import velkor.base._Mimicor as _Mimicor
import velkor.base._Portdev as _Portdev


def tree(root, depth=0):
    print("  " * depth + root.__name__)
    subs = [c for c in vars(Toolkin).values()
            if isinstance(c, type) and c.__bases__ == (root,)]
    for sub in sorted(subs, key=lambda c: c.__name__):
        tree(sub, depth + 1)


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


class FrontEnd:
    """The front-end object the drivers log through."""

    def __init__(self):
        self._logger = Toolkin.Logger(3, " demo")


class SimFamily:
    """The simulator family as the statistics store lists it."""

    @staticmethod
    def getBaseDriverType():
        return _Mimicor.SimBaseDriver

    @staticmethod
    def driverName():
        return "Sim"


def simulator_session():
    print()
    print("Simulator session:")
    Toolkin.CommonDriverManager.iodd = FrontEnd()
    if _PortdevBase.IoddBaseDriver.globalStat is None:
        _PortdevBase.IoddBaseDriver.globalStat = Toolkin.Statistics([SimFamily])
    Mode, EV = _PortdevBase.PortmastDriver.Mode, _PortdevBase.Portdev
    base = _Mimicor.SimBaseDriver(options={"eventCheckPeriod": 0.1})
    try:
        print("Discovered:", [(b.address, b.productName, b.serial) for b in base.discover()])
        master = base.connect("sim", {"eventCheckPeriod": 0.1})
        master.setPortConfig(3, Mode.PREOPERATE)
        print("Port 3:", master.getPortConfig(3))
        print("Master information:", master.getMasterInfo())
        master.triggerEvent(2, 51, EV.EventType.NOTIFICATION, EV.EventMode.SINGLE_SHOT)
        deadline = time.monotonic() + 5
        while not master.getEventCollection(2) and time.monotonic() < deadline:
            time.sleep(0.05)
        print("Event collected at port 2:", master.getEventCollection(2))
        master.streamProcessDataStart(5, sampleTimeMs=100)
        time.sleep(0.35)
        master.streamProcessDataStop(5)
        print("Stream of port 5 (no device: one zero byte per sample):")
        print(master.getStreamTable())
        master.disconnect()
    finally:
        base.close()
    print("Simulator closed.")


simulator_session()
