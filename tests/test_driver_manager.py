import pytest

import velkor.base.Toolkin as T
from fakes import (MAPS, Calls, FailingLogger, FakeDevice, FakeDeviceHandle, FakeMaster, FakePortmast,
                   Frontend, RecordingLogger, base_driver_class, registry_state)

Manager = T.CommonDriverManager


@pytest.fixture
def reg():
    return Manager()


@pytest.fixture
def calls():
    return Calls()


@pytest.fixture
def frontend(monkeypatch):
    fe = Frontend()
    monkeypatch.setattr(Manager, "iodd", fe)
    return fe


@pytest.fixture
def Sim():
    return base_driver_class("Sim")


def connected_master(base, address, ports=(), info=None):
    m = FakeMaster(base, address, info)
    m.connect()
    devs = [FakeDevice(m, p) for p in ports]
    for d in devs:
        d.connect()
    return m, devs


# ---- shape and an empty registry

def test_class_shape_and_new_registry_is_empty(reg):
    assert Manager.__module__ == "velkor.base.Toolkin"
    assert Manager.__doc__ == "Manager for commonly used drivers."
    assert Manager.__bases__ == (object,)
    assert Manager.iodd is None
    assert tuple(vars(reg)) == MAPS
    assert all(getattr(reg, name) == {} for name in MAPS)
    assert not reg.checkBaseDriverActive(base_driver_class("X"))
    assert list(reg.getBaseDrivers()) == []
    assert reg.getPortmasts() == reg.getConnectedDevs() == reg.getConnectedDevPorts() == []


# ---- the lifecycle: bottom-up registration, top-down forced removal

def test_lifecycle_refusals_then_forced_removal_top_down(reg, calls, frontend, Sim):
    base = Sim(reg, calls)
    assert reg.getBaseDriver(Sim) is base
    with pytest.raises(T.DriverException, match="^Sim already active.$"):
        Sim(reg, calls)
    a, (d1, d2) = connected_master(base, "A", ports=(1, 2), info={"Product Name": "P"})
    b = FakeMaster(base, "B")
    reg.addPortmast(FakePortmast(a))
    assert reg.getDriverAddresses(Sim) == ["A", "B"]
    assert reg.getActiveDriverAddresses(Sim) == ["A"]
    assert reg.getPorts("A") == {1: d1, 2: d2}

    before = registry_state(reg)
    refusals = [
        (lambda: reg.removeBaseDriver(Sim), "Cannot remove active driver Sim."),
        (lambda: reg.removeMasterDriver("A"), "Cannot remove active master A."),
        (lambda: reg.removeActiveMasterDriver("A"), "Cannot remove active master A."),
        (lambda: reg.removePort("A", 1), "Cannot remove active master A."),
    ]
    for call, text in refusals:
        with pytest.raises(T.DriverException) as e:
            call()
        assert str(e.value) == text
    assert registry_state(reg) == before
    assert calls == []

    base.close()
    assert calls == [
        ("Sim", "close"),
        (("A", 1), "disconnect"),
        (("A", 2), "disconnect"),
        ("A", "disconnect", None, True, True),
    ]
    assert frontend._logger.lines == [
        'Opened base driver "Sim".',
        'Sim master connected to "A": P',
        'Sim master "A" disconnected',
        'Sim master "A" removed',
        'Sim master "B" removed',
        'Closed base driver "Sim".',
    ]
    assert all(getattr(reg, name) == {} for name in MAPS)
    assert not reg.checkBaseDriverActive(Sim)
    assert not d1.connected() and not d2.connected() and not a.connected()
    # the family can be opened again
    again = Sim(reg, calls)
    assert reg.getBaseDriver(Sim) is again


class StuckDevice(FakeDevice):
    def disconnect(self):
        self.calls.append(((self.master.address, self.port), "disconnect"))
        raise RuntimeError("port %s will not let go" % self.port)


