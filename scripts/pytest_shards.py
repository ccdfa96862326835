"""Runs the pytest suite in shards, each in a network namespace of its own,
and merges their results.

    python scripts/pytest_shards.py [pytest arguments]

Every shard runs pytest with the same arguments and collects only its own
test files (this module is also the pytest plugin that leaves the others
out), so session fixtures stay whole within a shard.  Files are spread over
the shards by their durations from the last run (build/test-durations.json,
else tests/durations.json; a file not listed counts as one second), the
longest first onto the shard with the least work.  The
namespaces (scripts/netns) keep the fixed loopback ports of one shard apart
from those of the others and of any other run.  Without namespaces the
suite runs as one pytest run on the host network.

The shards of all runs in one checkout (.ci/run runs one per interpreter
side by side) share a number of slots, three times the processors the
run may use (scripts/cpus.py: its affinity's cores or its CPU quota, the
fewer): a shard
starts once one is free, so the machine's load stays the same however many
interpreters are tested at once.

Each shard writes its output to build/test-shards/<run>/<n>.log and its
JUnit XML to <n>.xml (<run>: the runner's process id); the merged XML is
build/test-shards/<run>/junit.xml.  The exit status
is that of pytest: 0 when every shard passed.
"""
import collections
import compileall
import cpus
import fnmatch
import json
import os
import resource
import shutil
import signal
import slots
import subprocess
import sys
import sysconfig
import time
import xml.etree.ElementTree as ET

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SEED_DURATIONS = os.path.join(ROOT, "tests", "durations.json")
DURATIONS = os.path.join(ROOT, "build", "test-durations.json")
CPU_SECONDS = os.path.join(ROOT, "build", "test-cpu-seconds.json")
SLOTS = os.path.join(ROOT, "build", ".shard-slots")
OUT = os.path.join(ROOT, "build", "test-shards")
NETNS = os.path.join(ROOT, "scripts", "netns")
UNKNOWN_FILE_SECONDS = 1.0
MAX_SHARDS = 12
OUTCOMES = ("failed", "passed", "skipped", "xfailed", "xpassed", "error")


# --- pytest plugin (loaded in each shard with -p pytest_shards) -------------

def pytest_addoption(parser):
    group = parser.getgroup("shards")
    group.addoption("--shard", default=None, help="run only shard I of N (I/N, I from 1)")
    group.addoption("--shard-report", default=None, help="write the shard's results as JSON here")
    group.addoption("--shard-weights", default=None,
                    help="the files' durations to spread them by (JSON; default: the last run's)")


def load_weights(paths=(SEED_DURATIONS, DURATIONS)):
    weights = {}
    for path in paths:
        try:
            with open(path) as f:
                weights.update(json.load(f))
        except (OSError, ValueError):
            pass
    return weights


def assign(files, shards, weights):
    """The files (paths relative to the root) spread over `shards` sets."""
    work = [0.0] * shards
    parts = [set() for _ in range(shards)]
    for f in sorted(files, key=lambda f: (-weights.get(f, UNKNOWN_FILE_SECONDS), f)):
        i = min(range(shards), key=lambda i: (work[i], i))
        work[i] += weights.get(f, UNKNOWN_FILE_SECONDS)
        parts[i].add(f)
    return parts


def test_files(config):
    """The test files the run's arguments name or hold, relative to the root."""
    patterns = config.getini("python_files")
    found = set()
    for arg in config.args:
        path = os.path.abspath(arg.split("::", 1)[0])
        if os.path.isfile(path):
            found.add(path)
        for top, dirs, names in os.walk(path) if os.path.isdir(path) else ():
            dirs[:] = [d for d in dirs if not d.startswith((".", "__"))]
            found.update(os.path.join(top, n) for n in names if any(fnmatch.fnmatch(n, p) for p in patterns))
    return {os.path.relpath(f, config.rootpath) for f in found}


def pytest_collection_modifyitems(config, items):
    """Files named on the command line are collected whatever the hook
    above says: their tests are left out here instead."""
    mine = getattr(config, "_shard_files", None)
    if mine is None:
        return
    dropped = [item for item in items if file_of(item.nodeid) not in mine]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = [item for item in items if file_of(item.nodeid) in mine]


def file_of(nodeid):
    return nodeid.split("::", 1)[0]


