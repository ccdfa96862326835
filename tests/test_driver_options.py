import collections

import pytest

import velkor.base.Toolkin as T
from in_child import outcome_code, run_child

Options = T.DriverOptions


class Drv:
    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


DRIVERS = [Drv("Sim"), Drv("TMG-IP")]
VALID = "Valid names are: ('general', 'Sim', 'TMG-IP')"


@pytest.fixture
def opts():
    return Options(DRIVERS)


def test_class_shape():
    assert Options.__bases__ == (dict,)
    assert Options.__module__ == "velkor.base.Toolkin"
    own = [k for k in vars(Options) if not k.startswith("__") or k in ("__init__", "__getitem__", "__setitem__")]
    assert own == ["__init__", "copy", "reset", "getValidNames", "_checkOptions", "_setOptions", "_getName",
                   "__getitem__", "__setitem__"]
    o = Options(DRIVERS)
    assert o._driverNames == ("general", "Sim", "TMG-IP")
    assert o._lowerNames == ("general", "sim", "tmg-ip")
    assert o.getValidNames() is o._driverNames
    assert type(o._default) is Options and o._default == {} and "_default" not in vars(o._default)


# ---- name resolution

@pytest.mark.parametrize("key,name", [
    ("general", "general"), ("GENERAL", "general"), ("sim", "Sim"), ("SIM", "Sim"), ("Sim", "Sim"),
    ("tmg_ip", "TMG-IP"), ("Tmg_Ip", "TMG-IP"), ("tmg-ip", "TMG-IP"), ("TMG-IP", "TMG-IP"),
])
def test_names_resolve_to_their_canonical_form(opts, key, name):
    assert opts._getName(key) == name
    opts[key] = {"k": key}
    assert list(opts) == [name]
    assert opts[key] is opts[name]


@pytest.mark.parametrize("drivers,key,valid", [
    (DRIVERS, "tmg ip", VALID),
    (DRIVERS, "sim2", VALID),
    ([Drv("A_B")], "a-b", "Valid names are: ('general', 'A_B')"),  # "-" never stands for "_"
    ([], "sim", "Valid names are: ('general',)"),
])
def test_invalid_names_are_refused_with_the_valid_names(drivers, key, valid):
    o = Options(drivers)
    for op in (lambda: o[key], lambda: o.__setitem__(key, {}), lambda: o._getName(key)):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == "Invalid driver options name: '" + key + "'. " + valid
    assert o == {}


def test_name_that_is_not_text_fails_with_attribute_error(opts):
    with pytest.raises(AttributeError):
        opts[3] = {}
    assert opts == {}


# ---- reading, assigning, inherited operations

def test_reading_creates_a_live_entry(opts):
    opts["SIM"]["noZeroInit"] = True
    assert opts == {"Sim": {"noZeroInit": True}}
    assert opts["sim"] is dict.__getitem__(opts, "Sim")
    assert Options([])["GENERAL"] == {}
    opts["tmg_ip"]
    assert list(opts.keys()) == ["Sim", "TMG-IP"]


def test_assigning_stores_the_dictionary_itself_and_checks_its_type(opts):
    mine = collections.OrderedDict(a=1)
    opts["sim"] = mine
    assert opts["Sim"] is mine
    opts["SIM"] = {"b": 2}  # replaced as a whole
    assert opts == {"Sim": {"b": 2}}
    for bad in (3, None, [("a", 1)]):
        with pytest.raises(TypeError, match="^Invalid type. Driver options have to be dictionaries$"):
            opts["sim"] = bad
    assert opts == {"Sim": {"b": 2}}


def test_inherited_operations_use_exact_keys(opts):
    opts["Sim"] = {"a": 1}
    assert opts.get("sim") is None and "sim" not in opts and "Sim" in opts
    opts.update({"sim": 5})
    assert dict(opts) == {"Sim": {"a": 1}, "sim": 5}
    assert repr(opts) == "{'Sim': {'a': 1}, 'sim': 5}"