def test_forced_removal_finishes_whatever_a_disconnect_raises(reg, calls, frontend, Sim):
    """A forced removal takes every master and port out and leaves the family
    free; the first error is raised after, the later ones noted on it."""
    base = Sim(reg, calls)
    a, _ = connected_master(base, "A")
    stuck = [StuckDevice(a, p) for p in (1, 2)]
    for d in stuck:
        d.connect()
    b, (fine,) = connected_master(base, "B", ports=(1,))
    with pytest.raises(RuntimeError, match="^port 1 will not let go") as caught:
        reg.removeBaseDriver(Sim, force=True)
    assert caught.value.__notes__ == ["also: RuntimeError: port 2 will not let go"]
    assert all(getattr(reg, name) == {} for name in MAPS) and base._active is False
    assert not fine.connected() and not b.connected() and not a.connected()
    assert Sim(reg, calls) is reg.getBaseDriver(Sim)  # the family can be opened again


def test_bottom_up_disconnects_keep_the_master_registered(reg, calls, frontend, Sim):
    base = Sim(reg, calls)
    a, (d1,) = connected_master(base, "A", ports=(1,))
    d1.disconnect()
    assert reg.getPorts("A") == {}
    a.disconnect()
    assert not reg.checkActiveMasterDriver("A") and reg.checkMasterDriver("A")
    assert reg.getInactiveMasterAddresses() == ["A"]
    base.close()
    assert calls == [(("A", 1), "disconnect"), ("A", "disconnect", None, False, False), ("Sim", "close")]
    assert frontend._logger.lines[2:] == ['Sim master "A" disconnected', 'Sim master "A" removed',
                                          'Closed base driver "Sim".']
    assert all(getattr(reg, name) == {} for name in MAPS)


def test_removing_an_active_family_closes_its_base_driver_once(reg, calls, frontend, Sim):
    base = Sim(reg, calls)
    reg.removeBaseDriver(Sim, force=True)
    assert calls == [("Sim", "close")]
    assert base._active is False
    assert frontend._logger.lines == ['Opened base driver "Sim".', 'Closed base driver "Sim".']


def test_without_frontend_nothing_is_logged_or_read(reg, calls, Sim):
    base = Sim(reg, calls)
    m, _ = connected_master(base, "A", info={"Product Name": "P"})
    reg.removeMasterDriver("A", force=True)
    base.close()
    assert m.info_reads == 0
    assert calls == [("A", "disconnect", None, True, True), ("Sim", "close")]


def test_debug_lines_reach_a_real_logger(reg, calls, monkeypatch, capsys, Sim):
    logger = T.Logger(9)
    monkeypatch.setattr(Manager, "iodd", Frontend(logger))
    monkeypatch.setattr(T.Logger, "_dev", b"Z-")
    Sim(reg, calls)
    out = capsys.readouterr().out
    assert out.startswith("[") and out.endswith('] DEBUG: Opened base driver "Sim".\n')


# ---- one table of refusals: type, exact text, nothing changed

@pytest.fixture
def populated(reg, calls, Sim):
    base = Sim(reg, calls)
    a, _ = connected_master(base, "A", ports=(1,))
    connected_master(base, "E")
    FakeMaster(base, "R")
    reg.addPortmast(FakePortmast(a))
    other = base_driver_class("Other")
    stranger = FakeMaster.__new__(FakeMaster)
    stranger.baseDrv = other.__new__(other)
    return reg, base, a, other, stranger


