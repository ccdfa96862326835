import collections
import copy
import json
import pickle
import threading
from decimal import Decimal
from fractions import Fraction

import pytest

import velkor.base.Toolkin as T
from in_child import outcome_code, run_child


# ---------------------------------------------------------------------------
# Stand-ins for the drivers: what the selector rules read of them.

class TmgBase:
    @staticmethod
    def driverName():
        return "TMG-IP"


class RestBase:
    @staticmethod
    def driverName():
        return "REST-IP"


class SimBase:
    @staticmethod
    def driverName():
        return "Sim"


class MasterDrv:
    def __init__(self, baseDrv, address, name=None):
        self.baseDrv = baseDrv
        self.address = address
        self._name = name

    def driverName(self):
        return self._name or self.baseDrv.driverName()


class DeviceDrv:
    def __init__(self, master, port):
        self.master = master
        self.port = port
        self.baseDrv = master.baseDrv

    def driverName(self):
        return self.baseDrv.driverName()


@pytest.fixture
def store():
    return T.Statistics([SimBase, TmgBase, RestBase])


@pytest.fixture
def tmg():
    """A TMG master at 10.0.0.1 whose own name differs from its family's."""
    return MasterDrv(TmgBase(), "10.0.0.1", name="Balluff")


def filled(cls, *values, **kwargs):
    s = cls(**kwargs)
    for v in values:
        s.add(v)
    return s


# ---------------------------------------------------------------------------
# Stat, StatMs, StatSec

@pytest.mark.parametrize("stat, expected", [
    (filled(T.Stat), None),
    (filled(T.StatSec, 0.5),
     {"count": 1, "min": "0.500 s", "max": "0.500 s", "hist": ["0.500 s"]}),
    (filled(T.StatMs, 0.002, 0.004, 0.0035),
     {"count": 3, "min": "2.000 ms", "max": "4.000 ms", "mean": "3.167 ms",
      "hist": ["2.000 ms", "4.000 ms", "3.500 ms"]}),
    (filled(T.Stat, 0, 2, 1),
     {"count": 3, "min": "0", "max": "2", "mean": "1.0", "hist": ["0", "2", "1"]}),
    (filled(T.StatMs, 0.001, 0.002, 0.003, histSize=2),
     {"count": 3, "min": "1.000 ms", "max": "3.000 ms", "mean": "2.000 ms",
      "hist": ["2.000 ms", "3.000 ms"]}),
    (filled(T.StatSec, 1.0, 2.0, histSize=0),
     {"count": 2, "min": "1.000 s", "max": "2.000 s", "mean": "1.500 s"}),
    (filled(T.Stat, 3, 3, 3), {"count": 3, "min": "3", "max": "3", "hist": ["3", "3", "3"]}),
    # an integer and a float that are equal show no mean; mixed kinds compare exactly
    (filled(T.Stat, 1, 1.0, histSize=0), {"count": 2, "min": "1", "max": "1"}),
    (filled(T.Stat, 1, 0.25, histSize=0),
     {"count": 2, "min": "0.25", "max": "1", "mean": "0.625"}),
    (filled(T.Stat, float(2 ** 53), 2 ** 53 + 1, histSize=0),
     {"count": 2, "min": "1000000.0", "max": "9007199254740993",
      "mean": "9007199254740992.0"}),
    # the sentinels are not values: nothing above 1e6 becomes the minimum
    (filled(T.Stat, 2e6, histSize=0),
     {"count": 1, "min": "1000000.0", "max": "2000000.0", "mean": "2000000.0"}),
    # numbers beyond 64 bits and other host numbers behave as the host computes them
    (filled(T.Stat, 2 ** 70, 1, histSize=0),
     {"count": 2, "min": "1", "max": "1180591620717411303424",
      "mean": "5.902958103587057e+20"}),
    (filled(T.Stat, 2 ** 62, 2 ** 62, histSize=0),
     {"count": 2, "min": "1000000.0", "max": "4611686018427387904",
      "mean": "4.611686018427388e+18"}),
    (filled(T.Stat, Fraction(1, 3), 2),
     {"count": 2, "min": "1/3", "max": "2", "mean": "7/6", "hist": ["1/3", "2"]}),
    (filled(T.Stat, 1, Decimal("2.5"), histSize=0),
     {"count": 2, "min": "1", "max": "2.5", "mean": "1.75"}),
])
def test_rendering(stat, expected):
    assert stat.getStat() == expected
    assert repr(stat) == json.dumps(expected, indent=4, ensure_ascii=False)


