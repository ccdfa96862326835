"""Cost of recording timing statistics, the step every driver exchange takes.

Run: python -m pytest bench --benchmark-only
The C++ figures loop N times inside one call; divide by N for one add.
"""
import pytest

import velkor.base.Toolkin as T

N = 100_000


class TmgBase:
    @staticmethod
    def driverName():
        return "TMG-IP"


class Master:
    driverName = staticmethod(TmgBase.driverName)

    def __init__(self):
        self.baseDrv = TmgBase()
        self.address = "10.0.0.1"


@pytest.fixture
def store():
    s = T.Statistics([TmgBase])
    s.getDevStatistics(Master(), 2)
    return s


def test_stat_add_from_python(benchmark):
    s = T.StatMs()
    benchmark(s.add, 0.0042)


def test_stat_add_int_from_python(benchmark):
    s = T.Stat()
    benchmark(s.add, 3)


def test_stat_add_from_cpp_x100000(benchmark):
    s = T.StatMs()
    benchmark(T._benchStatAdd, s, 0.0042, N)


def test_view_fetch_from_python(benchmark, store):
    master = Master()
    benchmark(store.getDevStatistics, master, 2)


def test_view_fetch_and_add_from_cpp_x100000(benchmark, store):
    benchmark(T._benchViewAdd, store, Master(), 2, 0.0042, N)
