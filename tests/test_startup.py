"""Loading the framework module with optional packages present, missing or broken."""
import subprocess
import sys
import textwrap

import pytest

REPORT = textwrap.dedent("""
    import warnings
    warnings.simplefilter("always")
    with warnings.catch_warnings(record=True) as atLoad:
        import velkor.base._PortdevBase as B
    names = ["BleakScanner", "BleakClient", "BleakError", "BleakBluetoothNotAvailableError",
             "matplotlib", "plt", "FuncAnimation", "Figure", "FuncFormatter", "serial"]
    state = {}
    # The plotting names are bound on their first access.
    with warnings.catch_warnings(record=True) as atUse:
        for n in names + names:
            if not hasattr(B, n):
                state[n] = "unbound"
            else:
                state[n] = "None" if getattr(B, n) is None else "bound"
    print(state)
    print([str(w.message) for w in atLoad] + ["then"] + [str(w.message) for w in atUse])
    print(B.IS_DARWIN, B.Toolkin.__name__)
""")


def load(tmp_path, packages, prelude=""):
    """Runs the report with fake packages (path -> source) first on the path."""
    for path, source in packages.items():
        f = tmp_path / path
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(textwrap.dedent(source))
    code = "import sys\nsys.path.insert(0, %r)\n%s\n%s" % (str(tmp_path), prelude, REPORT)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    state, warned, last = out.stdout.strip().splitlines()
    return eval(state), eval(warned), last


MISSING = "for m in ('bleak', 'matplotlib', 'serial'): sys.modules[m] = None"


def test_missing_optional_packages_load_silently(tmp_path):
    state, warned, last = load(tmp_path, {}, MISSING)
    assert state == {
        "BleakScanner": "None", "BleakClient": "unbound", "BleakError": "unbound",
        "BleakBluetoothNotAvailableError": "None", "matplotlib": "None", "plt": "None",
        "FuncAnimation": "unbound", "Figure": "unbound", "FuncFormatter": "unbound",
        "serial": "unbound"}
    assert warned == ["then"]
    assert last == "False velkor.base.Toolkin"


def test_present_packages_bind_their_names(tmp_path):
    state, warned, _ = load(tmp_path, {
        "bleak/__init__.py": "class BleakScanner: pass\nclass BleakClient: pass\n",
        "bleak/exc.py": "class BleakError(Exception): pass\n",   # no adapter error class
        "serial/__init__.py": "",
        "serial/tools/__init__.py": "",
        "serial/tools/list_ports.py": "def comports(): return []\n",
    }, "sys.modules['matplotlib'] = None")
    assert state["BleakScanner"] == state["BleakClient"] == state["BleakError"] == "bound"
    assert state["BleakBluetoothNotAvailableError"] == "None"
    assert state["serial"] == "bound"
    assert warned == ["then"]


def test_broken_plotting_library_warns_once_on_first_use_and_keeps_earlier_names(tmp_path):
    state, warned, _ = load(tmp_path, {
        "matplotlib/__init__.py": "",
        "matplotlib/pyplot.py": "",
        "matplotlib/animation.py": "FuncAnimation = object\n",
        "matplotlib/figure.py": "raise ImportError('broken figure')\n",
    }, "sys.modules['bleak'] = None")
    assert (state["matplotlib"], state["plt"]) == ("None", "None")
    assert state["FuncAnimation"] == "bound" and state["Figure"] == "unbound"
    # Once, on the first access (asked twice for each name), not while loading.
    assert warned == ["then", "Failed to import matplotlib: broken figure"]


@pytest.mark.parametrize("package", ["isodate", "bitstring", "urllib3"])
def test_missing_required_package_fails_the_load(package):
    code = "import sys\nsys.modules[%r] = None\nimport velkor.base._PortdevBase" % package
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0 and "ImportError" in out.stderr