def test_json_text_of_a_statistic():
    assert repr(T.Stat()) == "null"
    assert str(filled(T.StatSec, 0.5)) == (
        '{\n    "count": 1,\n    "min": "0.500 s",\n    "max": "0.500 s",\n'
        '    "hist": [\n        "0.500 s"\n    ]\n}')


def test_fields_keep_the_host_objects_and_kinds():
    s = filled(T.Stat, 0, 2, 1)
    assert (s.count, s.min, s.max, s._sum, s.scale, s.format) == (3, 0, 2, 3, 1, "%s")
    assert type(s.min) is int and type(s._sum) is int
    assert s.mean == 1.0 and type(s.mean) is float
    assert isinstance(s.hist, collections.deque)
    assert list(s.hist) == [0, 2, 1] and s.hist.maxlen == 10
    assert T.StatSec(histSize=0).hist is None
    ms = T.StatMs()
    assert (ms.scale, ms.format, ms.count, ms.min, ms.max, ms._sum) == (
        1000, "%.3f ms", 0, 1000000.0, -1000000.0, 0)
    assert (T.StatSec().scale, T.StatSec().format) == (1, "%.3f s")
    with pytest.raises(ZeroDivisionError):
        T.Stat().mean


def test_fields_can_be_assigned():
    s = filled(T.Stat, 1, 2)
    s.count, s._sum, s.min, s.max = 4, 10, 1, 4
    assert s.getStat() == {"count": 4, "min": "1", "max": "4", "mean": "2.5", "hist": ["1", "2"]}
    s.max = Fraction(9, 2)
    s.add(3)
    assert (s.count, s._sum, s.max) == (5, 13, Fraction(9, 2))


def test_clear_returns_to_the_empty_statistic():
    s = filled(T.StatMs, 0.001, 0.005, Fraction(1, 500), histSize=2)
    s.clear()
    assert s.getStat() is None
    assert (s.count, s.min, s.max, s._sum, list(s.hist), s.hist.maxlen) == (
        0, 1000000.0, -1000000.0, 0, [], 2)
    s.add(0.004)
    assert s.getStat() == {"count": 1, "min": "4.000 ms", "max": "4.000 ms", "hist": ["4.000 ms"]}
    nohist = filled(T.StatSec, 1.0, histSize=0)
    nohist.clear()
    nohist.add(2.0)
    assert "hist" not in nohist.getStat()


@pytest.mark.parametrize("histSize, error", [(-1, ValueError), (2.5, TypeError)])
def test_history_size_is_checked_like_the_bounded_queue(histSize, error):
    with pytest.raises(error):
        T.Stat(histSize=histSize)


def test_add_keeps_the_host_order_when_a_value_is_not_a_number():
    s = filled(T.Stat, 1)
    with pytest.raises(TypeError):
        s.add(None)
    assert s.count == 2  # counted before the sum failed, as the host would


def test_copies_and_pickles_are_independent_statistics():
    s = filled(T.StatMs, 0.1, 0.2, histSize=3)
    for twin in (copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s))):
        assert type(twin) is T.StatMs
        assert twin.getStat() == s.getStat()
        twin.add(0.3)
        assert twin.count == 3 and s.count == 2
        assert twin.hist.maxlen == 3


def test_adding_from_cpp():
    s = T.StatMs()
    T._benchStatAdd(s, 0.002, 3)
    T._benchStatAdd(s, 1, 2)
    assert s.getStat()["count"] == 5 and s.min == 0.002 and s.max == 1 and type(s.max) is int

    class Counting(T.Stat):
        def add(self, value):
            super().add(value * 2)

    c = Counting()
    T._benchStatAdd(c, 5, 2)
    assert (c.count, c._sum) == (2, 20)


def test_adds_from_several_threads_lose_nothing():
    s = T.StatMs()

    def work(k):
        for _ in range(2000):
            s.add(0.001 * k)
        T._benchStatAdd(s, 0.002, 2000)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert s.count == 16000
    assert (s.min, s.max) == (0.001, 0.004)
    assert s._sum == pytest.approx(2000 * (0.001 + 0.002 + 0.003 + 0.004) + 8000 * 0.002)


