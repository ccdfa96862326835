"""Fixed costs of the driver framework: a hybrid method called from a plain
thread (hand-off to the shared loop and back), and a base-driver method
called from Python into C++.

Run: .venv/bin/python -m pytest bench/bench_framework.py --benchmark-only
"""
import pytest

import velkor.base._PortdevBase as B

D = B.IoddBaseDriver
N = 1000


class Device:
    async def _value(self, x):
        return x

    value = B.hybrid_method(_value)


class PyDriver:
    """The same validity query in pure Python, for comparison."""

    def __init__(self):
        self._active = False

    def isValid(self):
        return self._active


@pytest.fixture
def shared_loop():
    D.registerLoop()
    yield
    D.unregisterLoop()


@pytest.mark.benchmark(group="hybrid method round trip from a plain thread")
def test_hybrid_method_round_trip(benchmark, shared_loop):
    dev = Device()
    assert benchmark(dev.value, 7) == 7


def run(fn):
    for _ in range(N):
        fn()


@pytest.mark.benchmark(group="framework method call (x1000)")
def test_base_driver_method_into_cpp(benchmark):
    benchmark(run, D().isValid)


@pytest.mark.benchmark(group="framework method call (x1000)")
def test_pure_python_method(benchmark):
    benchmark(run, PyDriver().isValid)


@pytest.mark.benchmark(group="framework method call (x1000)")
def test_static_class_query_into_cpp(benchmark):
    benchmark(run, D.getPlotBackend)
