"""The simulator with attributes replaced by odd objects and calls with odd
arguments: the caller gets the exception Python would raise (or the answer a
mapping of its own gives), never a crash or an error left pending."""
import textwrap

import pytest

from in_child import outcome_code, run_child

# The simulator with its master "sim" connected and a described device at port 2.
SIM = textwrap.dedent("""
    import collections
    from simdev import B, D, FrontEnd, M, T
    T.CommonDriverManager.iodd = FrontEnd()
    B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])
    base = M.SimBaseDriver()
    master = base.getMaster("sim")
    master.connect()
    master.eventCheckPeriod = 0
    dev = master.createSimDevice(2, D.described())
    dev.connect()
    core = master.core
""")


@pytest.mark.parametrize("setup, call, expected", [
    # write-callback registry: an unhashable key, a registry that is no mapping
    ("", "dev.core.setWriteCallback([1], 0, None)", "TypeError"),
    ("dev.core._writeCallback = None", "dev.core.setWriteCallback(65, 0, None)", "TypeError"),
    ("dev.core._writeCallback = collections.UserDict({(65, 0): print})",
     "(dev.core.setWriteCallback(65, 0, None), dict(dev.core._writeCallback))", "=(None, {})"),
    # the master's devices
    ("core._simDevices = None", "master.hasIolink(2)", "TypeError"),
    ("core._simDevices = []", "master.hasIolink(2)", "=-1"),
    ("core._simDevices = collections.UserDict(core._simDevices)",
     "(master.hasIolink(2), core.getSimDevicePorts(), len(core.getSimDevices()))", "=(2, [2], 1)"),
    ("core._simDevices = []", "master.read(2, 16, 0)", "IOLinkException"),
    ("core._simDeviceDrivers = None", "(dev.disconnect(), base.close())", "AttributeError"),
    ("core._simDeviceDrivers = collections.UserDict(core._simDeviceDrivers)\n"
     "core._simDevices = collections.UserDict(core._simDevices)",
     "(dev.disconnect(), master.removeSimDevice(dev), core.getSimDevicePorts())", "=(None, None, [])"),
    # the base driver's masters
    ("base._simMasterDrivers = None", "base.getSimMasterDrivers()", "AttributeError"),
    ("base._simMasterDrivers = []", "base.getSimMasterDrivers('sim')", "LinquoException"),
    ("base._simMasterDrivers = collections.UserDict(base._simMasterDrivers)",
     "(base.getSimMasterDrivers() == [master], base.discover() is not None, base.close())", "=(True, True, None)"),
    # a multi-data entry without its port or device
    ("", "master.readMultiData([(B.MultiDataFunc.READ_PROCESS_DATA, [])], None)", "IndexError"),
])
def test_replaced_attributes_and_odd_arguments(setup, call, expected):
    out = run_child(SIM + outcome_code(setup, call))
    assert out.strip().splitlines()[-1] == expected