# ---------------------------------------------------------------------------
# StatMerge

@pytest.mark.parametrize("stats, expected", [
    ([], None),
    ([T.Stat(), T.StatMs()], None),
    ([filled(T.StatMs, 0.002), filled(T.StatMs, 0.004, 0.006)],
     {"count": 3, "min": "2.000 ms", "max": "6.000 ms", "mean": "4.000 ms"}),
    # empty sources change neither extreme, the first decides the display
    ([T.StatMs(), filled(T.Stat, 0.003), T.Stat(), filled(T.Stat, 0.001)],
     {"count": 2, "min": "1.000 ms", "max": "3.000 ms", "mean": "2.000 ms"}),
    # a dictionary contributes its values (one level), in order
    ([{"a": filled(T.StatSec, 1.0), "b": filled(T.StatMs, 3.0)}, filled(T.Stat, 2)],
     {"count": 3, "min": "1.000 s", "max": "3.000 s", "mean": "2.000 s"}),
    ([filled(T.Stat, 2 ** 62), filled(T.Stat, 2 ** 62)],
     {"count": 2, "min": "1000000.0", "max": "4611686018427387904",
      "mean": "4.611686018427388e+18"}),
])
def test_merge(stats, expected):
    merged = T.StatMerge(stats)
    assert merged.getStat() == expected
    assert merged.hist is None


def test_merge_is_a_snapshot_and_takes_more_later():
    a = filled(T.StatMs, 0.002)
    merged = T.StatMerge([a])
    a.add(0.010)
    assert merged.count == 1
    merged._addStat(filled(T.Stat, 0.004))
    assert merged.getStat() == {"count": 2, "min": "2.000 ms", "max": "4.000 ms",
                                "mean": "3.000 ms"}
    assert (merged.scale, merged.format, merged._inited) == (1000, "%.3f ms", True)


@pytest.mark.parametrize("stats, missing", [([5], "scale"), ([T.Stat(), {"x": 7}], "count")])
def test_merge_of_something_else_fails_at_the_first_missing_field(stats, missing):
    with pytest.raises(AttributeError, match=missing):
        T.StatMerge(stats)


# ---------------------------------------------------------------------------
# BaseStatistics and ConnStatistics

def test_connection_statistics():
    c = T.ConnStatistics()
    assert c._statNames == ["duration", "repeats"]
    assert c._stats == [c.repeats, c.duration]
    assert list(c.getStat().items()) == [("duration", None), ("repeats", None), ("errors", 0)]
    assert c.duration.hist is None and c.repeats.hist.maxlen == 10
    c.repeats.add(2)
    c.duration.add(0.25)
    c.errors = 3
    assert json.loads(repr(c)) == {"duration": {"count": 1, "min": "0.250 s", "max": "0.250 s"},
                                   "repeats": {"count": 1, "min": "2", "max": "2", "hist": ["2"]},
                                   "errors": 3}
    c.clear()
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}


def test_statistic_names_and_lookup():
    class View(T.BaseStatistics):
        shared = {}

        def __init__(self):
            self.b = T.StatMs()
            self.a = {}
            self._hidden = T.Stat()
            self.number = 5
            super().__init__()

    v = View()
    assert v._statNames == ["a", "b", "shared"]
    assert v.getStatistic("number") == 5
    with pytest.raises(KeyError) as e:
        v.getStatistic("nope")
    assert e.value.args == ("Statistic not found: nope",)
    with pytest.raises(TypeError):
        v.getStatistic(5)


# ---------------------------------------------------------------------------
# The store

EMPTY_REPORT = dict.fromkeys(
    ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
     "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration", "devConnectDuration",
     "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration"])

PORT_KEYS = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
             "sendReceiveDuration"]


def test_new_store(store):
    assert store._statNames == [
        "devConnectDuration", "discoveryAddrDuration", "discoveryAddrRepeats",
        "discoveryAllDuration", "discoveryAllRepeats", "drvConnectDuration",
        "masterConnectDuration", "receiveDuration", "receiveRepeats", "sendReceiveDuration",
        "sendRepeats"]
    assert store._addrPorts == {"sim": []}
    assert store._driverNames == ["Sim", "TMG-IP", "REST-IP"]
    assert store.active is True
    assert store._driverStats == [store.discoveryAllDuration, store.discoveryAddrDuration,
                                  store.discoveryAllRepeats, store.discoveryAddrRepeats,
                                  store.masterConnectDuration, store.drvConnectDuration,
                                  store.receiveRepeats, store.sendRepeats,
                                  store.receiveDuration, store.sendReceiveDuration]
    report = store.getStat()
    assert list(report) == list(EMPTY_REPORT) + ["masters"]
    assert report == {**EMPTY_REPORT, "masters": {}}
    assert json.loads(repr(store)) == {"GlobalStatistics": report}


