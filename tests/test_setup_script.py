"""scripts/setup.sh says what it needs: a missing system package without
root or sudo, a missing interpreter and one too old each end the set-up with
a clear message, not a shell error; a set-up that finds the build unchanged
installs nothing, an install waits for the runs of the checkout that load
what it replaces, and an environment serves one interpreter only."""
import fcntl
import os
import shutil
import subprocess
import sys
import threading

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


@pytest.fixture
def checkout(tmp_path):
    """The set-up scripts in a folder of their own, and a PATH holding only the
    tools they use before installing: no compiler, no sudo, no Xvfb, and an
    `id` that answers as an ordinary user."""
    (tmp_path / "scripts").mkdir()
    for name in ("scripts/setup.sh", "scripts/packages.sh", "scripts/cpus.py", "pyproject.toml"):
        shutil.copy(os.path.join(ROOT, name), tmp_path / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "dirname", "sed"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    os.symlink(os.path.realpath(sys.executable), bin_dir / "python3")
    (bin_dir / "id").write_text("#!/bin/sh\necho 1000\n")
    (bin_dir / "old-python").write_text(
        '#!/bin/sh\n[ "$1" = -V ] && { echo "Python 3.8.10"; exit 0; }\nexit 1\n')
    for script in ("id", "old-python"):
        (bin_dir / script).chmod(0o755)
    return tmp_path


# The set-up measures the CPU it gets unless told (scripts/cpus.py
# --measure: every core it may use kept busy for half a second); what these
# tests look at does not depend on it.
MEASURED = {"VELKOR_CPU_CAPACITY": "1"}


def run_setup(checkout, purpose, **env):
    return subprocess.run(["bash", "-c", f"source scripts/setup.sh {purpose}"], cwd=checkout,
                          env={"PATH": str(checkout / "bin"), "HOME": str(checkout), **MEASURED, **env},
                          capture_output=True, text=True, timeout=60)


def assert_clear_failure(run):
    assert run.returncode != 0
    assert "command not found" not in run.stderr and "line " not in run.stderr, run.stderr


@pytest.mark.parametrize("purpose, packages, not_needed", [
    ("demo", ["g++"], ["libgtest-dev", "xvfb", "ccache", "clang", "locales"]),
    ("test", ["g++", "xvfb", "ccache", "clang", "locales"], []),   # headers are looked for in /usr, not on PATH
])
def test_missing_packages_without_root_or_sudo_name_the_command(checkout, purpose, packages, not_needed):
    run = run_setup(checkout, purpose)
    assert_clear_failure(run)
    line = next(l for l in run.stderr.splitlines() if "apt-get install" in l).split()
    assert line[:3] == ["apt-get", "install", "-y"]
    assert set(packages) <= set(line[3:]) and not set(not_needed) & set(line[3:])


@pytest.mark.parametrize("python, says", [
    ("/nowhere/python3.12", "no Python interpreter '/nowhere/python3.12'"),
    ("old-python", "needs Python 3.11 or later; old-python is Python 3.8.10"),
])
def test_unusable_interpreter_gives_one_line(checkout, python, says):
    run = run_setup(checkout, "demo", PYTHON=python)
    assert_clear_failure(run)
    assert run.stderr.count("\n") == 1 and says in run.stderr, run.stderr


@pytest.fixture
def venv_checkout(checkout):
    """The checkout with a virtual environment whose pip only notes what it is
    asked to install (the requirement files' lines, and the package), and the
    system tools on the PATH: the set-up then runs to its end."""
    bin_dir = checkout / "bin"
    for tool in ("cut", "find", "flock", "mkdir", "rm", "sha256sum", "touch", "grep", "cat"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    for tool in ("g++", "ccache", "Xvfb", "clang++", "ip", "localedef"):   # the system packages the set-up looks for
        (bin_dir / tool).write_text("#!/bin/sh\nexit 0\n")
        (bin_dir / tool).chmod(0o755)
    venv = checkout / ".venv" / "bin"
    venv.mkdir(parents=True)
    (venv / "activate").write_text(f'PATH="{venv}:$PATH"\n')
    # The package's install replaces its module file, as pip does.
    (venv / "python").write_text(
        "#!/bin/sh\n"
        'if [ "$1 $2" = "-m pip" ]; then\n'
        '    for a in "$@"; do [ -f "$a" ] && cat "$a" >> "$VELKOR_PIP_LOG"; done\n'
        '    if [ "$(eval echo \\${$#})" = . ]; then\n'
        '        echo "<package>" >> "$VELKOR_PIP_LOG"\n'
        '        m="$(dirname "$0")/../site/Toolkin.so"\n'
        '        mkdir -p "$(dirname "$m")"; rm -f "$m"; echo built > "$m"\n'
        "    fi\n"
        "    exit 0\n"
        "fi\n"
        f'exec {os.path.realpath(sys.executable)} "$@"\n')
    (venv / "python").chmod(0o755)
    (checkout / "src").mkdir()
    (checkout / "src" / "core.cpp").write_text("int x;\n")
    return checkout


def installed(checkout, purpose):
    log = checkout / "pip.log"
    log.write_text("")
    run = run_setup(checkout, purpose, VELKOR_PIP_LOG=str(log))
    assert run.returncode == 0, run.stderr
    return [line.split(">")[0].split("<")[0].split("=")[0] if line != "<package>" else line
            for line in log.read_text().splitlines()]


TEST_TOOLS = {"pytest", "pytest-benchmark", "mypy", "PySide6-Essentials"}


def test_the_demo_installs_no_test_tools_and_the_tests_add_them(venv_checkout):
    demo = installed(venv_checkout, "demo")
    assert {"urllib3", "matplotlib", "numpy", "nanobind", "<package>"} <= set(demo)
    assert not TEST_TOOLS & set(demo)
    test = installed(venv_checkout, "test")         # the same environment
    assert TEST_TOOLS | {"matplotlib"} <= set(test)
    assert installed(venv_checkout, "demo") == []    # nothing more to install, the package included
    assert installed(venv_checkout, "test") == []


def test_an_unchanged_build_rewrites_no_module_file(venv_checkout):
    assert installed(venv_checkout, "test")[-1] == "<package>"
    module = venv_checkout / ".venv" / "site" / "Toolkin.so"
    before = module.stat()
    assert installed(venv_checkout, "test") == []
    after = module.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    (venv_checkout / "src" / "core.cpp").write_text("int y;\n")
    assert installed(venv_checkout, "test") == ["<package>"]


def test_an_install_waits_for_the_runs_in_progress(venv_checkout):
    installed(venv_checkout, "test")
    (venv_checkout / "src" / "core.cpp").write_text("int y;\n")
    log = venv_checkout / "pip.log"
    log.write_text("")
    with open(venv_checkout / "build" / ".setup-.venv.lock", "w") as run:
        fcntl.flock(run, fcntl.LOCK_SH)   # a run of this checkout whose tests load the package
        setup = subprocess.Popen(["bash", "-c", "source scripts/setup.sh test"], cwd=venv_checkout,
                                 env={"PATH": str(venv_checkout / "bin"), "HOME": str(venv_checkout),
                                      "VELKOR_PIP_LOG": str(log), **MEASURED},
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        watchdog = threading.Timer(60, setup.kill)
        watchdog.start()
        try:
            line = "?"
            while line and "waiting for the other runs" not in line:
                line = setup.stdout.readline()
            assert line, "the set-up went on without waiting"
            assert log.read_text() == ""   # nothing replaced while the run goes on
            fcntl.flock(run, fcntl.LOCK_UN)
            out, err = setup.communicate()
        finally:
            watchdog.cancel()
    assert setup.returncode == 0, err
    assert log.read_text().splitlines() == ["<package>"]


def test_an_environment_serves_one_interpreter(venv_checkout):
    """.venv of another Python: the default set-up uses .venv-X.Y for this
    one and says so, and leaves .venv alone; VELKOR_VENV naming it is refused."""
    want = "%d.%d" % sys.version_info[:2]
    own = venv_checkout / f".venv-{want}"
    shutil.copytree(venv_checkout / ".venv", own, symlinks=True)
    (own / "bin" / "activate").write_text(f'PATH="{own / "bin"}:$PATH"\n')
    (venv_checkout / ".venv" / "bin" / "python").write_text("#!/bin/sh\necho 3.99\n")
    log = venv_checkout / "pip.log"
    log.write_text("")
    run = run_setup(venv_checkout, "demo", VELKOR_PIP_LOG=str(log))
    assert run.returncode == 0, run.stderr
    assert f".venv is an environment of Python 3.99: using .venv-{want}" in run.stdout
    assert (own / "site" / "Toolkin.so").exists() and not (venv_checkout / ".venv" / "site").exists()
    refused = run_setup(venv_checkout, "demo", VELKOR_VENV=".venv", VELKOR_PIP_LOG=str(log))
    assert_clear_failure(refused)
    assert f".venv is an environment of Python 3.99, not of python3 (Python {want})" in refused.stderr
