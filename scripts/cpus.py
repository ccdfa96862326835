"""How many processors this process may use: the fewer of the cores its
affinity allows (taskset, CPU sets) and the CPU time its control group's
quota gives (a container's --cpus, a CI runner's CPU limit: cgroup v1
cpu.cfs_quota_us over cpu.cfs_period_us, cgroup v2 cpu.max, the group's
own and its parents'), rounded up, at least 1.  Everything that sizes work
to the machine (test shards and slots, rows run ahead, compile jobs, ctest
and fuzz jobs) asks here: a quota of 2 CPUs on a machine showing 8 cores
runs 2 cores' worth of work, and work sized to 8 only waits for it.

    python3 scripts/cpus.py            # the number
    python3 scripts/cpus.py --explain  # and where it comes from
    python3 scripts/cpus.py --measure  # the CPUs measured now
    python3 scripts/cpus.py --pin PID  # keep PID on the cores its quota pays for

A quota smaller than the cores the affinity allows is spent by every core
at once: with more threads running than the quota's CPUs, the group spends
its quota early in each of the controller's periods and then stands still,
every thread of it, until the next period (tens of milliseconds each
time), and work running truly side by side costs more CPU than the same
work taking turns (contended locks, caches).  So the test command keeps
itself on as many cores as its quota pays for (`--pin`): the least busy of
the affinity's cores, measured for a moment.  Without a quota, or with one
that pays for every core, the affinity is left alone.

A virtual machine whose host limits its CPU (vCPUs throttled or shared on
the host) shows neither: it shows all its cores and no quota, and work sized
to them waits in the host's queue.  So a run measures once what it gets
(`--measure`: every core it may use kept busy for half a second, less
the share of their time the host took, which the machine's kernel counts
as stolen) and exports it as VELKOR_CPU_CAPACITY,
which everything that asks here counts as a third bound.

The files are read below `root` ("/" normally), so that a test can lay out
a control group hierarchy of its own."""
import math
import os
import re
import sys
import time

# The measured CPU a run gets (`--measure`), exported by the test command.
CAPACITY = "VELKOR_CPU_CAPACITY"
# The wall time the measure keeps the cores busy: several of a CPU
# controller's periods (100 ms by default), so that a limit shows.
MEASURE_SECONDS = 0.5


def affinity_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _unescape(field):
    """A mountinfo path: spaces and the like are written as \\ooo."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def _mounts(root):
    """(kind, mount root, mount point) of the cgroup file systems that hold
    the cpu controller: kind 1 for a v1 hierarchy, 2 for the unified one."""
    found = []
    for line in (_read(os.path.join(root, "proc/self/mountinfo")) or "").splitlines():
        fields = line.split()
        try:
            sep = fields.index("-")
            fstype, options = fields[sep + 1], fields[sep + 3]
        except (ValueError, IndexError):
            continue
        if fstype == "cgroup2":
            found.append((2, _unescape(fields[3]), _unescape(fields[4])))
        elif fstype == "cgroup" and "cpu" in options.split(","):
            found.append((1, _unescape(fields[3]), _unescape(fields[4])))
    return found


def _groups(root):
    """This process's group path per hierarchy: 2 for the unified one's, 1
    for the v1 hierarchy holding the cpu controller."""
    groups = {}
    for line in (_read(os.path.join(root, "proc/self/cgroup")) or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if parts[0] == "0" and parts[1] == "":
            groups[2] = parts[2]
        elif "cpu" in parts[1].split(","):
            groups[1] = parts[2]
    return groups


def _limit(kind, folder):
    """The CPUs one group's quota gives, or None for no quota."""
    if kind == 2:
        text = _read(os.path.join(folder, "cpu.max"))
        words = text.split() if text else []
        if len(words) == 2 and words[0] != "max":
            quota, period = words
        else:
            return None
    else:
        quota, period = (_read(os.path.join(folder, name)) for name in ("cpu.cfs_quota_us", "cpu.cfs_period_us"))
        if quota is None or period is None:
            return None
    try:
        quota, period = int(quota), int(period)
    except ValueError:
        return None
    return quota / period if quota > 0 and period > 0 else None


def quota(root="/"):
    """(CPUs, file) of the tightest quota on this process's group and its
    parents, in any hierarchy holding the cpu controller; (None, None)
    without one."""
    groups = _groups(root)
    best = (None, None)
    for kind, mount_root, mount_point in _mounts(root):
        group = groups.get(kind)
        if group is None:
            continue
        # The mount shows the hierarchy from mount_root down (a container
        # sees its own group as the root); a group outside it is read at
        # the mount point.
        rel = os.path.relpath(group, mount_root)
        folder = os.path.join(root, mount_point.lstrip("/"))
        top = folder
        if not rel.startswith(".."):
            folder = os.path.normpath(os.path.join(folder, rel))
        while True:
            cpus = _limit(kind, folder)
            if cpus is not None and (best[0] is None or cpus < best[0]):
                best = (cpus, folder)
            if os.path.normpath(folder) == os.path.normpath(top):
                break
            folder = os.path.dirname(folder)
    return best


