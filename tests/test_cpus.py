"""The processors a test run may use (scripts/cpus.py), by which the shards,
slots, rows run ahead and compile jobs are sized: the fewest of the
affinity's cores, the control group's CPU quota and the CPU a measure found
the host to give."""
import os
import subprocess
import sys

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
sys.path.append(SCRIPTS)
import cpus  # noqa: E402

V1_MOUNTS = """\
33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu
34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct
36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory
"""
V1_JOINED = "33 32 0:30 {root} /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
V2_MOUNTS = "30 23 0:26 {root} /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"


def v1(quota, period=100000):
    return {"cpu.cfs_quota_us": f"{quota}\n", "cpu.cfs_period_us": f"{period}\n"}


def v2(line):
    return {"cpu.max": line + "\n"}


# (mountinfo, /proc/self/cgroup, {group folder below the mount: its files}, affinity's cores, usable)
CASES = {
    "v1 quota of 2 CPUs": (V1_MOUNTS, "4:memory:/ci\n2:cpuacct:/ci\n1:cpu:/ci\n0::/\n",
                           {"sys/fs/cgroup/cpu": v1(-1), "sys/fs/cgroup/cpu/ci": v1(200000)}, 8, 2),
    "v1 no quota": (V1_MOUNTS, "1:cpu:/ci\n", {"sys/fs/cgroup/cpu/ci": v1(-1)}, 8, 8),
    "v1 a parent's quota, rounded up": (
        V1_MOUNTS, "1:cpu:/ci/job\n",
        {"sys/fs/cgroup/cpu/ci": v1(150000), "sys/fs/cgroup/cpu/ci/job": v1(-1)}, 8, 2),
    "v1 cpu and cpuacct joined, seen from inside a container": (
        V1_JOINED.format(root="/docker/c1"), "3:cpu,cpuacct:/docker/c1\n",
        {"sys/fs/cgroup/cpu,cpuacct": v1(300000, 200000)}, 6, 2),
    "v2 max": (V2_MOUNTS.format(root="/"), "0::/ci\n", {"sys/fs/cgroup/ci": v2("max 100000")}, 8, 8),
    "v2 quota of 2 CPUs": (V2_MOUNTS.format(root="/"), "0::/ci\n",
                           {"sys/fs/cgroup/ci": v2("200000 100000")}, 6, 2),
    "v2 a twentieth of a CPU is still one": (V2_MOUNTS.format(root="/"), "0::/ci\n",
                                             {"sys/fs/cgroup/ci": v2("5000 100000")}, 6, 1),
    "no cgroup file systems": ("", "", {}, 8, 8),
    "affinity fewer than the quota": (V2_MOUNTS.format(root="/"), "0::/ci\n",
                                      {"sys/fs/cgroup/ci": v2("400000 100000")}, 1, 1),
}


@pytest.mark.parametrize("mountinfo, groups, folders, cores, usable", CASES.values(), ids=CASES.keys())
def test_usable_processors_are_the_fewer_of_affinity_and_quota(tmp_path, mountinfo, groups, folders, cores,
                                                               usable):
    (tmp_path / "proc/self").mkdir(parents=True)
    (tmp_path / "proc/self/mountinfo").write_text(mountinfo)
    (tmp_path / "proc/self/cgroup").write_text(groups)
    for folder, files in folders.items():
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (tmp_path / folder / name).write_text(text)
    assert cpus.usable(str(tmp_path), affinity=set(range(cores)), environ={}) == usable


def test_the_command_line_counts_the_affinity_it_runs_with():
    one = min(os.sched_getaffinity(0))
    out = subprocess.run([sys.executable, os.path.join(SCRIPTS, "cpus.py")], capture_output=True, text=True,
                         check=True, preexec_fn=lambda: os.sched_setaffinity(0, {one})).stdout
    assert out == "1\n"


