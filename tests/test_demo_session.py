"""The demo session runs to its end: exit 0, no traceback, no thread left;
its stream leaves a recording with times and a picture of the live plot."""
import csv
import datetime
import os
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..")


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("demo")
    run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo.py")], cwd=cwd,
                         capture_output=True, text=True, timeout=90)
    return run, cwd / "demo-output"


def test_demo_runs_the_simulator_session(demo):
    run, out = demo
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stdout + run.stderr
    for label in ("discovered masters:", "device at port 1:", "productName:", "written and read back:     1234",
                  "read through the master:", "0x8CA0 WARNING APPEARED DEVICE", "samples in three seconds:",
                  "recording:                   %s" % (out / "stream.tsv"),
                  "plot:                        %s" % (out / "stream.png"),
                  "threads left:                []"):
        assert label in run.stdout
    assert sorted(os.listdir(out)) == ["stream.png", "stream.tsv"]  # nothing else is written


def test_recording_has_times_and_decoded_fields(demo):
    _, out = demo
    with open(out / "stream.tsv", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    assert rows[0] == ["time", "value (UIntegerT)", "status (UIntegerT)"]
    assert len(rows) > 50
    stamps = [datetime.datetime.strptime(r[0], "%Y-%m-%d %H:%M:%S.%f") for r in rows[1:]]
    assert stamps == sorted(stamps) and stamps[-1] - stamps[0] > datetime.timedelta(seconds=1)
    values = [(int(r[1]), int(r[2])) for r in rows[1:]]
    assert all(500 <= v <= 3500 and s in (0, 1) for v, s in values)
    assert len({s for _, s in values}) == 2


def test_plot_picture_shows_the_curves(demo):
    image = pytest.importorskip("matplotlib.image")
    _, out = demo
    pixels = image.imread(out / "stream.png")[..., :3]
    # The lines are drawn in matplotlib's first colour (#1f77b4) in both halves
    # (value, status): each a curve across its axes, some thousands of pixels
    # (over 1,400 from the 35 samples a very loaded machine plotted), where a
    # lone sample's marker is some tens.
    line = (abs(pixels - [0x1F / 255, 0x77 / 255, 0xB4 / 255]).max(axis=-1) < 0.08)
    half = line.shape[0] // 2
    assert line[:half].sum() > 500 and line[half:].sum() > 500
