"""Every function of the four modules shows its declared parameters and
defaults to inspect, help() and the shipped type stubs."""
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

MODULES = [T, B, M, P]

# (module, dotted name, the signature's text)
SIGNATURES = [
    (M, "SimMasterDriver.read", "(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False) -> 'bytes'"),
    (M, "SimMasterDriver.createSimDevice", "(self, port, iodd) -> 'velkor.base._Mimicor.Sim'"),
    (M, "SimBaseDriver.exist", "(searchPaths=None)"),                     # static method
    (B, "DrvEnum.fromStr", "(name)"),                                     # class method, bound to the class
    (B, "PortmastDriver.setPortConfig",                                   # enumeration members as defaults
     "(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DataStorageCfg.DISABLED, "
     "iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False, "
     "check=True)"),
    (B, "PortmastDriver.getDeviceInfo", "(self, ports=None, identIndexes=range(16, 25), logger=None) "
                                        "-> 'dict[str, Any] | list[dict[str, Any]] | None'"),
    (B, "PortmastDriver.streamProcessDataStart",                          # **kwargs
     "(self, port, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', append=False, "
     "plot=None, callback=None, matlabFieldNaming=False, readNamedValues=None, maxPlotRows=None, "
     "**plotFigKwArgs)"),
    (T, "ErrorHandler.__init__", "(self, mode='raise', logger=Logger(...))"),  # an object as default
    (T, "Statistics.getMasterSel", "(drv, addr=None)"),
    (T, "toHex", "(arr, pre='0x')"),                                      # module functions
    (T, "readUrl", "(url, method='GET', **kwargs)"),
    (P, "BleMasterDriver.reconnect", "(self, options=None, *, retries=0, delay=3.0)"),  # keyword-only
    (P, "TmgIpMasterDriver.__init__", "(self, baseDrv, address, options=None, connect=False)"),
    (P, "AerwinBleMasterDriver.create", "(baseDrv, address, options=None, connect=False)"),
]


def resolve(module, dotted):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module,name,text", SIGNATURES, ids=[f"{m.__name__[12:]}.{n}" for m, n, _ in SIGNATURES])
def test_signature_names_and_defaults(module, name, text):
    func = resolve(module, name)
    sig = inspect.signature(func)
    assert str(sig) == text
    # help() shows the same line with the documentation, without nanobind's
    # annotated one: module functions and static methods too.
    assert inspect.isroutine(func)
    shown = one_line(pydoc.render_doc(func, renderer=pydoc.plaintext))
    assert name.rsplit(".", 1)[-1] + text in shown and "object | None" not in shown
    if func.__doc__:
        assert one_line(func.__doc__.strip().splitlines()[0]) in shown


def one_line(text):
    """The text with its line breaks undone: from 3.13 pydoc writes a long
    signature one parameter a line, between "(" and ")" on lines of their own."""
    return re.sub(r"\(\s+", "(", re.sub(r"\s+\)", ")", " ".join(text.split())))


def test_defaults_are_the_declared_objects():
    sig = inspect.signature(B.PortmastDriver.setPortConfig)
    assert sig.parameters["dsCfg"].default is B.PortmastDriver.DataStorageCfg.DISABLED
    assert inspect.signature(B.PortmastDriver.getDeviceInfo).parameters["identIndexes"].default == range(16, 25)


def test_bound_methods_leave_out_self():
    base = M.SimBaseDriver()
    try:
        assert str(inspect.signature(base.discover)) == \
            "(address=None, options=None, match=None) -> " \
            "'velkor.base._PortdevBase.PortmastBridge | list[velkor.base._PortdevBase.PortmastBridge]'"
    finally:
        base.close()


# The stubs are read in a fresh interpreter: CPython 3.11's AST construction
# keeps its recursion count per interpreter, and other threads of the suite
# can make ast.parse fail with a spurious SystemError.
STUB_READER = r"""
import ast, json, sys
def names(a):
    out = [x.arg for x in a.posonlyargs + a.args]
    out += ["*" + a.vararg.arg] if a.vararg else (["*"] if a.kwonlyargs else [])
    out += [x.arg for x in a.kwonlyargs] + (["**" + a.kwarg.arg] if a.kwarg else [])
    return out
tree = ast.parse(open(sys.argv[1], encoding="utf-8").read(), sys.argv[1])
named, classes = set(), {}
for node in tree.body:
    if isinstance(node, ast.ClassDef):
        named.add(node.name)
        classes[node.name] = {f.name: names(f.args) for f in node.body
                              if isinstance(f, ast.FunctionDef) and not f.decorator_list}
    elif isinstance(node, ast.ImportFrom):
        named.update(a.asname or a.name for a in node.names)
    elif isinstance(node, ast.Assign):
        named.update(t.id for t in node.targets if isinstance(t, ast.Name))
print(json.dumps({"named": sorted(named), "classes": classes}))
"""


def read_stub(module):
    path = os.path.join(os.path.dirname(module.__file__), module.__name__.rsplit(".", 1)[1] + ".pyi")
    run = subprocess.run([sys.executable, "-c", STUB_READER, path], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def signature_names(func):
    out, star = [], False
    for p in inspect.signature(func).parameters.values():
        if p.kind is p.KEYWORD_ONLY and not star:
            out.append("*")
        star = star or p.kind in (p.VAR_POSITIONAL, p.KEYWORD_ONLY)
        out.append({p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name)
    return out


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer build writes no stubs (its modules do not load at build time)")
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stubs_name_every_public_class_with_its_methods(module):
    stub = read_stub(module)
    # The plotting names (matplotlib's classes) are bound on first use, so
    # the stubs, written at build time, do not hold them.
    public = {k for k, v in vars(module).items()
              if isinstance(v, type) and not k.startswith("_") and not v.__module__.startswith("matplotlib")}
    assert public and public <= set(stub["named"]), sorted(public - set(stub["named"]))

    # The methods of the stubs' classes have the parameters inspect shows.
    checked = 0
    for name, methods in stub["classes"].items():
        cls = getattr(module, name)
        for method, params in methods.items():
            assert params == signature_names(inspect.getattr_static(cls, method)), f"{name}.{method}"
            checked += 1
    assert checked > 0
