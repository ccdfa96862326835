"""Load cost: a fresh interpreter that loads the four modules, beside a bare
interpreter.  The load cost is the difference of the two medians.

test_load: the two apart, with the optional numeric and plotting packages
blocked (as if they were not installed).
test_load_over_bare_alternating: bare interpreter, load with those packages
blocked, load with them installed, one after the other in every round of
one run, so that a change in the machine's load meets all three alike.

Run: .venv/bin/python -m pytest bench/bench_load.py --benchmark-only -s
"""
import statistics
import subprocess
import sys
import time

import pytest

BLOCK = "import sys; sys.modules['numpy'] = sys.modules['matplotlib'] = None"
MODULES = "import velkor.base.Toolkin, velkor.base._PortdevBase, velkor.base._Portdev, velkor.base._Mimicor"
LOAD = BLOCK + "\n" + MODULES


def run(code):
    subprocess.run([sys.executable, "-c", code], check=True)


def timed(code):
    start = time.perf_counter()
    run(code)
    return time.perf_counter() - start


@pytest.mark.benchmark(group="interpreter start and load")
@pytest.mark.parametrize("code", [BLOCK, LOAD], ids=["bare interpreter", "four modules"])
def test_load(benchmark, code):
    benchmark.pedantic(run, args=(code,), rounds=30, warmup_rounds=2)


ALTERNATING = [("bare", BLOCK), ("blocked", LOAD), ("installed", MODULES)]


@pytest.mark.benchmark(group="load over a bare interpreter, alternating")
def test_load_over_bare_alternating(benchmark, capsys):
    pytest.importorskip("numpy")
    pytest.importorskip("matplotlib")
    samples = {name: [] for name, _ in ALTERNATING}

    def one_round():
        for name, code in ALTERNATING:
            samples[name].append(timed(code))

    benchmark.pedantic(one_round, rounds=40, warmup_rounds=2)
    median = {k: statistics.median(v) for k, v in samples.items()}
    best = {k: min(v) for k, v in samples.items()}
    figures = {}
    for name in ("blocked", "installed"):
        figures[name] = ((median[name] - median["bare"]) * 1e3, (best[name] - best["bare"]) * 1e3)
    benchmark.extra_info.update({f"{k} over bare ms (median, best)": v for k, v in figures.items()})
    with capsys.disabled():
        print(f"\nbare interpreter: median {median['bare'] * 1e3:.1f} ms, best {best['bare'] * 1e3:.1f} ms")
        for name, label in (("blocked", "numpy and matplotlib blocked"),
                            ("installed", "numpy and matplotlib installed")):
            m, b = figures[name]
            print(f"four modules, {label}: {m:+.1f} ms over bare (median), {b:+.1f} ms (best)")
