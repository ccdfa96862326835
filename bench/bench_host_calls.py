"""Fixed costs every driver call pays: a host-class method calling another
method through self, and logging (suppressed and printed).

Run: .venv/bin/python -m pytest bench --benchmark-only
"""
import io
import sys

import pytest

import velkor.base.Toolkin as T


class SubLogger(T.Logger):
    """A Python subclass: info() (C++) must call self.log() (C++) through the object."""


class PyLogger:
    """The same two methods in pure Python."""

    def __init__(self, level):
        self._logLevel = level

    def info(self, msg, *args):
        self.log(3, "INFO: ", msg, *args)

    def log(self, level, head, msg, *args):
        if self._logLevel < level:
            return


N = 1000


def run(fn):
    for _ in range(N):
        fn("Port %s: %s", 2, "OPERATE")


@pytest.mark.benchmark(group="method calling a method through self (x1000)")
def test_host_class_method_through_self(benchmark):
    benchmark(run, SubLogger(0).info)


@pytest.mark.benchmark(group="method calling a method through self (x1000)")
def test_pure_python_method_through_self(benchmark):
    benchmark(run, PyLogger(0).info)


@pytest.mark.benchmark(group="suppressed log call (x1000)")
def test_suppressed_log_from_python(benchmark):
    benchmark(run, T.Logger(0).debug)


@pytest.mark.benchmark(group="suppressed log call (x1000)")
def test_suppressed_log_from_cpp(benchmark):
    benchmark(T._benchLog, T.Logger(0), N)


@pytest.mark.benchmark(group="printed log line (x1000)")
def test_printed_line(benchmark, monkeypatch):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    log = T.Logger(3)

    def printed():
        sys.stdout.seek(0)
        sys.stdout.truncate()
        run(log.info)

    benchmark(printed)