E = T.DriverException
ERRORS = [
    ("getBaseDriver(Other)", lambda r, b, a, o, s: r.getBaseDriver(o), E, "No driver registered for Other."),
    ("removeBaseDriver(Other)", lambda r, b, a, o, s: r.removeBaseDriver(o, True), E,
     "No driver registered for Other."),
    ("addBaseDriver twice", lambda r, b, a, o, s: r.addBaseDriver(type(b).__new__(type(b))), E,
     "Driver already registered: Sim."),
    ("removeBaseDriver active", lambda r, b, a, o, s: r.removeBaseDriver(type(b)), E,
     "Cannot remove active driver Sim."),
    ("getMasterDriver", lambda r, b, a, o, s: r.getMasterDriver("X"), E, "No master registered for X."),
    ("removeMasterDriver", lambda r, b, a, o, s: r.removeMasterDriver("X", True), E,
     "No master registered for X."),
    ("addMasterDriver twice", lambda r, b, a, o, s: r.addMasterDriver("A", a), E,
     "Master already registered for A."),
    ("addMasterDriver family", lambda r, b, a, o, s: r.addMasterDriver("Y", s), KeyError, None),
    ("getActiveMasterDriver", lambda r, b, a, o, s: r.getActiveMasterDriver("R"), E,
     "No active master registered for R."),
    ("removeActiveMasterDriver", lambda r, b, a, o, s: r.removeActiveMasterDriver("R", True), E,
     "No active master registered for R."),
    ("addActiveMasterDriver twice", lambda r, b, a, o, s: r.addActiveMasterDriver("A", a), E,
     "Active master already registered for A."),
    ("addActiveMasterDriver family", lambda r, b, a, o, s: r.addActiveMasterDriver("Y", s), KeyError, None),
    ("deactivate with ports", lambda r, b, a, o, s: r.removeActiveMasterDriver("A"), E,
     "Cannot remove active master A."),
    ("deactivate connected", lambda r, b, a, o, s: r.removeActiveMasterDriver("E"), E,
     "Cannot remove active master E."),
    ("remove connected", lambda r, b, a, o, s: r.removeMasterDriver("E"), E, "Cannot remove active master E."),
    ("addPort twice", lambda r, b, a, o, s: r.addPort("A", 1, None), E, "Master A has already active port 1."),
    ("addPort inactive", lambda r, b, a, o, s: r.addPort("R", 1, None), KeyError, None),
    ("getPortDriver port", lambda r, b, a, o, s: r.getPortDriver("A", 2), E, "Port 2 not available for A."),
    ("getPortDriver empty", lambda r, b, a, o, s: r.getPortDriver("E", 1), E,
     "Cannot access port for inactive E."),
    ("removePort inactive", lambda r, b, a, o, s: r.removePort("R", 1, None), E,
     "Cannot access port for inactive R."),
    ("removePort connected", lambda r, b, a, o, s: r.removePort("A", 1, False), E,
     "Cannot remove active master A."),
    ("addPortmast twice", lambda r, b, a, o, s: r.addPortmast(FakePortmast(a)), E,
     "Master already registered for A."),
    ("addPortmast family", lambda r, b, a, o, s: r.addPortmast(FakePortmast(s, "A")), KeyError, None),
    ("removePortmast", lambda r, b, a, o, s: r.removePortmast(FakePortmast(a, "Q")), E,
     "No master registered for Q."),
    ("removeConnectedDev", lambda r, b, a, o, s: r.removeConnectedDev(("A", 1)), KeyError, None),
    ("renameAddress inactive", lambda r, b, a, o, s: r.renameAddress("R", "C"), KeyError, None),
]