@pytest.mark.parametrize("drv, addr, sel", [
    (TmgBase(), "10.0.0.9", ("TMG-IP", "10.0.0.9")),
    (MasterDrv(TmgBase(), "10.0.0.1", name="Balluff"), None, ("TMG-IP", "10.0.0.1")),
    (MasterDrv(TmgBase(), "10.0.0.1"), "", ("TMG-IP", "10.0.0.1")),
    (MasterDrv(SimBase(), "anything"), "x", ("Sim", "sim")),
    (SimBase(), None, ("Sim", "sim")),
])
def test_master_selector(drv, addr, sel):
    assert T.Statistics.getMasterSel(drv, addr) == sel


@pytest.mark.parametrize("drv, port, address, sel", [
    (DeviceDrv(MasterDrv(TmgBase(), "10.0.0.1", name="Balluff"), 2), None, None,
     ("TMG-IP", "10.0.0.1", 2)),
    (MasterDrv(TmgBase(), "10.0.0.1", name="Balluff"), -1, None, ("TMG-IP", "10.0.0.1", -1)),
    (TmgBase(), 3, "10.0.0.7", ("TMG-IP", "10.0.0.7", 3)),
    (TmgBase(), 3, "", ("TMG-IP", "", 3)),  # an empty address is used as it is
    (DeviceDrv(MasterDrv(SimBase(), "x"), 4), None, None, ("Sim", "sim", 4)),  # every simulated device its port
    (SimBase(), 5, "y", ("Sim", "sim", 5)),
    (SimBase(), None, None, ("Sim", "sim", 0)),
])
def test_device_selector(drv, port, address, sel):
    assert T.Statistics.getDeviceSel(drv, port, address) == sel


def test_views_are_cached_per_selector(store, tmg):
    view = store.getMasterStatistics(tmg.baseDrv, "10.0.0.1")
    assert store.getMasterStatistics(tmg) is view
    assert store.getMasterStatistics(tmg.baseDrv, "10.0.0.1") is view
    assert (view._drvName, view._addr) == ("TMG-IP", "10.0.0.1")
    assert list(store._cache) == [("TMG-IP", "10.0.0.1")]
    dev = store.getDevStatistics(DeviceDrv(tmg, 2))
    assert store.getDevStatistics(tmg, 2) is dev
    assert store.getDevStatistics(tmg.baseDrv, 2, "10.0.0.1") is dev
    s1, s3 = (store.getDevStatistics(DeviceDrv(MasterDrv(SimBase(), a), p)) for a, p in [("s1", 1), ("s2", 3)])
    assert s1 is not s3 and s3 is store.getDevStatistics(SimBase(), 3)
    assert store._addrPorts["sim"] == [1, 3]
    assert store.getMasterStatistics(MasterDrv(SimBase(), "s1")) is store.getMasterStatistics(
        SimBase())


def test_a_view_made_meanwhile_is_the_one_kept(store):
    made_meanwhile = []

    class Racing(TmgBase):
        calls = 0

        def driverName(self):
            Racing.calls += 1
            if Racing.calls == 2:  # while the first caller builds the view
                made_meanwhile.append(store.getDevStatistics(self, 4, "10.0.0.3"))
            return "TMG-IP"

    view = store.getDevStatistics(Racing(), 4, "10.0.0.3")
    assert view is made_meanwhile[0] is store.getDevStatistics(TmgBase(), 4, "10.0.0.3")
    assert view.receiveRepeats is store.receiveRepeats[("TMG-IP", "10.0.0.3")][4]


