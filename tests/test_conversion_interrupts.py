"""A conversion helper that answers a failed conversion itself (a member name
that is not defined, a value that is not a list, a flag without a length)
takes only that failure for its own: Ctrl-C, SystemExit, MemoryError or an
error of the caller's own code raised while it converts reaches the caller
unchanged, never rewritten into a ValueError or taken for "no such value"."""
import pytest

from simdev import B, D, base, frontend, master, sim  # noqa: F401

PM = B.PortmastDriver


def raising(hook, exc, **more):
    """An object whose `hook` raises `exc` (other members from `more`)."""
    def fail(*args):
        raise exc("from " + hook)
    return type("Raising_" + hook, (), {hook: fail, **more})()


class Key:
    """A data-storage index that hashes like 1 and converts by `__index__`."""

    def __init__(self, exc):
        self.exc = exc

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return other == 1

    def __index__(self):
        raise self.exc("from __index__")


def pd_flags(dev, exc):
    dev.setReadProcessData(lambda n: (b"\0\0", raising("__len__", exc)), invalid=True)
    dev.readProcessData()
    return dev.getStatusPdInvalid()


CASES = {
    "enum name upper-cased": lambda dev, exc: PM.Mode.fromStr(raising("upper", exc)),
    "enum name looked up": lambda dev, exc: PM.Mode.fromStr(
        raising("x", exc, upper=lambda self: raising("__hash__", exc))),
    "enum alias compared": lambda dev, exc: B.Portdev.EventMode.fromStr(raising("__eq__", exc)),
    "data storage index": lambda dev, exc: PM._encodeDS([(Key(exc), 1)], {1: {1: b"x"}}, "<H"),
    "identification indexes": lambda dev, exc: dev.getDeviceInfo(identIndexes=raising("__iter__", exc)),
    "process data flags": pd_flags,
    "event command keywords": lambda dev, exc: wait_command(dev.master, exc),
}


def wait_command(master, exc):
    keywords = raising("keys", exc, __getitem__=lambda self, key: 0)   # a mapping whose keys() raises
    master.registerWaitEvent(5, command=dict, kwargs=keywords)
    return master.execWaitEventCommand([5])


@pytest.fixture
def dev(master):
    d = master.createSimDevice(5, D.without_description())
    d.connect()
    return d


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, RuntimeError])
@pytest.mark.parametrize("case", list(CASES))
def test_errors_inside_a_conversion_come_through_unchanged(dev, case, exc):
    with pytest.raises(exc) as e:
        CASES[case](dev, exc)
    assert type(e.value) is exc


@pytest.mark.parametrize("arg, text", [
    (raising("x", None, upper=lambda self: []), "Mode '{}' not defined"),  # unhashable: not a name
    (raising("x", None, upper=3), "Mode '{}' not defined"),                # upper() not callable
])
def test_a_lookup_miss_is_still_the_enumeration_error(arg, text):
    with pytest.raises(ValueError) as e:
        PM.Mode.fromStr(arg)
    assert str(e.value) == text.format(arg)