def cpu_seconds():
    """The processor time of this process and of its children waited for."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


class _Report:
    def __init__(self):
        self.seconds = {}
        self.cpu = {}

    def pytest_runtest_logreport(self, report):
        f = file_of(report.nodeid)
        self.seconds[f] = self.seconds.get(f, 0.0) + report.duration

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        before = cpu_seconds()
        yield
        f = file_of(item.nodeid)
        self.cpu[f] = self.cpu.get(f, 0.0) + cpu_seconds() - before


def pytest_configure(config):
    chosen = config.getoption("shard", None)
    if chosen:
        index, shards = (int(x) for x in chosen.split("/"))
        given = config.getoption("shard_weights", None)
        config._shard_all = test_files(config)
        config._shard_files = assign(config._shard_all, shards,
                                     load_weights((given,)) if given else load_weights())[index - 1]
    if config.getoption("shard_report", None):
        config._shard_durations = _Report()
        config.pluginmanager.register(config._shard_durations, "shard-durations")


def pytest_ignore_collect(collection_path, config):
    """Another shard's test files are not even imported here."""
    mine = getattr(config, "_shard_files", None)
    if mine is None or not collection_path.is_file():
        return None
    rel = os.path.relpath(collection_path, config.rootpath)
    if any(fnmatch.fnmatch(collection_path.name, p) for p in config.getini("python_files")) and rel not in mine:
        return True
    return None


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    path = config.getoption("shard_report", None)
    if not path:
        return
    stats = config.pluginmanager.get_plugin("terminalreporter").stats
    counts = {k: len(stats.get(k, ())) for k in OUTCOMES}
    problems = []
    for key in ("failed", "error"):
        for r in stats.get(key, ()):
            problems.append((key, r.nodeid or str(getattr(r, "fspath", "")), getattr(r, "when", "")))
    with open(path, "w") as f:
        json.dump({"counts": counts, "problems": problems, "durations": config._shard_durations.seconds,
                   "cpu": config._shard_durations.cpu, "exitstatus": int(exitstatus),
                   "files": sorted(getattr(config, "_shard_files", ())),
                   "spread": sorted(getattr(config, "_shard_all", ()))}, f)


# --- runner -----------------------------------------------------------------

def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


# How long the first namespace may take to start.  A kernel still tearing
# down many namespaces (the shards of a run that just ended) starts a new
# one late, not never: a namespace that comes late is one all the same, and
# the fallback (one process on the host's network) would meet the fixed
# ports of the other runs side by side.
NAMESPACE_WAIT = 300


