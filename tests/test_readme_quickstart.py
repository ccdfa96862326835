"""The README's quick start runs as written: a session on the simulator that
ends by itself (every driver it opened is closed)."""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def test_quick_start_runs_and_ends(tmp_path):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    code = re.search(r"^## Quick start\n.*?^```python\n(.*?)^```", readme, re.S | re.M).group(1)
    (tmp_path / "examples").symlink_to(os.path.join(ROOT, "examples"))  # run "from the repository root"
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "Setpoint 1234" in run.stdout and "('0x8ca0', 'WARNING')" in run.stdout
    samples = int(re.search(r"^(\d+) samples in demo-output/stream.tsv$", run.stdout, re.M).group(1))
    with open(tmp_path / "demo-output" / "stream.tsv", encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert samples > 20 and len(lines) == samples + 1
    assert all(re.match(r"\d\d:\d\d:\d\d\.\d{6}\t\d+\t\d+$", line) for line in lines[1:])