def test_addresses_and_ports_are_registered_by_first_use(store, tmg):
    with pytest.raises(KeyError) as e:
        store.clear(addr="10.0.0.1")
    assert e.value.args == ("Address not found: 10.0.0.1",)
    store.getMasterStatistics(tmg)
    assert store._addrPorts == {"sim": [], "10.0.0.1": []}
    store.clear(addr="10.0.0.1")
    for port in (2, -1, 2):
        store.getDevStatistics(tmg, port)
    store.getDevStatistics(DeviceDrv(MasterDrv(SimBase(), "x"), 3))
    store.getDevStatistics(DeviceDrv(MasterDrv(SimBase(), "y"), 1))
    assert store._addrPorts == {"sim": [3, 1], "10.0.0.1": [2, -1]}


def test_a_device_view_makes_its_master_entries(store, tmg):
    store.getDevStatistics(tmg, 2)
    sel = ("TMG-IP", "10.0.0.1")
    for stat in store._driverStats:
        assert sel in stat
    assert type(store.discoveryAllDuration[sel]) is T.StatMs
    assert type(store.discoveryAllRepeats[sel]) is T.Stat
    assert type(store.masterConnectDuration[sel]) is T.StatSec
    assert [type(store.__dict__[n][sel][2]) for n in PORT_KEYS] == [
        T.StatSec, T.Stat, T.Stat, T.StatMs, T.StatMs]
    assert type(store.devConnectDuration[("10.0.0.1", 2)]) is T.StatSec
    assert store.getStat()["masters"]["10.0.0.1"]["masterConnectDuration"] is None


def test_report_lists_masters_and_ports(store, tmg):
    store.getMasterStatistics(RestBase(), "10.0.0.5")
    store.getDevStatistics(tmg, 2).receiveDuration.add(0.004)
    store.getDevStatistics(tmg, -1).sendRepeats.add(1)
    store.getMasterStatistics(tmg).masterConnectDuration.add(1.5)
    report = store.getStat(getPorts=True)
    assert list(report["masters"]) == ["10.0.0.5", "10.0.0.1"]
    rest = report["masters"]["10.0.0.5"]
    assert rest["driver"] == "REST-IP" and "ports" not in rest
    assert list(rest) == ["driver", "discoveryAllDuration", "discoveryAddrDuration",
                          "discoveryAllRepeats", "discoveryAddrRepeats",
                          "masterConnectDuration"] + PORT_KEYS
    entry = report["masters"]["10.0.0.1"]
    assert entry["masterConnectDuration"] == {"count": 1, "min": "1.500 s", "max": "1.500 s",
                                              "hist": ["1.500 s"]}
    assert entry["receiveDuration"] == {"count": 1, "min": "4.000 ms", "max": "4.000 ms"}
    assert list(entry["ports"]) == [2, -1]
    assert list(entry["ports"][-1]) == PORT_KEYS
    assert entry["ports"][-1]["sendRepeats"]["hist"] == ["1"]
    assert report["receiveDuration"] == {"count": 1, "min": "4.000 ms", "max": "4.000 ms"}
    assert "ports" not in store.getStat()["masters"]["10.0.0.1"]


def test_report_keys_masters_by_address(store):
    store.getMasterStatistics(TmgBase(), "10.0.0.1")
    store.getMasterStatistics(RestBase(), "10.0.0.2")
    store.getMasterStatistics(RestBase(), "10.0.0.1")
    masters = store.getStat()["masters"]
    assert list(masters) == ["10.0.0.1", "10.0.0.2"]
    assert masters["10.0.0.1"]["driver"] == "REST-IP"


def fill_store(store):
    """Every statistic of a TMG master, a REST master and the simulator holds one value."""
    for base, addr in [(TmgBase(), "10.0.0.1"), (RestBase(), "10.0.0.2"), (SimBase(), None)]:
        dev = store.getDevStatistics(base, 1, addr)
        for name in dev._statNames:
            getattr(dev, name).add(1)
        for stat in store.getMasterStatistics(base, addr)._addrStats:
            stat.add(1)


def counts(store):
    """(driver, address) -> count of each statistic of _driverStats; and devConnectDuration."""
    out = {}
    for name in ["masterConnectDuration", "discoveryAllRepeats", "receiveRepeats",
                 "sendReceiveDuration"]:
        for sel, stat in store.__dict__[name].items():
            stat = stat if isinstance(stat, T.Stat) else stat[next(iter(stat))]
            out[(name, sel[1])] = stat.count
    for key, stat in store.devConnectDuration.items():
        out[("devConnectDuration", key[0])] = stat.count
    return out