def namespaces_work():
    """Whether the shards can have network namespaces of their own; where
    they can, the options that make one are passed on to every process of
    the run (VELKOR_NETNS_FLAGS), which then makes one namespace per
    command instead of two."""
    start = time.monotonic()
    try:
        found = subprocess.run([NETNS, "--flags"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               timeout=NAMESPACE_WAIT)
        works = found.returncode == 0 and subprocess.run(
            [NETNS, "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, VELKOR_NETNS_FLAGS=found.stdout.strip()), timeout=NAMESPACE_WAIT).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    took = time.monotonic() - start
    if works and took > 10:
        print(f"note: the first network namespace took {took:.0f} s to start", flush=True)
    if works:
        os.environ["VELKOR_NETNS_FLAGS"] = found.stdout.strip()
    return works


# Seconds a shard's process may take to end once pytest has finished (its
# report written): a thread a failing test left running can hold the
# interpreter's exit for good.
EXIT_GRACE = 60.0
_finished_at = {}


def ended_late(i, proc):
    """Ends shard i's process when it outlives its pytest by EXIT_GRACE: first
    with SIGABRT, on which pytest's fault handler writes every thread's stack
    to the shard's log, then for good."""
    if not os.path.exists(f"{OUT}/{i}.json"):
        return
    first = _finished_at.setdefault(i, time.monotonic())
    waited = time.monotonic() - first
    if waited > EXIT_GRACE + 10:
        proc.kill()
    elif waited > EXIT_GRACE and not getattr(proc, "aborted", False):
        proc.aborted = True
        with open(f"{OUT}/{i}.log", "a") as log:
            log.write(f"\n== the process did not end within {EXIT_GRACE:.0f} s after pytest finished: "
                      "its threads' stacks follow\n")
        try:
            os.kill(proc.pid, signal.SIGABRT)   # scripts/netns execs pytest: the same process
        except OSError:
            pass


def slot_count():
    """How many shards run at once in this checkout, whichever run they
    belong to (.ci/run runs one per interpreter side by side): three times
    the processors the run may use, as the tests mostly wait (a quarter
    of a core each, on average), so that the last interpreter's suite does not run on alone
    in a few slots on a machine left idle; VELKOR_SHARD_SLOTS sets it."""
    wanted = os.environ.get("VELKOR_SHARD_SLOTS", "")
    return int(wanted) if wanted.isdigit() and int(wanted) > 0 else max(2, 3 * cpus.usable())


def take_slot():
    """One of the checkout's shard slots (build/.shard-slots/<n>), or None
    while every slot is taken."""
    return slots.take_slot(SLOTS, slot_count())


def named_files(args):
    """The test files the arguments name, when they name nothing but files
    (then no more shards than files are worth starting); else None."""
    files = set()
    for a in args:
        if a.startswith("-"):
            continue
        path = a.split("::", 1)[0]
        if os.path.isfile(path):
            files.add(os.path.abspath(path))
        elif os.path.exists(path):
            return None
    return files or None


def shard_count(args):
    """Three times the processors the run may use, up to MAX_SHARDS: the
    tests mostly wait (peers, time-outs, children), so three shards share
    a processor;
    VELKOR_SHARDS sets the number."""
    wanted = os.environ.get("VELKOR_SHARDS", "")
    n = int(wanted) if wanted.isdigit() and int(wanted) > 0 else min(3 * cpus.usable(), MAX_SHARDS)
    files = named_files(args)
    return max(1, min(n, len(files))) if files else n


def tail_of(log, lines=40):
    with open(log, errors="replace") as f:
        text = f.read().splitlines()
    for marker in ("= FAILURES =", "= ERRORS ="):
        for i, line in enumerate(text):
            if marker in line:
                return text[i:]
    return text[-lines:]


def summary_lines(log):
    """The lines of pytest's short test summary (the -r report)."""
    with open(log, errors="replace") as f:
        text = f.read().splitlines()
    for i, line in enumerate(text):
        if "short test summary info" in line:
            return [l for l in text[i + 1:] if not l.startswith("=")]
    return []


def merge_junit(paths, target):
    root = ET.Element("testsuites")
    for p in paths:
        try:
            tree = ET.parse(p)
        except (OSError, ET.ParseError):
            continue
        r = tree.getroot()
        root.extend(r.findall("testsuite") if r.tag == "testsuites" else [r])
    ET.ElementTree(root).write(target, encoding="utf-8", xml_declaration=True)


def save_durations(reports):
    weights = {}
    try:
        with open(DURATIONS) as f:
            weights = json.load(f)
    except (OSError, ValueError):
        pass
    for rep in reports:
        for f, s in rep.get("durations", {}).items():
            weights[f] = round(s, 2)
    cpu = {}
    for rep in reports:
        cpu.update({f: round(s, 2) for f, s in rep.get("cpu", {}).items()})
    if cpu:
        # The processor time of each file's tests (their children's
        # included), kept beside: where the suite's time goes on few cores.
        try:
            with open(CPU_SECONDS) as f:
                cpu = {**json.load(f), **cpu}
        except (OSError, ValueError):
            pass
        temp = f"{CPU_SECONDS}.{os.getpid()}"
        with open(temp, "w") as f:
            json.dump(dict(sorted(cpu.items())), f, indent=1)
        os.replace(temp, CPU_SECONDS)
    os.makedirs(os.path.dirname(DURATIONS), exist_ok=True)
    # Whole or not at all: runs side by side (one per interpreter) save theirs
    # at any moment.
    temp = f"{DURATIONS}.{os.getpid()}"
    with open(temp, "w") as f:
        json.dump(dict(sorted(weights.items())), f, indent=1)
    os.replace(temp, DURATIONS)


def misspread_files(reports):
    """The test files that more than one shard ran, and those that none ran
    (none of either: each shard spread the same files by the same figures)."""
    seen = collections.Counter(f for rep in reports for f in rep.get("files", ()))
    spread = set().union(*(rep.get("spread", ()) for rep in reports))
    return sorted(f for f, n in seen.items() if n > 1), sorted(spread - set(seen))


def compile_helpers():
    """Byte-compiles the tests' modules, the examples and the modules of
    the environment's packages into their __pycache__ folders, once for the
    run (files already compiled are left as they are): the shards and the
    tables' child interpreters, hundreds in a run, import them, and where
    PYTHONDONTWRITEBYTECODE is set each of them compiled every module it
    imported anew (a twentieth of a second per helper, a second of
    processor time per process for matplotlib's plotting modules).  The
    set-up installs the packages without compiling them
    (scripts/setup.sh); the first run compiles them all, in about ten
    seconds of processor time."""
    folders = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "examples")]
    if sys.prefix != sys.base_prefix:   # a virtual environment's own packages
        paths = sysconfig.get_paths()
        folders += sorted({paths["purelib"], paths["platlib"]})
    for folder in folders:
        compileall.compile_dir(folder, quiet=2)


def main(args):
    os.chdir(ROOT)
    shards = shard_count(args)
    isolated = namespaces_work()
    if not isolated:
        print("note: network namespaces unavailable; the tests run in one process on the host's network "
              "(fixed loopback ports, one run per machine)", flush=True)
        shards = 1
    global OUT
    # One folder per run: runs side by side in one checkout keep theirs.
    for old in os.listdir(OUT) if os.path.isdir(OUT) else ():
        if not (old.isdigit() and alive(int(old))):
            shutil.rmtree(os.path.join(OUT, old), ignore_errors=True)
    OUT = os.path.join(OUT, str(os.getpid()))
    os.makedirs(OUT)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__)) + (
        os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    # Every shard spreads the files by the same durations: the ones of this
    # moment.  Runs side by side save theirs while this one's shards still
    # wait for a slot, and shards that spread by other figures ran some
    # files twice and others not at all.
    weights = f"{OUT}/weights.json"
    with open(weights, "w") as f:
        json.dump(load_weights(), f)
    compile_helpers()
    start = time.monotonic()
    def command(i):
        cmd = [sys.executable, "-m", "pytest", "-p", "pytest_shards", "-p", "no:cacheprovider",
               f"--shard={i}/{shards}", f"--shard-report={OUT}/{i}.json", f"--shard-weights={weights}",
               f"--junitxml={OUT}/{i}.xml",
               "-o", f"junit_suite_name=shard {i}"] + list(args)
        return [NETNS] + cmd if isolated else cmd

    print(f"== pytest in {shards} shard{'s' if shards > 1 else ''}"
          f"{' (a network namespace each)' if isolated else ''}, at most {slot_count()} at once in this checkout; "
          f"output in {os.path.relpath(OUT)}/", flush=True)
    results = {}
    waiting = list(range(1, shards + 1))
    running = {}
    while waiting or running:
        while waiting:
            slot = take_slot()
            if slot is None:
                break
            i = waiting.pop(0)
            log = open(f"{OUT}/{i}.log", "w")
            running[i] = (subprocess.Popen(command(i), stdout=log, stderr=subprocess.STDOUT, env=env), log, slot)
        for i, (p, log, slot) in list(running.items()):
            if p.poll() is None:
                ended_late(i, p)
                continue
            log.close()
            slot.close()
            del running[i]
            try:
                with open(f"{OUT}/{i}.json") as f:
                    rep = json.load(f)
            except (OSError, ValueError):
                rep = {"counts": {}, "problems": [], "durations": {}}
            rep["returncode"] = p.returncode
            results[i] = rep
            counts = ", ".join(f"{n} {k}" for k, n in rep["counts"].items() if n)
            print(f"shard {i}/{shards}: {counts or 'no tests'} ({time.monotonic() - start:.1f} s)", flush=True)
        time.sleep(0.1)
    wall = time.monotonic() - start
    merge_junit([f"{OUT}/{i}.xml" for i in sorted(results)], f"{OUT}/junit.xml")

    failed_shards = [i for i in sorted(results) if results[i]["returncode"] not in (0, 5)]
    for i in failed_shards:
        print(f"\n======== shard {i}/{shards} (full output: {os.path.relpath(OUT)}/{i}.log)")
        print("\n".join(tail_of(f"{OUT}/{i}.log")))
        rc, status = results[i]["returncode"], results[i].get("exitstatus")
        if status == 0 or rc < 0:
            # pytest was content (or never said): the process itself failed.
            how = f"signal {-rc} ({signal.Signals(-rc).name})" if rc < 0 else f"status {rc}"
            when = "after pytest finished" if status == 0 else "before pytest finished"
            print(f"shard {i}/{shards}: the process ended with {how} {when}")
    notes = []
    for i in sorted(results):
        for line in summary_lines(f"{OUT}/{i}.log"):
            notes.append(f"{line}  [shard {i}/{shards}]")
    if notes:
        print("\n== short test summary (all shards)")
        print("\n".join(notes))
    totals = {k: sum(r["counts"].get(k, 0) for r in results.values()) for k in OUTCOMES}
    twice, missed = misspread_files(results.values())
    if twice or missed:
        for what, files in (("by more than one shard", twice), ("by no shard", missed)):
            if files:
                print(f"== test files run {what}: " + ", ".join(files))
        failed_shards = failed_shards or sorted(results)
    if any(r["durations"] for r in results.values()):
        save_durations(results.values())
    text = ", ".join(f"{n} {k}" for k, n in totals.items() if n) or "no tests ran"
    print(f"== {text} in {wall:.1f} s ({shards} shard{'s' if shards > 1 else ''}; merged JUnit XML: "
          f"{os.path.relpath(OUT)}/junit.xml)")
    if failed_shards:
        print("failing shards: " + ", ".join(f"{i}/{shards}" for i in failed_shards))
        return max([results[i]["returncode"] for i in failed_shards] + [1])
    if all(r["returncode"] == 5 for r in results.values()):
        return 5
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