@pytest.mark.parametrize("op,exc,text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_registry_errors_change_nothing(populated, calls, op, exc, text):
    reg = populated[0]
    before = registry_state(reg)
    with pytest.raises(exc) as e:
        op(*populated)
    if text is not None:
        assert type(e.value) is T.DriverException
        assert str(e.value) == text
    assert registry_state(reg) == before
    assert calls == []


# ---- ports and queries

@pytest.mark.parametrize("force,raises,disconnected", [(None, False, False), (False, True, False),
                                                      (0, True, False), (True, False, True)])
def test_remove_port_force_modes(reg, calls, Sim, force, raises, disconnected):
    base = Sim(reg, calls)
    _, (d,) = connected_master(base, "A", ports=(1,))
    if raises:
        with pytest.raises(T.DriverException, match="^Cannot remove active master A.$"):
            reg.removePort("A", 1, force)
        assert reg.getPorts("A") == {1: d}
    else:
        reg.removePort("A", 1, force)
        assert reg.getPorts("A") == {}
    assert d.connected() is not disconnected
    assert calls == ([(("A", 1), "disconnect")] if disconnected else [])


def test_port_queries(reg, calls, Sim):
    base = Sim(reg, calls)
    assert reg.checkActivePorts("A", 1) is None
    a, (d2, d1) = connected_master(base, "A", ports=(2, 1))
    _, (b0,) = connected_master(base, "B", ports=(0,))
    FakeMaster(base, "C")
    assert reg.checkActivePorts("A", 1) is True
    assert reg.checkActivePorts("A", 3) is False
    connected_master(base, "D")
    assert reg.checkActivePorts("D", 1) is reg.getPorts("D") == {}
    assert reg._getPort("A", 1) == (reg.getPorts("A"), d1)
    assert reg._getPort("A", 1)[0] is reg.getPorts("A")
    assert reg.getPortDriver("A", 2) is d2
    assert reg.getPortDrivers() == reg.getPortDrivers("") == [d2, d1, b0]
    assert reg.getPortDrivers("A") == [d2, d1]
    assert reg.getPortDrivers("C") == []
    assert reg.getMasterAddresses() == ["A", "B", "C", "D"]
    assert reg.getActiveMasterAddresses() == ["A", "B", "D"]
    assert reg.getInactiveMasterAddresses() == ["C"]
    assert reg.getMasterDrivers()[0] is a and reg.getActiveMasterDrivers()[0] is a


def test_live_views_show_later_changes_and_listings_do_not(reg, calls, Sim):
    Tmg = base_driver_class("TMG-IP")
    drivers = reg.getBaseDrivers()
    base = Sim(reg, calls)
    registered = reg.getDriverAddresses(Sim)
    active = reg.getActiveDriverAddresses(Sim)
    portmasts, devs, keys = reg.getPortmasts(), reg.getConnectedDevs(), reg.getConnectedDevPorts()
    masters, active_masters = reg.getMasterAddresses(), reg.getActiveMasterAddresses()
    m, _ = connected_master(base, "A")
    ports = reg.getPorts("A")
    FakeDevice(m, 4).connect()
    reg.addPortmast(FakePortmast(m))
    reg.addConnectedDev(("A", 4), "handle")
    tmg = Tmg(reg, calls)
    assert list(drivers) == [base, tmg]
    assert registered == ["A"] and active == ["A"]
    assert list(ports) == [4]
    assert portmasts == devs == keys == masters == active_masters == []
    assert reg.getDriverAddresses(Tmg) is reg._addresses[Tmg]
    # a family without entry gets a fresh list (and a master without ports a fresh map)
    Other = base_driver_class("Other")
    assert reg.getDriverAddresses(Other) == [] and reg.getDriverAddresses(Other) is not reg.getDriverAddresses(Other)
    assert reg.getActiveDriverAddresses(Other) is not reg.getActiveDriverAddresses(Other)
    assert reg.getPorts("Z") is not reg.getPorts("Z")


def test_front_end_masters_and_connected_devices(reg, calls, Sim):
    Tmg = base_driver_class("TMG-IP")
    assert reg.getPortmast(Sim, "A") is None
    base, tmg = Sim(reg, calls), Tmg(reg, calls)
    assert reg.getPortmast(Sim, "A") is None
    a = FakeMaster(base, "A")
    pm = FakePortmast(a)
    reg.addPortmast(pm)
    assert reg.getPortmast(Sim, "B") is None
    pm_other = FakePortmast(FakeMaster(tmg, "T"), "A")
    reg.addPortmast(pm_other)  # same address, other family
    assert reg.getPortmasts() == [pm, pm_other]
    reg.removePortmast(FakePortmast(a))  # removes whatever is registered under "A"
    assert reg.getPortmast(Sim, "A") is None and reg.getPortmast(Tmg, "A") is pm_other

    for key, handle in [(("A", 1), "h1"), (("B", 1), "h2"), (("A", 3), "h3"), (("A", 1), "h1b")]:
        reg.addConnectedDev(key, handle)
    assert reg.getConnectedDev(("A", 1)) == "h1b"
    assert reg.getConnectedDev(("A", 9)) is None
    assert reg.getConnectedDevs() == ["h1b", "h2", "h3"]
    assert reg.getConnectedDevPorts("A") == [1, 3]
    assert reg.getConnectedDevPorts() == reg.getConnectedDevPorts("") == [("A", 1), ("B", 1), ("A", 3)]
    assert reg.removeConnectedDev(("B", 1)) == "h2"


# ---- renaming a master address

def test_rename_address_moves_everything_of_the_master(reg, calls, Sim):
    base = Sim(reg, calls)
    FakeMaster(base, "C0")
    a, (d1, d3) = connected_master(base, "A", ports=(1, 3))
    b, _ = connected_master(base, "B")
    h1, h3 = FakeDeviceHandle("A", 1), FakeDeviceHandle("A", 3)
    d1._connectediodd, d3._connectediodd = h1, h3
    reg.addPortmast(FakePortmast(a))
    reg.addPortmast(FakePortmast(b))
    for key, handle in [(("A", 1), h1), (("B", 1), "hb"), (("A", 3), h3)]:
        reg.addConnectedDev(key, handle)

    reg.renameAddress("A", "C")

    assert list(reg._masters) == ["C0", "B", "C"] and reg._masters["C"] is a
    assert list(reg._openMasters) == ["B", "C"]
    assert list(reg._ports) == ["B", "C"] and reg._ports["C"] == {1: d1, 3: d3}
    assert list(reg._portmasts[Sim]) == ["B", "C"]
    assert list(reg._openDevs.items()) == [(("B", 1), "hb"), (("C", 1), h1), (("C", 3), h3)]
    assert reg.getDriverAddresses(Sim) == ["C0", "B", "C"]
    assert reg.getActiveDriverAddresses(Sim) == ["B", "C"]
    assert (h1._port, h1._device._address) == (("C", 1), "C")
    assert (h3._port, h3._device._address) == (("C", 3), "C")
    assert a.address == "A"  # the driver's own address is the caller's business


def test_rename_address_to_itself_changes_nothing(reg, calls, Sim):
    base = Sim(reg, calls)
    connected_master(base, "A", ports=(1,))
    connected_master(base, "B")
    before = registry_state(reg)
    reg.renameAddress("A", "A")
    assert registry_state(reg) == before


@pytest.mark.parametrize("start,old,new,after", [
    ({"a": 1, "b": 2}, "x", "c", [("a", 1), ("b", 2)]),
    ({"a": 1, "b": 2}, "a", "c", [("b", 2), ("c", 1)]),
    ({"a": 1, "b": 2, "c": 3}, "a", "b", [("c", 3), ("b", 1)]),
    ({"a": 1, "b": 2}, "a", "a", [("a", 1), ("b", 2)]),
])
def test_rename_key(start, old, new, after):
    Manager._renameKey(start, old, new)
    assert list(start.items()) == after


# ---- mended faults

@pytest.mark.parametrize("info,message", [
    ({"Product Name": "P", "Serial Number": "S"}, 'Sim master connected to "A": P, S/N: S'),
    ({"Product Name": "", "Product Code": "C"}, 'Sim master connected to "A": C'),
    ({"Product Code": "C", "Serial Number": ""}, 'Sim master connected to "A": C'),
    ({"Product Name": "P", "Serial Number": 1234}, 'Sim master connected to "A": P, S/N: 1234'),
    ({"Serial Number": "S"}, 'Sim master connected to "A": undefined, S/N: S'),
    (None, 'Sim master connected to "A": undefined'),
])
def test_connection_line_uses_cached_master_information_only(reg, calls, frontend, Sim, info, message):
    base = Sim(reg, calls)
    m, _ = connected_master(base, "A", info=info)
    assert frontend._logger.lines[-1] == message
    assert calls == []  # getMasterInfo never asked
    assert reg.checkActiveMasterDriver("A")


def test_connection_line_is_not_built_when_the_logger_drops_it(reg, calls, monkeypatch, capsys, Sim):
    monkeypatch.setattr(Manager, "iodd", Frontend(T.Logger(9)))  # debug levels locked
    base = Sim(reg, calls)
    m, _ = connected_master(base, "A", info={"Product Name": "P"})
    assert m.info_reads == 0
    assert capsys.readouterr().out == ""


def test_failing_connection_line_leaves_master_active_and_usable(reg, calls, monkeypatch, Sim):
    base = Sim(reg, calls)
    m = FakeMaster(base, "A")
    monkeypatch.setattr(Manager, "iodd", Frontend(FailingLogger()))
    reg.addActiveMasterDriver("A", m)  # no error although the line fails
    assert reg.getActiveMasterDriver("A") is m and reg.getPorts("A") == {}
    monkeypatch.setattr(Manager, "iodd", None)
    reg.removeActiveMasterDriver("A")
    reg.addActiveMasterDriver("A", m)
    assert reg.checkActiveMasterDriver("A")


# Each registry operation with a logger that raises once the change took
# effect (`break_logger` is called just before it): the registry ends as the
# operation promises and the caller sees the operation's result.

def add_base_driver(reg, calls, Sim, break_logger):
    break_logger()
    base = Sim(reg, calls)  # the constructor registers the family last
    assert reg.getBaseDriver(Sim) is base
    assert reg.getDriverAddresses(Sim) == [] and reg._portmasts[Sim] == {}


def remove_base_driver(reg, calls, Sim, break_logger):
    FakeMaster(Sim(reg, calls), "A")
    break_logger()
    assert reg.removeBaseDriver(Sim, True) is None
    assert not reg.checkBaseDriverActive(Sim) and not reg.checkMasterDriver("A")
    assert not any(getattr(reg, name) for name in MAPS)
    assert calls == [("Sim", "close")]


def remove_master_driver(reg, calls, Sim, break_logger):
    FakeMaster(Sim(reg, calls), "A")
    break_logger()
    assert reg.removeMasterDriver("A") is None
    assert not reg.checkMasterDriver("A") and reg.getDriverAddresses(Sim) == []
    assert reg.checkBaseDriverActive(Sim)


def remove_active_master_driver(reg, calls, Sim, break_logger):
    connected_master(Sim(reg, calls), "A")
    break_logger()
    assert reg.removeActiveMasterDriver("A", True) is None
    assert not reg.checkActiveMasterDriver("A") and reg.getActiveDriverAddresses(Sim) == []
    assert reg.getPorts("A") == {} and reg.checkMasterDriver("A")
    assert calls == [("A", "disconnect", None, True, True)]


@pytest.mark.parametrize("case", [add_base_driver, remove_base_driver, remove_master_driver,
                                  remove_active_master_driver])
def test_failing_debug_line_neither_fails_nor_undoes_the_change(reg, calls, monkeypatch, Sim, case):
    case(reg, calls, Sim, lambda: monkeypatch.setattr(Manager, "iodd", Frontend(FailingLogger())))


def test_debug_line_error_that_is_no_exception_still_passes(reg, calls, monkeypatch, Sim):
    class Interrupting:
        def debug(self, fmt, *args):
            raise KeyboardInterrupt

    monkeypatch.setattr(Manager, "iodd", Frontend(Interrupting()))
    with pytest.raises(KeyboardInterrupt):
        Sim(reg, calls)


@pytest.mark.parametrize("force", [False, True])
def test_removing_a_master_that_lost_its_connection_deactivates_it(reg, calls, frontend, Sim, force):
    base = Sim(reg, calls)
    m, _ = connected_master(base, "A")
    m._connected = False  # connection lost without a disconnect
    reg.removeMasterDriver("A", force)
    assert not reg.checkMasterDriver("A") and not reg.checkActiveMasterDriver("A")
    assert "A" not in reg.getActiveDriverAddresses(Sim) and reg.getPorts("A") == {}
    assert calls == []  # a master that is not connected is not disconnected
    assert frontend._logger.lines[-2:] == ['Sim master "A" disconnected', 'Sim master "A" removed']
    # the address can be used again
    connected_master(base, "A")
    assert reg.checkActiveMasterDriver("A")