ALL = {("masterConnectDuration", a) for a in ("10.0.0.1", "10.0.0.2", "sim")} | {
    ("discoveryAllRepeats", a) for a in ("10.0.0.1", "10.0.0.2", "sim")} | {
    ("receiveRepeats", a) for a in ("10.0.0.1", "10.0.0.2", "sim")} | {
    ("sendReceiveDuration", a) for a in ("10.0.0.1", "10.0.0.2", "sim")} | {
    ("devConnectDuration", a) for a in ("10.0.0.1", "10.0.0.2", "sim")}


@pytest.mark.parametrize("kwargs, cleared", [
    ({}, ALL),
    ({"driver": "TMG-IP"}, {k for k in ALL if k[1] == "10.0.0.1" or k[0] == "devConnectDuration"}),
    ({"driver": ["TMG-IP"]}, {k for k in ALL if k[1] == "10.0.0.1"
                              or k[0] == "devConnectDuration"}),
    ({"addr": "sim", "values": "masterConnectDuration"}, {("masterConnectDuration", "sim")}),
    ({"addr": ["sim", "10.0.0.2"], "driver": "Sim"},
     {k for k in ALL if k[1] == "sim" or k[0] == "devConnectDuration"}),
    ({"values": ["receiveRepeats", "devConnectDuration"], "addr": ""},
     {k for k in ALL if k[0] in ("receiveRepeats", "devConnectDuration")}),
])
def test_store_clear(store, kwargs, cleared):
    fill_store(store)
    store.clear(**kwargs)
    assert {k for k, n in counts(store).items() if n == 0} == cleared
    assert set(counts(store)) == ALL  # entries stay


@pytest.mark.parametrize("kwargs, text", [
    ({"driver": "nope", "values": "receiveRepeats"}, "Driver not found: nope"),
    ({"driver": ["TMG-IP", 5], "addr": "nowhere"}, "Driver not found: 5"),
    ({"addr": ["sim", "nowhere"]}, "Address not found: nowhere"),
    # what is not a statistic is not cleared: flags and the store's own bookkeeping
    ({"values": "active"}, "Statistic not found: active"),
    ({"values": ["_addrPorts"]}, "Statistic not found: _addrPorts"),
    ({"values": ["_driverNames"]}, "Statistic not found: _driverNames"),
])
def test_store_clear_refuses_before_clearing(store, kwargs, text):
    fill_store(store)
    with pytest.raises(KeyError) as e:
        store.clear(**kwargs)
    assert e.value.args == (text,)
    assert 0 not in counts(store).values()
    assert store._driverNames == ["Sim", "TMG-IP", "REST-IP"]
    assert store._addrPorts == {"sim": [1], "10.0.0.1": [1], "10.0.0.2": [1]}


def test_store_clear_stops_at_an_unknown_statistic(store):
    fill_store(store)
    with pytest.raises(KeyError) as e:
        store.clear(values=["receiveRepeats", "bogus", "sendRepeats"])
    assert e.value.args == ("Statistic not found: bogus",)
    report = store.getStat()
    assert report["receiveRepeats"] is None and report["sendRepeats"] is not None


def test_clear_stat_reaches_any_depth():
    a, b, c = filled(T.Stat, 1), filled(T.StatMs, 1.0), filled(T.StatSec, 1.0)
    T.Statistics._clearStat({"x": a, "y": {"z": b}})
    T.Statistics._clearStat(c)
    assert (a.count, b.count, c.count) == (0, 0, 0)
    assert T.Statistics.stat(None) is None and T.Statistics.mergestat({}) is None
    assert T.Statistics.mergestat(None) is None


def test_clear_stat_of_a_dictionary_holding_itself_ends_in_recursion_error():
    code = outcome_code("import velkor.base.Toolkin as T\nd = {}\nd['a'] = d", "T.Statistics._clearStat(d)")
    assert run_child(code).split() == ["RecursionError"]


# ---------------------------------------------------------------------------
# Master and device views

