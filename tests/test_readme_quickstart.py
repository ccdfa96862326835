"""The code of README.md and CONTRIBUTING.md runs as written: every Python
block runs and ends by itself (every driver it opened is closed), the quick
start as the README says to run it; every shell command names a script,
file, module or interpreter that is there (scripts parse, Python files
compile).  The shell commands themselves are not run here: they install,
build or run the whole suite."""
import contextlib
import os
import py_compile
import pydoc
import re
import shlex
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DOCS = ["README.md", "CONTRIBUTING.md"]


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def shell_commands(text):
    """The commands of the indented code blocks (a list item's too), outside
    fenced blocks, one per line."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    commands, previous = [], ""
    for line in text.splitlines():
        if re.match(r" {4,}\S", line) and (not previous.strip() or commands and previous.strip() == commands[-1]):
            commands.append(line.strip())
        previous = line
    return commands


def quick_start():
    return re.search(r"^## Quick start\n.*?^```python\n(.*?)^```", read("README.md"), re.S | re.M).group(1)


def run_python(tmp_path, code, args=(), env=None):
    """Runs code as a file in a folder that looks like the repository root."""
    (tmp_path / "examples").symlink_to(os.path.join(ROOT, "examples"))
    (tmp_path / "first.py").write_text(code, encoding="utf-8")
    return subprocess.run([sys.executable, "first.py", *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, env=env)


MASTER = "127.0.0.196"


@contextlib.contextmanager
def real_master(tmp_path):
    """A block that takes a master's address on its command line runs against
    the Turck peer there (with the example description's device at port 0),
    the peer's loopback address standing for the host's network interface."""
    from family_masters import turck_peer
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(
        "import socket, velkor.base._PortdevBase as B\n"
        f"B._setHostInterfaces([(socket.AF_INET, {MASTER!r}, '255.255.255.255', {MASTER!r})])\n")
    peer = turck_peer(MASTER)
    try:
        yield [MASTER], dict(os.environ, PYTHONPATH=str(site))
    finally:
        peer.close()


def test_quick_start_runs_and_ends(tmp_path):
    assert "`.venv/bin/python first.py`" in read("README.md")  # how the README says to run it
    run = run_python(tmp_path, quick_start())
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "16 ports: ['OPERATE']" in out and "devices [(1, '0x1234ab')]" in out
    assert "Setpoint 1234" in out and "('0x8ca0', 'WARNING')" in out
    assert "event at port 1 0x8ca0 WARNING" in out  # the callback's arguments
    samples = int(re.search(r"^(\d+) samples in demo-output/stream.tsv$", out, re.M).group(1))
    with open(tmp_path / "demo-output" / "stream.tsv", encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert samples > 20 and len(lines) == samples + 1
    assert all(re.match(r"\d\d:\d\d:\d\d\.\d{6}\t\d+\t\d+$", line) for line in lines[1:])


OTHER_BLOCKS = [(name, i, code) for name in DOCS for i, code in enumerate(python_blocks(read(name)))
                if code != quick_start()]


@pytest.mark.parametrize("name, index, code", OTHER_BLOCKS, ids=[f"{n}-{i}" for n, i, _ in OTHER_BLOCKS])
def test_python_blocks_run_and_end(tmp_path, request, monkeypatch, name, index, code):
    # the window blocks: Tk on the session's display or a virtual one, Qt offscreen
    if "import sys, tkinter" in code:
        pytest.importorskip("tkinter")
        request.getfixturevalue("display")
    if "from PySide6 import" in code:
        pytest.importorskip("PySide6.QtWidgets")
        monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    if "getPlotCanvas" in code:  # and how many different values each line drew
        code += "\nprint([len(set(line.get_ydata())) for ax in canvas.figure.axes for line in ax.lines], 'values')\n"
    with real_master(tmp_path) if "sys.argv[1]" in code else contextlib.nullcontext(((), None)) as (args, env):
        run = run_python(tmp_path, code, args, env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip()
    if "getPlotCanvas" in code:  # the placed canvas drew the stream, each record field a line
        drawn = re.search(r"^\[(\d+), (\d+)\] points per line$", run.stdout, re.M)
        assert drawn and min(int(n) for n in drawn.groups()) > 1, run.stdout
        values = re.search(r"^\[(\d+), (\d+)\] values$", run.stdout, re.M)
        assert values and max(int(n) for n in values.groups()) > 2, run.stdout   # a line that moves


def test_the_real_master_block_opens_the_device(tmp_path):
    code = next(code for _, _, code in OTHER_BLOCKS if "sys.argv[1]" in code)
    assert "second.py 192.168.1.20`" in read("README.md")   # how the README says to run it
    with real_master(tmp_path) as (args, env):
        out = run_python(tmp_path, code, args, env).stdout
    assert "port 0 Velkor 0x1234ab" in out and "vendor Velkor" in out


def test_the_family_table_names_every_family(tmp_path):
    code = next(code for _, _, code in OTHER_BLOCKS if "for drv in P.driverlist" in code)
    rows = [line.split() for line in run_python(tmp_path, code).stdout.splitlines()]
    assert ["Sim", "SimBaseDriver", "SimMasterDriver"] in rows
    assert ["TurckIp", "TurckIpBaseDriver", "TurckIpMasterDriver"] in rows and len(rows) == 11


# ---- shell commands: what can be checked without running them

def check_script(path):
    assert os.path.isfile(os.path.join(ROOT, path)), path
    if path.endswith(".py"):
        py_compile.compile(os.path.join(ROOT, path), doraise=True)
    else:
        run = subprocess.run(["bash", "-n", os.path.join(ROOT, path)], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr


def check_interpreter_args(args):
    """The arguments of an environment's python or pip."""
    if args[:2] == ["-m", "pydoc"]:
        assert pydoc.locate(args[2]) is not None, args[2]
    elif args[:2] == ["-m", "pytest"]:
        assert all(os.path.exists(os.path.join(ROOT, a)) for a in args[2:] if not a.startswith("-"))
    elif args[0] == "-c":
        run = subprocess.run([sys.executable, "-c", args[1]], capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
    elif args[0] == "install":
        assert args[1:] == ["."] and os.path.isfile(os.path.join(ROOT, "pyproject.toml"))
    else:
        check_script(args[0])


def check_command(command):
    words = shlex.split(command, comments=True)
    while words and re.match(r"[A-Z_]+=", words[0]):  # environment assignments
        words.pop(0)
    head, args = words[0], words[1:]
    if head == "bash" and args[0] == "scripts/netns":   # a command run in a private network namespace
        check_script(args[0])
        check_command(shlex.join(args[1:]))
    elif head == "bash":
        check_script(args[0])
    elif re.match(r"(\.venv|~/[\w-]+)/bin/(python|pip)$", head):
        check_interpreter_args(args)
    elif head == "python3" and args[:2] == ["-m", "venv"]:
        assert shutil.which("python3")
    else:
        pytest.fail(f"no check for the command: {command}")


COMMANDS = [(name, command) for name in DOCS for command in shell_commands(read(name))]


@pytest.mark.parametrize("name, command", COMMANDS, ids=[f"{n}: {c}" for n, c in COMMANDS])
def test_shell_commands_name_what_is_there(name, command):
    check_command(command)


def test_the_set_up_commands_come_first():
    assert shell_commands(read("README.md"))[:2] == [
        "bash scripts/demo    # installs, builds and runs the main job",
        "bash scripts/test    # installs, builds and runs every test"]
    # the checks above see every block: one a document adds is checked too
    assert len([c for n, c in COMMANDS if n == "CONTRIBUTING.md"]) >= 5


@pytest.mark.parametrize("command", ["bash scripts/nothing", ".venv/bin/python -m pydoc velkor.base._Mimicor.Sim.nothing",
                                     ".venv/bin/python scripts/nothing.py", "make all",
                                     "bash scripts/netns .venv/bin/python -m pytest nothing"])
def test_a_wrong_command_is_caught(command):
    with pytest.raises((AssertionError, pytest.fail.Exception)):
        check_command(command)
