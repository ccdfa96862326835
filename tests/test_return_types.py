"""The return type each call declares (inspect.signature, and so help() and
the stubs) is the type it returns, in every family, against the family's
peer: the calls of a session on the base driver, on a master and on a device
opened at one of its ports (the family's device class with master, port and
description).  Where the result depends on an argument (discover with or
without an address, getPortModes for one port or several), the result is
also that of the stubs' overload for the argument given."""
import collections.abc
import importlib.util
import inspect
import os
import types
import typing

import pytest

import velkor
import velkor.base.Toolkin as T
from family_masters import FAMILIES, description, opened

spec = importlib.util.spec_from_file_location(
    "stubgen", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "stubgen.py"))
stubgen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(stubgen)


def annotation_type(text):
    """A declared annotation's text as a typing object."""
    return eval(text, {"velkor": velkor, "Any": typing.Any, "int": int, "str": str})  # noqa: S307


def conforms(value, declared):
    if declared is typing.Any:
        return True
    if declared is None or declared is type(None):
        return value is None
    origin, args = typing.get_origin(declared), typing.get_args(declared)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    if origin is dict:
        return isinstance(value, dict) and all(conforms(k, args[0]) and conforms(v, args[1])
                                               for k, v in value.items())
    if origin is type:
        return isinstance(value, type) and issubclass(value, args[0])
    if origin is collections.abc.Callable:
        return callable(value)
    return isinstance(value, declared)


@pytest.mark.parametrize("value, text, ok", [
    ([b"a", bytearray(b"b")], "bytes | bytearray | list[bytes | bytearray]", True),
    (["a"], "list[bytes]", False),
    ((None, 1, None, 2.0), "tuple[dict[str, Any] | None, int | None, int | None, float | None]", True),
    ((None, "1", None, 2.0), "tuple[dict[str, Any] | None, int | None, int | None, float | None]", False),
    ({"a": 1}, "dict[str, Any]", True),
    (None, "bytes | None", True),
    (None, "bytes", False),
])
def test_the_check_itself(value, text, ok):
    assert conforms(value, annotation_type(text)) is ok


def form_result(obj, name, args):
    """The result of the stubs' overload for `args`, or None where the call has none."""
    forms = stubgen.forms_of(name, getattr(type(obj), name))
    if not forms:
        return None
    param, table = forms
    value = args[0] if args else None
    kind = {type(None): "None", int: "int", list: "list[int]", str: "str"}[type(value)]
    return next(result for k, _, result in table if k == kind)


# The calls a family refuses with its peer (a master that has no such
# operation, a port whose device has no process data): they raise a driver
# error, not a wrong type.
REFUSED = {
    "ifm-IP": {"master.getWriteProcessData", "device.readProcessData", "device.getWriteProcessData"},
    "IQ2-IP": {"master.getWriteProcessData", "device.readProcessData", "device.getWriteProcessData"},
    "aerwin-IP": {"master.getWriteProcessData", "device.getWriteProcessData"},
}
REFUSED["ifm-USB"], REFUSED["IQ2-USB"], REFUSED["aerwin-BLE"] = REFUSED["ifm-IP"], REFUSED["IQ2-IP"], \
    REFUSED["aerwin-IP"]


@pytest.mark.parametrize("family", FAMILIES)
def test_declared_return_types_are_what_the_calls_return(monkeypatch, family):
    with opened(monkeypatch, family, {"eventCheckPeriod": 0}) as (base, master):
        port = 1 if family == "Sim" else 0
        desc = description.described()
        if family == "Sim":
            dev = master.createSimDevice(port, desc)
        else:
            dev = master.getDriverType()(master, port, desc)
        calls = [
            ("base", base, "discover", ()), ("base", base, "discover", (master.address,)),
            ("base", base, "getMasterDriverType", ()), ("master", master, "getBaseDriverType", ()),
            ("master", master, "getMasterInfo", ()), ("master", master, "getPortModes", ()),
            ("master", master, "getPortModes", (port,)), ("master", master, "getPortModes", ([port],)),
            ("master", master, "getPortConfig", (port,)), ("master", master, "readPage1", (port,)),
            ("master", master, "getDeviceInfo", (port,)), ("master", master, "getDeviceInfo", ()),
            ("master", master, "read", (port, 0)), ("master", master, "readProcessData", (port, None)),
            ("master", master, "readProcessData", (None, None)),
            ("master", master, "getWriteProcessData", (port, None)),
            ("master", master, "getEventCollection", (port,)), ("master", master, "getStreamTable", ()),
            ("device", dev, "connect", ()), ("device", dev, "read", (0,)), ("device", dev, "readProcessData", ()),
            ("device", dev, "getWriteProcessData", ()), ("device", dev, "getDeviceInfo", ()),
            ("device", dev, "getMasterInfo", ()), ("device", dev, "getEventCollection", ()),
            ("device", dev, "getStreamTable", ()), ("device", dev, "getBaseDriverType", ()),
            ("device", dev, "getMasterDriverType", ()),
        ]
        wrong, refused = [], set()
        # what the factories returned: the master, and the simulator's device
        made = [(base, "getMaster", master)] + ([(master, "createSimDevice", dev)] if family == "Sim" else [])
        for obj, name, value in made:
            text = inspect.signature(getattr(obj, name)).return_annotation
            if not conforms(value, annotation_type(text)):
                wrong.append((type(obj).__name__, name, type(value).__name__, text))
        try:
            for role, obj, name, args in calls:
                declared = inspect.signature(getattr(obj, name)).return_annotation
                assert isinstance(declared, str), f"{type(obj).__name__}.{name} declares no return type"
                try:
                    value = getattr(obj, name)(*args)
                except (T.LinquoException, T.NotImplementedAbstract):
                    refused.add(f"{role}.{name}")
                    continue
                for text in filter(None, [declared, form_result(obj, name, args)]):
                    if not conforms(value, annotation_type(text)):
                        wrong.append((type(obj).__name__, name, args, type(value).__name__, text))
        finally:
            if dev.connected():
                dev.disconnect()
        assert wrong == [] and refused == REFUSED.get(family, set())


def test_the_forms_of_a_call_follow_its_family(monkeypatch):
    """The simulated master gives a list for one port, as it declares; the
    stubs then give it no overloads."""
    import velkor.base._Mimicor as M
    import velkor.base._PortdevBase as B
    assert stubgen.forms_of("getPortModes", M.SimMasterDriver.getPortModes) is None
    assert stubgen.forms_of("getPortModes", B.PortmastDriver.getPortModes)[0] == "ports"
    assert stubgen.forms_of("discover", M.SimBaseDriver.discover)[0] == "address"