def test_a_value_added_through_a_device_view_shows_everywhere(store, tmg):
    master = store.getMasterStatistics(tmg)
    assert master.getStat()["ports"] == {}
    assert master.getStat()["receiveDuration"] is None
    dev = store.getDevStatistics(DeviceDrv(tmg, 2))
    dev.receiveDuration.add(0.003)
    assert dev.receiveDuration is master.receiveDuration[2]
    assert master.receiveRepeats is store.receiveRepeats[("TMG-IP", "10.0.0.1")]
    figure = {"count": 1, "min": "3.000 ms", "max": "3.000 ms"}
    assert master.getStat()["receiveDuration"] == figure
    assert master.getStat()["ports"][2]["receiveDuration"] == {**figure, "hist": ["3.000 ms"]}
    assert store.getStat()["receiveDuration"] == figure
    assert store.getStat()["masters"]["10.0.0.1"]["receiveDuration"] == figure
    assert dev.devConnectDuration is store.devConnectDuration[("10.0.0.1", 2)]


def test_view_fields(store, tmg):
    master = store.getMasterStatistics(tmg)
    assert list(vars(master)) == [
        "_drvName", "_addr", "discoveryAllDuration", "discoveryAddrDuration",
        "discoveryAllRepeats", "discoveryAddrRepeats", "masterConnectDuration",
        "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
        "sendReceiveDuration", "_addrStats", "_statNames"]
    assert master._statNames == sorted(n for n in vars(master) if not n.startswith("_"))
    dev = store.getDevStatistics(tmg, 2)
    assert (dev._drvName, dev._addr, dev._port) == ("TMG-IP", "10.0.0.1", 2)
    assert dev._statNames == ["devConnectDuration", "drvConnectDuration", "receiveDuration",
                              "receiveRepeats", "sendReceiveDuration", "sendRepeats"]


def test_master_view_reports(store, tmg):
    master = store.getMasterStatistics(tmg)
    store.getDevStatistics(tmg, 0).sendRepeats.add(0)
    assert master.getStat(0) == master.getPortStat(0)
    assert list(master.getStat(0)) == PORT_KEYS
    assert master.getPortStat(0)["sendRepeats"] == {"count": 1, "min": "0", "max": "0",
                                                    "hist": ["0"]}
    assert master.getPortStat(7) == dict.fromkeys(PORT_KEYS)
    assert list(master.getStat()) == [
        "driver", "address", "discoveryAllDuration", "discoveryAllRepeats",
        "discoveryAddrDuration", "discoveryAddrRepeats", "masterConnectDuration"] + PORT_KEYS + [
        "ports"]


def test_master_view_text(store, tmg):
    store.getDevStatistics(tmg, 1)
    store.getDevStatistics(tmg, -1).receiveRepeats.add(2)
    text = repr(store.getMasterStatistics(tmg))
    nulls = ',\n'.join(f'        "{k}": null' for k in [
        "discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration",
        "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration"])
    port = ',\n'.join(f'                "{k}": null' for k in PORT_KEYS)
    assert text == (
        '{\n    "MasterStatistics": {\n        "driver": "TMG-IP",\n'
        '        "address": "10.0.0.1",\n' + nulls + ',\n'
        '        "receiveRepeats": {\n            "count": 1,\n            "min": "2",\n'
        '            "max": "2"\n        },\n'
        '        "sendRepeats": null,\n        "receiveDuration": null,\n'
        '        "sendReceiveDuration": null,\n'
        '        "ports": {\n            "1": {\n' + port + '\n            },\n'
        '            "-1": {\n                "drvConnectDuration": null,\n'
        '                "receiveRepeats": {\n                    "count": 1,\n'
        '                    "min": "2",\n                    "max": "2",\n'
        '                    "hist": [\n                        "2"\n                    ]\n'
        '                },\n'
        '                "sendRepeats": null,\n                "receiveDuration": null,\n'
        '                "sendReceiveDuration": null\n            }\n        }\n    }\n}')


@pytest.fixture
def master_view(store, tmg):
    """A master view whose every statistic holds one value, on ports 0, 2 and -1."""
    view = store.getMasterStatistics(tmg)
    for port in (0, 2, -1):
        dev = store.getDevStatistics(tmg, port)
        for name in dev._statNames:
            getattr(dev, name).add(1)
    for stat in view._addrStats:
        stat.add(1)
    return view


def emptied(view):
    """(statistic, port or None) of the view's statistics that hold no value."""
    out = set()
    for name in view._statNames:
        stat = getattr(view, name)
        if isinstance(stat, dict):
            out |= {(name, p) for p, s in stat.items() if s.count == 0}
        elif stat.count == 0:
            out.add((name, None))
    return out


