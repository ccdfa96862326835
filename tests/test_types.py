"""A type checker follows a session past its first call: the factories and
reads carry their return types in inspect.signature and in the shipped
stubs, so mypy accepts the README's quick start and catches a misspelt
method of the device it creates."""
import inspect
import os
import re
import subprocess
import sys

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
import velkor.base._Portdev as P

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
in_sanitizer_build = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("func, returns", [
    (M.SimBaseDriver.getMaster, "velkor.base._Mimicor.SimMasterDriver"),
    (P.TmgIpBaseDriver.getMaster, "velkor.base._Portdev.TmgIpMasterDriver"),
    (B.IoddBaseDriver.getMaster, "velkor.base._PortdevBase.PortmastDriver"),  # abstract: the common base
    (B.IoddBaseDriver.discover,   # with an address the one record, without one a list (the stubs: overloads)
     "velkor.base._PortdevBase.PortmastBridge | list[velkor.base._PortdevBase.PortmastBridge]"),
    (M.SimMasterDriver.getPortModes, "list[velkor.base._PortdevBase.PortmastDriver.Mode]"),
    (P.TurckIpMasterDriver.getPortModes,
     "velkor.base._PortdevBase.PortmastDriver.Mode | list[velkor.base._PortdevBase.PortmastDriver.Mode]"),
    (P.AerwinIpMasterDriver.readProcessData, "bytes | None"),   # None before the master's first frame
    (P.RestIp.getMasterDriverType, "type[velkor.base._Portdev.RestIpMasterDriver]"),
    (M.SimMasterDriver.createSimDevice, "velkor.base._Mimicor.Sim"),
    (M.SimMasterDriver.read, "bytes"),
    (M.Sim.readProcessData, "bytearray"),
    (B.Portdev.readProcessData, "bytes | bytearray | None"),
    (B.PortmastDriver.readProcessData, "bytes | bytearray | list[bytes | bytearray]"),
    (B.PortmastDriver.getStreamTable, "velkor.base.Toolkin.ProcessDataStreamTable | None"),
    (B.PortmastDriver.readPage1, "tuple[dict[str, Any] | None, int | None, int | None, float | None]"),
    (T.toHex, inspect.Signature.empty),                                          # none declared
])
def test_return_annotations(func, returns):
    assert inspect.signature(func).return_annotation == returns


@pytest.mark.skipif(in_sanitizer_build, reason="a sanitizer build writes no stubs")
def test_mypy_accepts_the_quick_start_and_catches_a_misspelt_method(tmp_path):
    pytest.importorskip("mypy")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        code = re.search(r"^## Quick start\n.*?^```python\n(.*?)^```", f.read(), re.S | re.M).group(1)
    assert "dev.read(66)" in code
    (tmp_path / "quickstart.py").write_text(code)
    (tmp_path / "misspelt.py").write_text(code.replace("dev.read(66)", "dev.reed(66)"))
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                          "quickstart.py", "misspelt.py"], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "MYPYPATH": os.path.join(ROOT, "examples")}, timeout=300)
    at = code.splitlines().index(next(x for x in code.splitlines() if "dev.read(66)" in x)) + 1
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert errors == [f'misspelt.py:{at}: error: "Sim" has no attribute "reed"  [attr-defined]'], run.stdout


@pytest.mark.skipif(in_sanitizer_build, reason="a sanitizer build writes no stubs")
def test_mypy_sees_each_form_of_a_call(tmp_path):
    """discover with and without an address, getPortModes for one port and for
    several: the stubs' overloads give each its own result."""
    pytest.importorskip("mypy")
    calls = {
        "base.discover()": "list[velkor.base._PortdevBase.PortmastBridge]",
        'base.discover("sim")': "velkor.base._PortdevBase.PortmastBridge | "
                                "list[velkor.base._PortdevBase.PortmastBridge]",
        "turck.getPortModes(1)": "velkor.base._PortdevBase.PortmastDriver.Mode",
        "turck.getPortModes([1])": "list[velkor.base._PortdevBase.PortmastDriver.Mode]",
        "turck.getPortModes()": "list[velkor.base._PortdevBase.PortmastDriver.Mode]",
        "sim.getPortModes(1)": "list[velkor.base._PortdevBase.PortmastDriver.Mode]",
    }
    code = ["import velkor.base._Mimicor as M, velkor.base._Portdev as P",
            "base = M.SimBaseDriver()", "sim = base.getMaster('sim')",
            "turck = P.TurckIpBaseDriver().getMaster('127.0.0.1')"]
    code += [f"reveal_type({call})" for call in calls]
    (tmp_path / "forms.py").write_text("\n".join(code) + "\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, "forms.py"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    revealed = [r.replace("builtins.", "") for r in re.findall(r'Revealed type is "(.*)"', run.stdout)]
    assert revealed == list(calls.values()), run.stdout
