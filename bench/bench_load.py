"""Load cost: a fresh interpreter that loads the four modules, beside a bare
interpreter, both with the optional numeric and plotting packages blocked
(their import is part of loading when they are installed).  The load cost is
the difference of the two medians.

Run: .venv/bin/python -m pytest bench/bench_load.py --benchmark-only
"""
import subprocess
import sys

import pytest

BLOCK = "import sys; sys.modules['numpy'] = sys.modules['matplotlib'] = None"
LOAD = BLOCK + ("\nimport velkor.base.Toolkin, velkor.base._PortdevBase, velkor.base._Portdev,"
                " velkor.base._Mimicor")


def run(code):
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.benchmark(group="interpreter start and load")
@pytest.mark.parametrize("code", [BLOCK, LOAD], ids=["bare interpreter", "four modules"])
def test_load(benchmark, code):
    benchmark.pedantic(run, args=(code,), rounds=30, warmup_rounds=2)
