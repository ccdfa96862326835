"""Load cost: a fresh interpreter that loads the four modules, beside a bare
interpreter.  The load cost is the difference of the two medians.

test_load: the two apart, with the optional numeric and plotting packages
blocked (as if they were not installed).
test_load_over_bare_alternating: bare interpreter, load with those packages
blocked, load with them installed, one after the other in every round of
one run, so that a change in the machine's load meets all three alike.

With VELKOR_LOAD_BASELINE naming the site folder of another build (for
example one installed with `pip install --target`), the alternating rounds
load that build too, found first through PYTHONPATH, so that both builds are
measured side by side in one run.

Run: .venv/bin/python -m pytest bench/bench_load.py --benchmark-only -s
"""
import os
import statistics
import subprocess
import sys
import time

import pytest

BLOCK = "import sys; sys.modules['numpy'] = sys.modules['matplotlib'] = None"
MODULES = "import velkor.base.Toolkin, velkor.base._PortdevBase, velkor.base._Portdev, velkor.base._Mimicor"
LOAD = BLOCK + "\n" + MODULES


def run(code, path=None):
    env = None
    if path:
        env = dict(os.environ, PYTHONPATH=path + os.pathsep + os.environ.get("PYTHONPATH", ""))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def timed(code, path):
    start = time.perf_counter()
    run(code, path)
    return time.perf_counter() - start


@pytest.mark.benchmark(group="interpreter start and load")
@pytest.mark.parametrize("code", [BLOCK, LOAD], ids=["bare interpreter", "four modules"])
def test_load(benchmark, code):
    benchmark.pedantic(run, args=(code,), rounds=30, warmup_rounds=2)


BASELINE = os.environ.get("VELKOR_LOAD_BASELINE")
ALTERNATING = [("bare", BLOCK, None), ("blocked", LOAD, None), ("installed", MODULES, None)]
if BASELINE:
    ALTERNATING += [("baseline blocked", LOAD, BASELINE), ("baseline installed", MODULES, BASELINE)]


@pytest.mark.benchmark(group="load over a bare interpreter, alternating")
def test_load_over_bare_alternating(benchmark, capsys):
    pytest.importorskip("numpy")
    pytest.importorskip("matplotlib")
    samples = {name: [] for name, _, _ in ALTERNATING}

    def one_round():
        for name, code, path in ALTERNATING:
            samples[name].append(timed(code, path))

    benchmark.pedantic(one_round, rounds=40, warmup_rounds=2)
    median = {k: statistics.median(v) for k, v in samples.items()}
    best = {k: min(v) for k, v in samples.items()}
    figures = {name: ((median[name] - median["bare"]) * 1e3, (best[name] - best["bare"]) * 1e3)
               for name in samples if name != "bare"}
    benchmark.extra_info.update({f"{k} over bare ms (median, best)": v for k, v in figures.items()})
    with capsys.disabled():
        print(f"\nbare interpreter: median {median['bare'] * 1e3:.1f} ms, best {best['bare'] * 1e3:.1f} ms")
        for name, (m, b) in figures.items():
            print(f"four modules, numpy and matplotlib {name}: {m:+.1f} ms over bare (median), {b:+.1f} ms (best)")
