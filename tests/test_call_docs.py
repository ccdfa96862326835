"""The calls a first session makes say in help() and in the type stubs what
they take, return and raise, every family's form of a call alike; and the
return type they declare is what they return."""
import inspect
import json
import os
import pydoc
import re
import subprocess
import sys

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
import velkor.base._Portdev as P

SESSION_CALLS = {
    M.SimBaseDriver: "discover getMaster connect close getMasterDriverType",
    M.Sim: "getBaseDriverType getMasterDriverType connect disconnect read write readProcessData writeProcessData "
           "getEventCollection setEventCallback getEventCallback streamProcessDataStart streamProcessDataStop "
           "getStreamTable triggerEvent",
    M.SimMasterDriver: "createSimDevice triggerEvent connect disconnect read write readProcessData writeProcessData "
                       "getPortModes getDevices getDeviceInfo getEventCollection setEventCallback getEventCallback "
                       "updateEventSettings streamProcessDataStart streamProcessDataStop getStreamTable",
    # other families' forms of the same calls
    P.TmgIpMasterDriver: "read write readProcessData connect disconnect",
    P.RestIpMasterDriver: "readProcessData getEventCollection",
    P.IfmIpBaseDriver: "discover getMaster close",
    P.TurckIp: "read readProcessData connect",
    P.AerwinBle: "readProcessData writeProcessData",
}
CALLS = [(cls, name) for cls, names in SESSION_CALLS.items() for name in names.split()]


@pytest.mark.parametrize("cls, name", CALLS, ids=[f"{c.__name__}.{n}" for c, n in CALLS])
def test_session_calls_say_what_they_take_and_give(cls, name):
    func = getattr(cls, name)
    doc = func.__doc__
    assert isinstance(doc, str), f"{cls.__name__}.{name} has no documentation"
    summary, _, body = doc.partition("\n\n")
    assert summary.strip() and "\n" not in summary and len(body) > 40, doc
    shown = " ".join(pydoc.render_doc(func, renderer=pydoc.plaintext).split())
    assert " ".join(body.split()) in shown  # help() shows it whole


@pytest.mark.parametrize("func, first", [
    (M.SimMasterDriver.connect, "Connect to master."),
    (B.IoddBaseDriver.discover, "Discover masters."),
    (M.Sim.write, "Write data to (index, sub index)."),
    (B.PortmastDriver.getPortConfig, "Get port config."),       # a call the table leaves alone
])
def test_declared_texts_stay_first(func, first):
    assert func.__doc__.split("\n\n")[0] == first


@pytest.mark.parametrize("func, words", [
    (B.Portdev.streamProcessDataStart, ["plot", "True", "field name", "figure number", "Tk or Qt frame",
                                        "(target, x, y[, window])", "callback(index, time, data)",
                                        "callback(series)", "Sample time should be > 0"]),
    (B.PortmastDriver.setEventCallback, ["connected", "_parseEvent(event, port, dioEvent, nParams)",
                                         "separate arguments", "Not a callable"]),
    (B.Portdev.readProcessData, ["bytearray", "NotConnectedException"]),
    (B.PortmastDriver.read, ["port", "IOLinkException", "MasterNotConnectedException"]),
    (B.PortmastDriver.getEventCollection, ["EventTuple", "(port, event, dioEvent)"]),
    (B.IoddBaseDriver.getMaster, ['{"eventCheckPeriod": 0.2', '"general"', "driverName()", "simulator only"]),
    (B.PortmastDriver.getPlotCanvas, ["tkinter.Frame", "QFrame", "get_tk_widget().pack(", "addWidget(canvas)",
                                      "DriverException"]),
    (M.Sim.streamProcessDataStart, ["getPlotCanvas", "empty", "unsigned big-endian integer"]),
    (B.Portdev.streamProcessDataStart, ["one call at a time", "no call starts after the stream's stop",
                                        "at most 1 s"]),
    (B.PortmastDriver.streamProcessDataStop, ["timed and hardware", "up to 1 s", "never overlap",
                                              "sample order", "Stream stop not confirmed"]),
])
def test_what_the_texts_tell(func, words):
    doc = " ".join(func.__doc__.split())
    assert all(w in doc for w in words), [w for w in words if w not in doc]


# The stubs are read in a fresh interpreter (see test_signatures.py).
STUB_DOCS = r"""
import ast, json, sys
tree = ast.parse(open(sys.argv[1], encoding="utf-8").read(), sys.argv[1])
docs = {}
for node in tree.body:
    if isinstance(node, ast.ClassDef):
        for f in node.body:
            if isinstance(f, ast.FunctionDef):
                docs[node.name + "." + f.name] = ast.get_docstring(f)
print(json.dumps(docs))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer build writes no stubs (its modules do not load at build time)")
@pytest.mark.parametrize("module", [M, P], ids=lambda m: m.__name__)
def test_stubs_carry_the_texts(module):
    path = os.path.join(os.path.dirname(module.__file__), module.__name__.rsplit(".", 1)[1] + ".pyi")
    run = subprocess.run([sys.executable, "-c", STUB_DOCS, path], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    docs = json.loads(run.stdout)
    calls = [(cls, name) for cls, name in CALLS if cls.__module__ == module.__name__ and name in vars(cls)]
    assert calls
    for cls, name in calls:
        assert docs[f"{cls.__name__}.{name}"] == inspect.cleandoc(getattr(cls, name).__doc__), f"{cls.__name__}.{name}"


def conforms(value, annotation):
    """Whether value is of the declared type: a union (" | ") of bytes and
    bytearray, and a list[...] of those."""
    listed = re.fullmatch(r"(.*?)(?: \| )?list\[(.*)\]", annotation)
    if listed and isinstance(value, list):
        return all(conforms(v, listed.group(2)) for v in value)
    return type(value).__name__ in (listed.group(1) if listed else annotation).split(" | ")


@pytest.fixture
def sim_session():
    class FrontEnd:
        _logger = T.Logger(1, "docs")
    T.CommonDriverManager.iodd, B.IoddBaseDriver.globalStat = FrontEnd(), T.Statistics([M.Sim])
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    import description
    base = M.SimBaseDriver()
    try:
        master = base.getMaster(base.discover()[0], connect=True)
        dev = master.createSimDevice(1, description.described())
        dev.connect()
        yield master, dev
        master.disconnect(force=True)
    finally:
        base.close()
        sys.path.pop(0)
        T.CommonDriverManager.iodd = None


def test_process_data_is_of_the_declared_type(sim_session):
    master, dev = sim_session
    for owner, name, args in [(dev, "readProcessData", ()), (dev, "getWriteProcessData", ()),
                              (master, "readProcessData", (1, None)),       # a port with a device
                              (master, "readProcessData", (0, None)),       # one without
                              (master, "readProcessData", (None, None)),    # every port
                              (master, "getWriteProcessData", ([0, 1], None))]:
        value = getattr(owner, name)(*args)
        declared = inspect.signature(getattr(owner, name)).return_annotation
        assert conforms(value, declared), (name, args, type(value), declared)