@pytest.mark.parametrize("measured, usable", [
    ("2.3", 2),     # a host that lets 8 cores run only 2.3 CPUs' worth
    ("7.6", 8),
    ("12", 8),      # never more than the affinity's cores
    ("0.2", 1),
    ("", 8), ("nan", 8), ("-1", 8), ("two", 8),   # no measure
], ids=lambda v: repr(v))
def test_a_measured_capacity_bounds_the_processors_too(tmp_path, measured, usable):
    (tmp_path / "proc/self").mkdir(parents=True)
    (tmp_path / "proc/self/mountinfo").write_text("")
    (tmp_path / "proc/self/cgroup").write_text("")
    assert cpus.usable(str(tmp_path), affinity=set(range(8)), environ={cpus.CAPACITY: measured}) == usable


def test_the_measure_counts_stolen_time_only(tmp_path, monkeypatch):
    """The cores less the share of their time the host took: other work of
    the machine (user time) takes nothing."""
    stat = tmp_path / "proc/stat"
    stat.parent.mkdir()
    lines = iter(["cpu  100 0 0 0 0 0 0 0 0 0\n", "cpu  400 0 0 0 0 0 0 600 0 0\n"])
    real = cpus._cpu_times
    monkeypatch.setattr(cpus, "_cpu_times", lambda root: (stat.write_text(next(lines)), real(root))[1])
    assert cpus.measure(4, seconds=0.01, root=str(tmp_path)) == pytest.approx(4 * (1 - 600 / 900))


# (the group's quota file, the affinity's cores, each core's busy ticks over the sample, the cores kept)
PIN_CASES = {
    "a quota of 2 CPUs among 6 cores: the two least busy": (
        v1(200000), {0, 1, 2, 3, 4, 5}, {0: 90, 1: 80, 2: 5, 3: 70, 4: 0, 5: 60}, {2, 4}),
    "equals: the lower numbers": (v1(200000), {0, 1, 2, 3}, {}, {0, 1}),
    "a part of a CPU is one more core": (v1(250000), set(range(8)), {c: 10 * c for c in range(8)}, {0, 1, 2}),
    "only cores of the affinity": (v1(100000), {2, 5, 7}, {0: 0, 1: 0, 2: 50, 5: 40, 7: 45}, {5}),
    "a quota that pays for every core": (v1(400000), {0, 1, 2, 3}, {}, None),
    "no quota": (v1(-1), set(range(8)), {}, None),
}


@pytest.mark.parametrize("files, affinity, busy, kept", PIN_CASES.values(), ids=PIN_CASES.keys())
def test_a_quota_smaller_than_the_cores_keeps_the_run_on_the_least_busy(tmp_path, monkeypatch, files, affinity,
                                                                          busy, kept):
    (tmp_path / "proc/self").mkdir(parents=True)
    (tmp_path / "proc/self/mountinfo").write_text(V1_MOUNTS)
    (tmp_path / "proc/self/cgroup").write_text("1:cpu:/ci\n")
    (tmp_path / "sys/fs/cgroup/cpu/ci").mkdir(parents=True)
    for name, text in files.items():
        (tmp_path / "sys/fs/cgroup/cpu/ci" / name).write_text(text)
    samples = iter([{c: 1000 for c in range(8)}, {c: 1000 + busy.get(c, 0) for c in range(8)}])
    monkeypatch.setattr(cpus, "_busy_ticks", lambda root: next(samples))
    assert cpus.pin_cores(str(tmp_path), affinity=affinity, seconds=0) == kept


def test_the_busy_time_of_each_core_leaves_out_idle_and_waits(tmp_path):
    (tmp_path / "proc").mkdir()
    (tmp_path / "proc/stat").write_text("cpu  9 9 9 9 9 9 9 9 0 0\n"
                                        "cpu0 10 1 5 100 7 2 3 4 0 0\n"
                                        "cpu1 1 0 0 50 0 0 0 0 0 0\nintr 5\n")
    assert cpus._busy_ticks(str(tmp_path)) == {0: 25, 1: 1}
