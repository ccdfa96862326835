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
    (B.IoddBaseDriver.discover, "list[velkor.base._PortdevBase.PortmastBridge]"),
    (P.RestIp.getMasterDriverType, "type[velkor.base._Portdev.RestIpMasterDriver]"),
    (M.SimMasterDriver.createSimDevice, "velkor.base._Mimicor.Sim"),
    (M.SimMasterDriver.read, "bytes"),
    (M.Sim.readProcessData, "bytearray"),
    (B.Portdev.readProcessData, "bytes | bytearray"),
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