# ---- replacing everything

@pytest.mark.parametrize("value,error", [
    ({"sim": {}, "nope": {}}, ValueError),
    ({"sim": 3}, TypeError),
    ({"nope": 3}, ValueError),  # the name is checked first
    ([("sim", {})], TypeError),
])
def test_set_options_checks_everything_before_changing(opts, value, error):
    opts["TMG-IP"] = {"x": 1}
    with pytest.raises(error):
        opts._setOptions(value)
    assert opts == {"TMG-IP": {"x": 1}}


def test_set_options_replaces_all_and_later_duplicates_win(opts):
    opts["TMG-IP"] = {"x": 1}
    later = {"b": 2}
    opts._setOptions({"sim": {"a": 1}, "SIM": later})
    assert list(opts.items()) == [("Sim", later)] and opts["Sim"] is later


class ShortValues(dict):
    def values(self):
        return []


@pytest.mark.parametrize("setup, call, expected", [
    # the item operations taken from the class and called on an object that is no dict
    ("class Fake:\n    _driverNames = ('general',)", "T.DriverOptions.__getitem__(Fake(), 'general')", "TypeError"),
    ("class Fake:\n    _driverNames = ('general',)\n    _checkOptions = staticmethod(lambda v: None)",
     "T.DriverOptions.__setitem__(Fake(), 'general', {})", "TypeError"),
    # a dictionary whose values do not match its keys
    ("from test_driver_options import DRIVERS, ShortValues",
     "T.DriverOptions(DRIVERS)._setOptions(ShortValues(sim={}))", "IndexError"),
])
def test_odd_objects_get_host_errors(setup, call, expected):
    out = run_child(outcome_code("import velkor.base.Toolkin as T\n" + setup, call))
    assert out.split() == [expected]


# ---- construction, copy and reset

@pytest.mark.parametrize("args", [(), ({},)])
def test_construction_without_options_is_empty_and_resets_empty(args):
    o = Options(DRIVERS, *args)
    o["sim"]["a"] = 1
    o.reset()
    assert o == {}


def test_construction_refuses_more_than_one_option_dictionary_and_passes_driver_failures():
    with pytest.raises(TypeError):
        Options(DRIVERS, {}, {})

    class Broken:
        def driverName(self):
            raise T.NotImplementedAbstract()

    with pytest.raises(T.NotImplementedAbstract):
        Options([Broken()])
    assert Options(driverList=DRIVERS).getValidNames() == ("general", "Sim", "TMG-IP")


def test_reset_restores_the_construction_options_only():
    initial = {"sim": {"a": {"deep": 1}}, "general": {"g": 0}}
    o = Options(DRIVERS, initial)
    initial["sim"]["a"]["deep"] = 99  # the snapshot is the object's own
    o["Sim"]["a"]["deep"] = 2
    o["tmg_ip"] = {"t": 1}
    del o["general"]
    o.reset()
    assert o == {"Sim": {"a": {"deep": 1}}, "general": {"g": 0}}
    assert list(o) == ["Sim", "general"]


def test_changes_after_reset_do_not_reach_the_snapshot():
    o = Options(DRIVERS, {"sim": {"noZeroInit": False}})
    o.reset()
    o["sim"]["noZeroInit"] = True
    o.reset()
    assert o["sim"] == {"noZeroInit": False}
    assert o._default == {"Sim": {"noZeroInit": False}}


def test_copy_is_independent_and_keeps_the_snapshot():
    o = Options(DRIVERS, {"sim": {"a": [1]}})
    o["TMG-IP"] = {"t": 1}
    c = o.copy()
    assert type(c) is Options and c == o and c._driverNames == o._driverNames
    c["Sim"]["a"].append(2)
    c["tmg_ip"]["t"] = 5
    assert o == {"Sim": {"a": [1]}, "TMG-IP": {"t": 1}}
    c.reset()
    assert c == {"Sim": {"a": [1]}}
    assert c._default is not o._default
