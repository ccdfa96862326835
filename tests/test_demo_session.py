"""The demo session runs to its end: exit 0, no traceback, no thread left."""
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..")


def test_demo_runs_the_simulator_session(tmp_path):
    run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo.py")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stdout + run.stderr
    for label in ("discovered masters:", "device at port 1:", "productName:", "written and read back:     1234",
                  "read through the master:", "0x8CA0 WARNING APPEARED DEVICE", "samples in one second:",
                  "threads left:                []"):
        assert label in run.stdout
    assert os.listdir(tmp_path) == []  # writes no file
