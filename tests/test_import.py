import subprocess
import sys
import textwrap

import pytest


def test_importing_the_modules_starts_nothing_and_prints_nothing():
    code = textwrap.dedent("""
        import socket, threading
        opened = []
        real_connect = socket.socket.connect
        def spy(self, *a, **k):
            opened.append(a)
            return real_connect(self, *a, **k)
        socket.socket.connect = spy
        before = threading.active_count()
        import velkor.base._Portdev as P
        import velkor.base.Toolkin as T
        import velkor.base._PortdevBase as B
        assert B.Toolkin is T
        assert threading.active_count() == before, threading.enumerate()
        assert not opened, opened
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr == ""


def test_loading_without_numpy_leaves_np_none():
    code = "import sys; sys.modules['numpy'] = None\nimport velkor.base.Toolkin as T\nprint(T.np)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "None"


def test_globals_that_loading_does_not_use_are_imported_on_first_access():
    code = textwrap.dedent("""
        import sys
        sys.modules['numpy'] = sys.modules['matplotlib'] = None
        import velkor.base._PortdevBase as B, velkor.base._Portdev as P, velkor.base._Mimicor
        deferred = ['asyncio', 'bitstring', 'isodate', 'inspect', 'xml.etree.ElementTree', 'ctypes',
                    'yaml', 'pprint', 'multidict']
        print(sorted(m for m in deferred if m in sys.modules))
        import asyncio, isodate, xml.etree.ElementTree as ET, platform, yaml, packaging
        print(B.asyncio is asyncio, B.isodate is isodate, B.ElementTree is ET, 'asyncio' in vars(B))
        print('bitstring' in dir(B), hasattr(B, 'no_such_name'), B.platform is platform)
        print(P.yaml is yaml, P.packaging is packaging, 'packaging.version' in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[]", "True True True True", "True False True",
                                       "True True True"]


def test_plotting_numeric_and_http_packages_wait_for_their_first_use():
    pytest.importorskip("numpy")
    pytest.importorskip("matplotlib")
    code = textwrap.dedent("""
        import sys
        import velkor.base.Toolkin as T, velkor.base._PortdevBase as B, velkor.base._Portdev as P
        import velkor.base._Mimicor
        heavy = ['numpy', 'matplotlib', 'matplotlib.pyplot', 'matplotlib.animation', 'urllib3']
        print(sorted(m for m in heavy if m in sys.modules))
        # A plain value is no list whether or not the package is loaded yet.
        print(T.is_list(5), T.is_list([1]), 'numpy' in sys.modules)
        pool = T._http
        print(type(pool).__name__, T._http is pool, 'urllib3' in sys.modules, B.urllib3 is P.urllib3)
        import numpy, matplotlib.pyplot, matplotlib.animation
        print(T.np is numpy, T.is_list(numpy.zeros(2)), B.plt is matplotlib.pyplot,
              B.FuncAnimation is matplotlib.animation.FuncAnimation, 'FuncFormatter' in vars(B))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[]", "False True False", "PoolManager True True True",
                                       "True True True True True"]