def capacity(environ=None):
    """The CPUs a measure found (VELKOR_CPU_CAPACITY), or None when there
    is none or it is no positive number."""
    text = (os.environ if environ is None else environ).get(CAPACITY, "")
    try:
        cpus = float(text)
    except ValueError:
        return None
    return cpus if math.isfinite(cpus) and cpus > 0 else None


def usable(root="/", affinity=None, environ=None):
    """The processors this process may use (at least 1): the fewest of its
    affinity's cores (`affinity`, a set, in place of this process's), its
    quota, rounded up, and the measured capacity, rounded to the nearest."""
    cores = len(affinity) if affinity is not None else affinity_cores()
    cpus, _ = quota(root)
    if cpus is not None:
        cores = min(cores, math.ceil(cpus))
    measured = capacity(environ)
    if measured is not None:
        cores = min(cores, round(measured))
    return max(1, cores)


def _cpu_times(root="/"):
    """The machine's CPU time so far, in clock ticks: (all, stolen), from
    /proc/stat's first line (user, nice, system, idle, iowait, irq,
    softirq, steal); None where it cannot be read."""
    words = ((_read(os.path.join(root, "proc/stat")) or "").splitlines() or [""])[0].split()
    if len(words) < 9 or words[0] != "cpu":
        return None
    try:
        ticks = [int(w) for w in words[1:9]]
    except ValueError:
        return None
    return sum(ticks), ticks[7]


def measure(cores, seconds=MEASURE_SECONDS, root="/"):
    """The CPUs that `cores` cores give while each is kept busy for
    `seconds`: the cores less the share of their time the host took for
    others (the stolen time a virtual machine's kernel counts).  Other
    processes of this machine take nothing from it: they run on the same
    cores, and a run sized by them shares the cores with them as any work
    does."""
    start = time.monotonic()
    before = _cpu_times(root)
    pids = []
    try:
        for _ in range(cores):
            pid = os.fork()
            if pid == 0:
                try:
                    while time.monotonic() < start + seconds:
                        pass
                finally:
                    os._exit(0)
            pids.append(pid)
    finally:
        for pid in pids:
            os.waitpid(pid, 0)
    after = _cpu_times(root)
    if before is None or after is None or after[0] <= before[0]:
        return float(cores)
    stolen = (after[1] - before[1]) / (after[0] - before[0])
    return cores * (1 - min(max(stolen, 0.0), 1.0))


def _busy_ticks(root="/"):
    """Each core's busy time so far (all but idle and iowait), in clock
    ticks, from /proc/stat's per-core lines: {core: ticks}."""
    busy = {}
    for line in (_read(os.path.join(root, "proc/stat")) or "").splitlines():
        words = line.split()
        if len(words) < 6 or not re.fullmatch(r"cpu\d+", words[0]):
            continue
        try:
            ticks = [int(w) for w in words[1:]]
        except ValueError:
            continue
        busy[int(words[0][3:])] = sum(ticks) - ticks[3] - ticks[4]
    return busy


PIN_SAMPLE_SECONDS = 0.3


def pin_cores(root="/", affinity=None, seconds=PIN_SAMPLE_SECONDS):
    """The cores to keep a run on under a quota smaller than its affinity's
    cores: as many as the quota pays for (rounded up), the least busy over
    `seconds` first (the lower number among equals); None when the quota
    pays for every core or there is none."""
    allowed = set(affinity) if affinity is not None else set(os.sched_getaffinity(0))
    cpus, _ = quota(root)
    if cpus is None or math.ceil(cpus) >= len(allowed):
        return None
    before = _busy_ticks(root)
    if seconds > 0:
        time.sleep(seconds)
    after = _busy_ticks(root)
    load = {c: after.get(c, 0) - before.get(c, 0) for c in allowed}
    return set(sorted(allowed, key=lambda c: (load[c], c))[:max(1, math.ceil(cpus))])


def main(args):
    if args and args[0] == "--measure":
        # the CPUs the cores this process may use give it now
        cores = usable(environ={})
        print(f"{measure(cores):.2f}")
    elif args and args[0] == "--pin":
        pid = int(args[1]) if len(args) > 1 else 0
        try:
            cores = pin_cores(affinity=os.sched_getaffinity(pid))
            if cores is not None:
                os.sched_setaffinity(pid, cores)
                print(f"== kept on cores {','.join(map(str, sorted(cores)))}: the CPU quota pays for {len(cores)}")
        except OSError as e:  # a process that may not set its affinity runs as it is
            print(f"== the cores left as they are: {e}", file=sys.stderr)
    elif args and args[0] == "--explain":
        cpus, where = quota()
        limit = f"a quota of {cpus:g} CPUs ({where})" if cpus is not None else "no CPU quota"
        measured = capacity()
        got = f", {measured:g} CPUs measured ({CAPACITY})" if measured is not None else ""
        print(f"{usable()} usable: {affinity_cores()} cores in the affinity, {limit}{got}")
    else:
        print(usable())


if __name__ == "__main__":
    main(sys.argv[1:])