MASTER_LEVEL = {(n, None) for n in ["discoveryAllDuration", "discoveryAddrDuration",
                                    "discoveryAllRepeats", "discoveryAddrRepeats",
                                    "masterConnectDuration"]}


def per_port(ports, names=PORT_KEYS):
    return {(n, p) for n in names for p in ports}


@pytest.mark.parametrize("kwargs, cleared", [
    ({}, MASTER_LEVEL | per_port([0, 2, -1])),
    ({"ports": 2}, MASTER_LEVEL | per_port([2])),
    ({"ports": 0}, MASTER_LEVEL | per_port([0])),
    ({"ports": []}, MASTER_LEVEL | per_port([0, 2, -1])),
    ({"ports": [-1, 9]}, MASTER_LEVEL | per_port([-1])),
    ({"values": "receiveRepeats"}, per_port([0, 2, -1], ["receiveRepeats"])),
    ({"values": ""}, MASTER_LEVEL | per_port([0, 2, -1])),
    ({"values": ["masterConnectDuration", "sendRepeats"], "ports": 2},
     {("masterConnectDuration", None), ("sendRepeats", 2)}),
])
def test_master_view_clear(master_view, kwargs, cleared):
    master_view.clear(**kwargs)
    assert emptied(master_view) == cleared


@pytest.mark.parametrize("values, text", [
    (["sendRepeats", "nope"], "Statistic not found: nope"),
    (["sendRepeats", "_addrStats"], "Statistic not found: _addrStats"),
])
def test_master_view_clear_stops_at_an_unknown_statistic(master_view, values, text):
    with pytest.raises(KeyError) as e:
        master_view.clear(values=values)
    assert e.value.args == (text,)
    assert emptied(master_view) == per_port([0, 2, -1], ["sendRepeats"])
    assert len(master_view._addrStats) == 5


def test_clearing_through_a_view_shows_in_every_view(store, tmg, master_view):
    dev = store.getDevStatistics(DeviceDrv(tmg, 2))
    dev.clear(["receiveDuration", "devConnectDuration"])
    assert emptied(master_view) == {("receiveDuration", 2)}
    assert store.devConnectDuration[("10.0.0.1", 2)].count == 0
    dev.clear()
    assert emptied(master_view) == per_port([2])
    assert dev.getStat() == {"driver": "TMG-IP", "address": "10.0.0.1", "port": 2,
                             **dict.fromkeys(["drvConnectDuration", "devConnectDuration",
                                              "sendRepeats", "receiveRepeats", "receiveDuration",
                                              "sendReceiveDuration"])}
    with pytest.raises(KeyError, match="Statistic not found: _port"):
        dev.clear("_port")


def test_device_view_text(store, tmg):
    dev = store.getDevStatistics(tmg, 3)
    dev.drvConnectDuration.add(0.25)
    assert repr(dev) == (
        '{\n    "DeviceStatistics": {\n        "driver": "TMG-IP",\n'
        '        "address": "10.0.0.1",\n        "port": 3,\n'
        '        "drvConnectDuration": {\n            "count": 1,\n'
        '            "min": "0.250 s",\n            "max": "0.250 s",\n'
        '            "hist": [\n                "0.250 s"\n            ]\n        },\n'
        '        "devConnectDuration": null,\n        "sendRepeats": null,\n'
        '        "receiveRepeats": null,\n        "receiveDuration": null,\n'
        '        "sendReceiveDuration": null\n    }\n}')


def test_non_ascii_addresses_are_kept_in_the_text(store):
    store.getMasterStatistics(TmgBase(), "gerät-1")
    assert '"gerät-1": {' in repr(store)
    assert '"address": "gerät-1"' in repr(store.getMasterStatistics(TmgBase(), "gerät-1"))


def test_fetching_from_cpp_goes_through_a_subclass(tmg):
    calls = []

    class Store(T.Statistics):
        def getDevStatistics(self, drv, port=None, address=None):
            calls.append((port, address))
            return super().getDevStatistics(drv, port, address)

    own, sub = T.Statistics([TmgBase]), Store([TmgBase])
    for s in (own, sub):
        T._benchViewAdd(s, tmg, 2, 0.001, 3)
        assert s.getDevStatistics(tmg, 2).receiveDuration.count == 3
    assert calls == [(2, None)] * 4
