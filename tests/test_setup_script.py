"""scripts/setup.sh says what it needs: a missing system package without
root or sudo, a missing interpreter and one too old each end the set-up with
a clear message, not a shell error."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


@pytest.fixture
def checkout(tmp_path):
    """The set-up scripts in a folder of their own, and a PATH holding only the
    tools they use before installing: no compiler, no sudo, no Xvfb, and an
    `id` that answers as an ordinary user."""
    (tmp_path / "scripts").mkdir()
    for name in ("scripts/setup.sh", "scripts/packages.sh", "pyproject.toml"):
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


def run_setup(checkout, purpose, **env):
    return subprocess.run(["bash", "-c", f"source scripts/setup.sh {purpose}"], cwd=checkout,
                          env={"PATH": str(checkout / "bin"), "HOME": str(checkout), **env},
                          capture_output=True, text=True, timeout=60)


def assert_clear_failure(run):
    assert run.returncode != 0
    assert "command not found" not in run.stderr and "line " not in run.stderr, run.stderr


@pytest.mark.parametrize("purpose, packages, not_needed", [
    ("demo", ["g++"], ["libgtest-dev", "xvfb", "ccache", "clang"]),
    ("test", ["g++", "xvfb", "ccache", "clang"], []),   # headers are looked for in /usr, not on PATH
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
