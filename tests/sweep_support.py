"""The bad-input sweep (tests/test_sweep_*.py): wrong values in every place
of every callable of the four modules, on uninitialised objects and on live
simulator objects, also after their attributes were replaced by values of
the wrong type.

Each group of calls runs in a child process with faulthandler on and a
watchdog per call; the child notes each call before it makes it, so a crash
or a hang is named by its call in the failure text, and the rest of the
group runs on in a fresh child.  A call may raise any ordinary exception; it
may not crash the process, hang, raise SystemError or a RuntimeError
carrying a C++ conversion error, or return normally with an error still set.
The groups are spread over a few test files, so the shards of the suite
share the work.

The child side:

    python sweep_support.py GROUP START PROGRESS

Builds the calls of one group, deterministically, and makes them from index
START on.  Before each call it writes "B <index> <description>" to the
progress file and flushes it, so a parent that sees the child die (by a
signal, or stopped by the parent when a call takes too long) knows which
call it was; a call
that fails the sweep's rules writes "F <index> <description>\\t<failure>".
The last line of a finished run is "DONE".

A call passes when it returns or raises an ordinary exception.  It fails when
it raises SystemError, raises RuntimeError with the text of a C++ conversion
or library error, or returns normally with a Python error still set.
"""
import collections
import ctypes
import enum
import faulthandler
import gc
import inspect
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

MODULE_NAMES = ("Toolkin", "_PortdevBase", "_Mimicor", "_Portdev")

# Texts of a C++ error that escaped as RuntimeError instead of the host's own
# TypeError/OverflowError/ValueError.
CXX_ERROR = re.compile(r"bad_cast|conversion error|std::|nanobind|basic_string|bad_variant|stoi|stol|stod")

# A sweep under the sanitizers (scripts/sanitize sets ASAN_OPTIONS) runs
# several times slower.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ


def _self_dict():
    d = {}
    d["self"] = d
    return d


def _self_list():
    v = []
    v.append(v)
    return v


def _returns_one(*args, **kwargs):
    return 1


# The wrong values, each with the name the failure text shows.
VALUES = [
    ("None", None),
    ("1", 1),
    ("-1", -1),
    ("1.5", 1.5),
    ("True", True),
    ("2**64", 2**64),
    ("-2**63-1", -2**63 - 1),
    ("2**61", 2**61),
    ("nan", math.nan),
    ("'a\\udcffb'", "a\udcffb"),
    ("''", ""),
    ("b''", b""),
    ("b'\\xff'*2**18", b"\xff" * (1 << 18)),
    ("[]", []),
    ("[1]", [1]),
    ("{}", {}),
    ("object()", object()),
    ("dict holding itself", _self_dict()),
    ("list holding itself", _self_list()),
    ("function returning 1", _returns_one),
]
if SANITIZED:
    VALUES = [(n, v) if not isinstance(v, bytes) or len(v) < 1024 else ("b'\\xff'*2**12", v[:4096])
              for n, v in VALUES]

# Values given to the parameters not under test (a parameter's own default
# is used where it has one): one run with numbers, one with text, one with
# bytes, so a wrong value in one place is reached behind plausible others.
FILLS = [1, "x", b"\x01\x02"]

# Values for parameters of these names wherever a plausible value is given:
# a stream started on the way samples often enough to stop at once.
PLAUSIBLE = {"sampleTimeMs": 5}

# Values an attribute of a live object is replaced by before its methods run.
REPLACEMENTS = [("None", None), ("[]", []), ("1", 1)]

# Callables never called, by name, qualified name or a word in their name.
SKIP_NAMES = {
    # Waits out a delay given in seconds before the event arrives.
    "_triggerEvent",
    # Pings every address of a sequence: a long one takes as long as its pings.
    "_checkMacs",
    # Sleeps until a deadline given in seconds.
    "Toolkin._benchDeadlineSleeper",
    # The shared event loop's thread body: runs the loop until it is stopped
    # (called while the loop thread has not yet started it, it runs on the
    # calling thread for good).
    "_run_event_loop",
    # Process-wide seams the sweep itself set to loopback and no ports; a
    # wrong value would let later calls reach the host's interfaces.
    "_PortdevBase._setHostInterfaces", "_PortdevBase._setSerialPorts",
    "_PortdevBase._setPinger", "_PortdevBase._setMacLookup",
    # The HTTP client's own connection pool constructor, which the drivers'
    # pool class inherits: it fills a queue with a place for each of
    # `maxsize` connections, however many that is.
    "_PortdevBase.HttpBaseDriver._MasterConnectionPool.__init__",
}
# Waits and sleeps block by design, however wrong their arguments.
SKIP_WORDS = re.compile(r"wait|sleep|serve_forever|mainloop|join", re.I)
# Outside the simulator these reach for a master: discovery with its
# time-outs, connections, blinking, listeners, port scans.
SKIP_WORDS_REAL = re.compile(r"discover|connect|blink|listen|scan", re.I)


# --- world: the process-wide set-up and the live simulator objects ----------

T = B = M = P = D = None


def load():
    global T, B, M, P, D
    import description as D  # noqa: F811  (the example device description)
    import velkor.base.Toolkin as T  # noqa: F811
    import velkor.base._PortdevBase as B  # noqa: F811
    import velkor.base._Mimicor as M  # noqa: F811
    import velkor.base._Portdev as P  # noqa: F811
    quiet_process()


class FrontEnd:
    def __init__(self):
        self._logger = D.RecordingLogger()


def quiet_process():
    """The seams that keep every driver on loopback and away from serial ports."""
    B._setHostInterfaces([(socket.AF_INET, "127.0.0.254", "255.255.255.255", "127.0.0.254")])
    B._setSerialPorts([])
    T.CommonDriverManager.iodd = FrontEnd()
    # A base driver that a wrong call left unclosable stays registered: each
    # world starts with an empty registry.
    B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
    B.IoddBaseDriver.globalStat = T.Statistics([M.Sim])


class World:
    """The simulator with its master connected and a described device at
    port 2, connected; the event timer off."""

    def __init__(self):
        quiet_process()
        self.base = M.SimBaseDriver()
        self.master = self.base.getMaster("sim", options={"eventCheckPeriod": 0.05})
        self.master.connect()
        self.master.eventCheckPeriod = 0
        self.dev = self.master.createSimDevice(2, D.described())
        self.dev.connect()
        self._roles = self._find_roles()

    def roles(self):
        """The objects of the world by name, as they were when it was made
        (a call may replace the attributes they were found through)."""
        return self._roles

    def _find_roles(self):
        m, d = self.master, self.dev
        return {
            "base": self.base, "master": m, "master.core": m.core, "master.commands": m.commands,
            "master.stat": m.stat, "master.events": m.events, "master.events[2]": m.events[2],
            "device": d, "device.core": d.core, "device.stat": d.stat,
            "device.stat.receiveDuration": d.stat.receiveDuration,
            "globalStat": B.IoddBaseDriver.globalStat,
        }

    def close(self):
        for step in (lambda: self.dev.disconnect(), lambda: self.master.disconnect(force=True),
                     lambda: self.base.close()):
            try:
                step()
            except BaseException:
                pass


# --- enumeration -------------------------------------------------------------

def modules():
    return [sys.modules["velkor.base." + n] for n in MODULE_NAMES]


def own_classes():
    """(qualified name, class) of every class the modules define, nested
    classes (enumerations) included, in a fixed order."""
    seen, out = set(), []

    def visit(qual, cls):
        if id(cls) in seen or not (cls.__module__ or "").startswith("velkor.base"):
            return
        seen.add(id(cls))
        out.append((qual, cls))
        for name, v in sorted(vars(cls).items()):
            if isinstance(v, type):
                visit(qual + "." + name, v)

    for mod in modules():
        short = mod.__name__.rsplit(".", 1)[1]
        for name, v in sorted(vars(mod).items()):
            if isinstance(v, type) and v.__module__ == mod.__name__:
                visit(short + "." + name, v)
    return out


# Base drivers of the network families, made without reaching any master.
FAMILY_BASES = ("TmgIpBaseDriver", "RestIpBaseDriver", "IfmIpBaseDriver", "TurckIpBaseDriver",
                "Iq2IpBaseDriver", "AerwinIpBaseDriver")
LOOPBACK_OPTIONS = {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]}


def family_bases():
    out = []
    for name in FAMILY_BASES:
        try:
            out.append(getattr(P, name)(None, LOOPBACK_OPTIONS))
        except Exception:
            pass
    return out


def reachable_classes(objects):
    """Classes of the objects' attributes and their items that no module
    names (per-port lists, event queues, stream buffers)."""
    named = {id(c) for _, c in own_classes()}
    out = {}

    def note(v):
        note_type(type(v))

    def note_type(t):
        module = vars(t).get("__module__")
        module = module if isinstance(module, str) else ""
        if module == "collections" and t not in vars(collections).values() or \
                module.startswith("velkor.base") and id(t) not in named:
            out.setdefault(module.rsplit(".", 1)[-1] + "." + t.__qualname__, t)

    # Types made from a C spec are found among the collected objects only.
    for t in gc.get_objects():
        if isinstance(t, type):
            note_type(t)
    for obj in objects:
        note(obj)
        for v in getattr(obj, "__dict__", {}).values():
            note(v)
            items = v.values() if isinstance(v, dict) else v if isinstance(v, (list, tuple)) else ()
            for item in list(items):
                note(item)
    return sorted(out.items())


def is_own(v):
    """A callable of the package (not one object or type already has)."""
    if isinstance(v, (staticmethod, classmethod)):
        v = v.__func__
    if isinstance(v, property):
        return True
    if isinstance(v, (types.WrapperDescriptorType, types.MethodWrapperType, types.MethodDescriptorType,
                      types.ClassMethodDescriptorType, types.GetSetDescriptorType,
                      types.MemberDescriptorType)):
        return False
    return callable(v) and not isinstance(v, type)


def skipped(qual, real_family):
    name = qual.rsplit(".", 1)[-1]
    if name in SKIP_NAMES or qual in SKIP_NAMES or SKIP_WORDS.search(name):
        return True
    return real_family and bool(SKIP_WORDS_REAL.search(name))


def real_family(cls):
    """Classes that talk to real masters: anything but the simulator and the
    toolkit's helpers."""
    return cls.__module__ in ("velkor.base._Portdev", "velkor.base._PortdevBase") and not issubclass(
        cls, BaseException) and not isinstance(cls, enum.EnumMeta)


# --- calls -------------------------------------------------------------------

class Call:
    __slots__ = ("desc", "target", "args", "kwargs", "world")

    def __init__(self, desc, target, args=(), kwargs=None, world=None):
        self.desc, self.target, self.args, self.kwargs = desc, target, args, kwargs or {}
        self.world = world


_names = {id(v): n for n, v in VALUES}


def show(v):
    if id(v) in _names:
        return _names[id(v)]
    text = repr(v) if isinstance(v, (int, float, str, bytes, bool, type(None))) else "<%s>" % type(v).__name__
    return text if len(text) <= 40 else text[:37] + "..."


def describe(label, args, kwargs):
    parts = [show(a) for a in args] + ["%s=%s" % (k, show(v)) for k, v in kwargs.items()]
    return "%s(%s)" % (label, ", ".join(parts))


def parameters(fn):
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return [inspect.Parameter("args", inspect.Parameter.VAR_POSITIONAL)]


def argument_calls(label, target, params, values=VALUES, fills=FILLS, world=None):
    """Calls of `target` with each wrong value in each place, the others
    plausible; wrong arity; an unknown keyword; every place the same wrong
    value."""
    P_ = inspect.Parameter
    pos = [p for p in params if p.kind in (P_.POSITIONAL_ONLY, P_.POSITIONAL_OR_KEYWORD)]
    kwonly = [p for p in params if p.kind == P_.KEYWORD_ONLY]
    var_pos = any(p.kind == P_.VAR_POSITIONAL for p in params)
    var_kw = any(p.kind == P_.VAR_KEYWORD for p in params)
    required = [p for p in pos if p.default is P_.empty]
    seen, out = set(), []

    def add(args, kwargs=None):
        kwargs = kwargs or {}
        key = tuple(id(a) for a in args) + tuple((k, id(v)) for k, v in kwargs.items())
        if key not in seen:
            seen.add(key)
            out.append(Call(describe(label, args, kwargs), target, tuple(args), kwargs, world))

    def filled(fill):
        return plausible(pos, fill)

    if required:
        add(())
    if not var_pos:
        add([1] * (len(pos) + 1))
    if not var_kw:
        add(filled(1), {"unknownKeyword": 1})
    for fill in fills:
        base = filled(fill)
        for i in range(len(pos)):
            for _, v in values:
                args = list(base)
                args[i] = v
                add(args)
        for p in kwonly:
            for _, v in values:
                add(base, {p.name: v})
        if var_pos:
            for _, v in values:
                add(base + [v])
    if len(pos) > 1:
        for _, v in values:
            add([v] * len(pos))
    return out


def class_calls(qual, cls, obj):
    """Calls of the class itself and of everything it defines, on `obj` (an
    instance, or None when none could be made)."""
    out = []
    real = real_family(cls)
    if not isinstance(cls, enum.EnumMeta) and not skipped(qual + ".__init__", real):
        out += argument_calls(qual, cls, parameters(cls))
    for name, v in sorted(vars(cls).items()):
        q = qual + "." + name
        if name in ("__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__", "__del__") \
                or not is_own(v) or skipped(q, real):
            continue
        if isinstance(v, property):
            if obj is not None:
                out.append(Call("getattr(%s, %r)" % (qual + "()", name), getattr, (obj, name)))
                if v.fset is not None:
                    for n, val in VALUES:
                        out.append(Call("setattr(%s, %r, %s)" % (qual + "()", name, n), setattr,
                                        (obj, name, val)))
            continue
        if isinstance(v, (staticmethod, classmethod)):
            fn = getattr(cls, name)
        elif obj is not None:
            try:
                fn = getattr(obj, name)
            except Exception:
                continue
        else:
            continue
        out += argument_calls(q, fn, parameters(fn))
    return out


def uninitialised(cls):
    if isinstance(cls, enum.EnumMeta):
        members = list(cls)
        return members[0] if members else None
    try:
        return cls.__new__(cls)
    except Exception:
        return None


# --- groups ------------------------------------------------------------------

def group_module(short):
    """Module functions, and every class of the module: called, its static and
    class methods, and its methods and properties on an uninitialised
    instance."""
    mod = sys.modules["velkor.base." + short]
    out = []
    for name, v in sorted(vars(mod).items()):
        q = short + "." + name
        if callable(v) and not isinstance(v, type) and is_own(v) and not skipped(q, False) \
                and name not in ("__getattr__", "__dir__"):
            out += argument_calls(q, v, parameters(v))
    for qual, cls in own_classes():
        if qual.split(".", 1)[0] == short:
            out += class_calls(qual, cls, uninitialised(cls))
    return out


def group_reachable():
    world = World()
    bases = family_bases()
    out = []
    for qual, cls in reachable_classes(list(world.roles().values()) + bases):
        out += class_calls(qual, cls, uninitialised(cls))
    for b in bases:
        b.close()
    world.close()
    return out


_world = None


class live:
    """A method of a role's object in the current world, looked up when called."""
    __slots__ = ("role", "name")

    def __init__(self, role, name):
        self.role, self.name = role, name

    def resolve(self):
        return getattr(_world.roles()[self.role], self.name)


def methods_of(obj):
    cls = type(obj)
    out = []
    for name in sorted(dir(cls)):
        if name.startswith("__") and name not in ("__init__", "__call__", "__getitem__", "__setitem__",
                                                  "__len__", "__iter__", "__contains__", "__eq__",
                                                  "__repr__", "__str__", "__bool__", "__hash__"):
            continue
        v = inspect.getattr_static(obj, name)
        if is_own(v) and not isinstance(v, property) and not skipped(name, False):
            out.append(name)
    return out


def group_live(roles):
    """Every method of the live simulator objects of `roles`, each in a fresh
    world, with the wrong values."""
    world = World()
    out = []
    for role in roles:
        obj = world.roles()[role]
        for name in methods_of(obj):
            fn = getattr(obj, name)
            label = "%s.%s" % (role, name)
            for c in argument_calls(label, live(role, name), parameters(fn), world=label):
                out.append(c)
    world.close()
    return out


# Attributes not replaced: with a true value here, disconnecting waits (a
# bounded 3.5 s) for the event callback it says is running.
KEEP_ATTRS = {"_eventTimerCbActive"}

# Methods that end or rebuild what the others use run after them.
LAST = re.compile(r"close|disconnect|unplug|remove|delete|clear|reset|stop|__init__", re.I)


def plausible(params, fill):
    P_ = inspect.Parameter
    return [PLAUSIBLE.get(p.name, fill if p.default is P_.empty else p.default) for p in params
            if p.kind in (P_.POSITIONAL_ONLY, P_.POSITIONAL_OR_KEYWORD)]


def group_replaced(roles):
    """Each attribute of the live objects of `roles` replaced by None, [] and
    1 in a fresh world (and put back before each call, as a method may set
    it); then every method of that object with plausible arguments, and the
    closing steps."""
    world = World()
    out = []
    for role in roles:
        obj = world.roles()[role]
        # No streams here: stopping one waits for its timer, in every world;
        # their arguments are swept on the live objects.
        names = sorted((n for n in methods_of(obj) if "stream" not in n.lower()),
                       key=lambda n: (bool(LAST.search(n)), n))
        params = {n: parameters(getattr(obj, n)) for n in names}
        for attr in sorted(set(vars(obj)) - KEEP_ATTRS):
            for rname, rval in REPLACEMENTS:
                label = "%s.%s = %s; " % (role, attr, rname)
                # First the closing steps alone, then every method and the
                # closing steps after them.
                closing_only = ("replace", role, attr, rname, "closing")
                out += closing_calls(label, closing_only)
                key = ("replace", role, attr, rname, "methods")
                for n in names:
                    for args in {tuple(plausible(params[n], fill)): None for fill in (1, None)}:
                        out.append(Call(label + describe("%s.%s" % (role, n), args, {}), live(role, n),
                                        args, None, key))
                out += closing_calls(label, key)
    world.close()
    return out


def closing_calls(label, key):
    return [Call(label + step + "()", live(role, name), (), kwargs, key)
            for step, role, name, kwargs in (("device.disconnect", "device", "disconnect", {}),
                                             ("master.disconnect", "master", "disconnect", {"force": True}),
                                             ("base.close", "base", "close", {}))]


LIVE_ROLES = {
    "live-master": ["master", "master.commands", "master.stat", "master.events", "master.events[2]"],
    "live-master-core": ["master.core"],
    "live-device": ["device", "device.stat", "device.stat.receiveDuration", "globalStat"],
    "live-device-core": ["device.core", "base"],
}
REPLACED_ROLES = {
    "replaced-base": ["base", "master.commands", "device.stat"],
    "replaced-master": ["master"],
    "replaced-master-core": ["master.core"],
    "replaced-device": ["device", "device.core"],
}
MODULE_GROUPS = ["module:" + n for n in MODULE_NAMES]


def build(group):
    if group.startswith("module:"):
        return group_module(group.split(":", 1)[1])
    if group == "reachable":
        return group_reachable()
    if group in LIVE_ROLES:
        return group_live(LIVE_ROLES[group])
    return group_replaced(REPLACED_ROLES[group])


# --- running (the child) -------------------------------------------------------

_err_occurred = ctypes.pythonapi.PyErr_Occurred
_err_occurred.restype = ctypes.c_void_p
_err_occurred.argtypes = []


def verdict(exc):
    """The failure an exception shows, or None for an ordinary one."""
    if isinstance(exc, SystemError):
        return "SystemError: %s" % exc
    if isinstance(exc, RuntimeError) and CXX_ERROR.search(str(exc)):
        return "RuntimeError: %s" % exc
    return None


def run_call(call):
    try:
        fn = call.target.resolve() if isinstance(call.target, live) else call.target
        fn(*call.args, **call.kwargs)
    except BaseException as exc:  # noqa: B036 - every way out is looked at
        return verdict(exc)
    # A normal return with an error still set: the host's own check of the
    # next C call raises it.
    try:
        left = _err_occurred()
    except BaseException as exc:  # noqa: B036
        return "returned normally with an error set: %s: %s" % (type(exc).__name__, exc)
    if left:
        return "returned normally with an error set"
    return None


def enter_world(key):
    global _world
    if _world is not None:
        _world.close()
        _world = None
        stop_left_timers()
    if key is None:
        return
    _world = World()
    if key[0] == "replace":
        replace(key)


def stop_left_timers():
    """Cancels the timers a world left running.  A wrong call can cut a
    timer loose from its master (a second __init__ of a live master drops
    its running event timer), which then ticks for the life of the process:
    a long group would otherwise end with hundreds of them, each taking the
    GIL once a period beside every later call."""
    for t in threading.enumerate():
        if isinstance(t, T.RepeatTimer):
            try:
                t.cancel()
            except Exception:
                pass


def replace(key):
    _, role, attr, rname, _ = key
    try:
        setattr(_world.roles()[role], attr, dict(REPLACEMENTS)[rname])
    except Exception:
        pass


def watched():
    """What a child shows when its parent stops it: every thread's stack on
    SIGABRT, the calling thread's alone on STACK_SIGNAL (see run_child)."""
    faulthandler.enable(all_threads=True)
    faulthandler.register(STACK_SIGNAL, all_threads=False)


def main():
    group, start, progress = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    out = open(progress, "a", buffering=1, encoding="utf-8", errors="backslashreplace")
    watched()
    load()
    calls = build(group)
    out.write("N %d\n" % len(calls))
    current = object()
    for i in range(start, len(calls)):
        call = calls[i]
        if call.world != current:
            enter_world(call.world)
            current = call.world
        elif call.world and call.world[0] == "replace":
            replace(call.world)
        desc = call.desc.replace("\n", "\\n")
        out.write("B %d %s\n" % (i, desc))
        out.flush()
        failure = run_call(call)
        if failure:
            out.write("F %d %s\t%s\n" % (i, desc, failure.replace("\n", "\\n")))
            quiet_process()
    enter_world(None)
    out.write("DONE\n")
    out.flush()
    # Threads a wrong call left running must not hold the process.
    os._exit(0)


# --- the parent: the children of one group and their failures --------------

SUPPORT = os.path.abspath(__file__)
# Time limits of one call (or a child's start): the time the parent saw
# the child wait on itself, and the CPU time the child used, without
# progress.  Neither grows with the machine's load.  The sanitized build
# runs several times slower.
SLOW = 6 if SANITIZED else 1
PER_CALL = 10 * SLOW
PER_CALL_WORK = 60 * SLOW
# How often the parent looks at a child.
POLL = 0.2
# A group whose children keep dying is reported after this many.
MAX_CHILDREN = 40


def death(returncode, hung):
    if hung:
        return hung[0]
    if returncode < 0:
        try:
            return "killed by %s" % signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal %d" % -returncode
    return "exit status %d" % returncode


# The signal on which the child writes the calling thread's stack alone:
# the dump of every thread on SIGABRT stops after a hundred threads, and the
# calling thread, the oldest, comes last.
STACK_SIGNAL = signal.SIGUSR1
# faulthandler's headers of one thread's stack.
STACK_HEADER = re.compile(r"^(Stack|Current thread 0x[0-9a-f]+|Thread 0x[0-9a-f]+) \(most recent call first\):$")


def trace(stderr, hung=False, lines=25):
    """What the child wrote that shows where it was: the calling thread's
    stack in full, the other threads counted by their innermost frame, and
    the last lines of anything else (a sanitizer's note, a C++ message)."""
    kept = [line for line in stderr.splitlines()
            if line.strip() and "Warning" not in line and "return self." not in line]
    other, stacks, stack = [], [], None
    for line in kept:
        header = STACK_HEADER.match(line)
        if header:
            stack = [line]
            stacks.append(stack)
        elif stack is not None and line.startswith("  "):
            stack.append(line)
        else:
            stack = None
            other.append(line)
    calling = sorted((s for s in stacks if not s[0].startswith("Thread ")), key=len, reverse=True)
    rest = [s for s in stacks if s[0].startswith("Thread ")]
    out = other[-lines:]
    # The stack the child wrote on STACK_SIGNAL is the calling thread's, and
    # so is the dump's "Current thread" (where the dump reaches it): the
    # longer of the two.
    out += calling[0] if calling else []
    if rest:
        innermost = collections.Counter(s[1].strip() if len(s) > 1 else "(no frame)" for s in rest)
        out.append("%d other threads, by innermost frame:" % len(rest))
        out += ["  %d x %s" % (n, frame) for frame, n in innermost.most_common(8)]
    if hung:
        out.append(hung[1])
    return "\n    ".join(out)


def threads_now(pid):
    """The child's threads as the kernel sees them: how many, and the calling
    thread's state and wait channel beside the others' (a hang blocked in
    the kernel shows here when no Python frame shows it)."""
    states = collections.Counter()
    main = "gone"
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return "threads: gone"
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rpartition(")")[2].split()[0]
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                wchan = f.read().strip() or "-"
        except (OSError, IndexError):
            continue
        if tid == str(pid):
            main = "%s %s" % (state, wchan)
        else:
            states["%s %s" % (state, wchan)] += 1
    return "threads: %d; calling thread: %s; others: %s" % (
        len(tids), main, ", ".join("%d x %s" % (n, k) for k, n in states.most_common(4)) or "none")


def native_frames(pid, depth=30):
    """The calling thread's C and C++ frames, where the machine has gdb: a
    wait inside the extension (a destructor the garbage collection runs,
    a lock) shows there, not among the Python frames."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return []
    try:
        out = subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "thread apply 1 bt %d" % depth],
                             capture_output=True, text=True, errors="replace", timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    frames = []
    for line in out.splitlines():
        if line.startswith("#"):
            name = re.sub(r"^#\d+\s+(0x[0-9a-f]+ in )?", "", line)
            name = re.split(r" \(| from | at ", name, maxsplit=1)[0]
            frames.append("  " + (name if len(name) <= 160 else name[:157] + "..."))
    return ["native frames of the calling thread:"] + frames if frames else []


def signal_calling_thread(pid, sig):
    """Sends `sig` to the child's calling (main) thread itself, not to
    whichever of its threads the kernel picks."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.tgkill(pid, pid, int(sig)) == 0:
            return
    except (AttributeError, OSError):
        pass
    os.kill(pid, sig)


def busy_seconds(pid):
    """The seconds the child's threads have run or waited for a core: they
    grow while it works or the machine keeps it from working, and stand
    still while it waits on itself."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ran, waited = f.read().split()[:2]
            total += int(ran) + int(waited)
    except (OSError, ValueError):
        pass
    return total / 1e9


def cpu_seconds(pid):
    """The CPU time the child has used, its ended threads' included."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def calling_thread_state(pid):
    """The kernel's state letter of the child's calling (main) thread: R
    while it runs or waits for a core, D while the kernel keeps it (a page
    read back from disk), S while it waits on something of its own."""
    try:
        with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
            return f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return "?"


# A child that used or wanted at least this share of a core over a look is
# working (a slow import, a loaded machine), not hung.  The kernel adds the
# time a thread waited for a core only once it gets one, so a thread kept
# waiting through a whole look shows nothing then: a calling thread found
# runnable (or held by the kernel) in this share of the look's samples is
# working too.
WORKING_SHARE = 0.25


def run_child(group, start, progress, stderr_path):
    """Runs one child from call `start`; returns (exit status, hung): hung
    is false, or why the child was stopped and its threads as they were.  A
    call (or the child's start) that keeps the child waiting longer than
    PER_CALL, or working longer than PER_CALL_WORK of its CPU time, without
    progress, is stopped with SIGABRT, on which faulthandler shows where it
    was.  The time the child spends waiting for a core on a loaded machine
    is neither.  A child is waiting when its calling thread sleeps on
    something of its own and its threads together neither run nor wait for
    a core; PER_CALL counts only the time this process was there to see it
    wait."""
    cmd = [sys.executable, "-X", "faulthandler", SUPPORT, group, str(start), str(progress)]
    # No display, whatever an earlier test of the run set up: a plot call
    # opens no window, and a toolkit that cannot start one (Qt without its
    # platform libraries aborts) is not what the sweep looks for.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(cmd, cwd=progress.parent, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env)
    looked_at = last = time.monotonic()
    seen = -1
    worked_from = cpu = cpu_seconds(proc.pid)
    busy = busy_seconds(proc.pid)
    samples = runnable = 0
    # The time the child was watched waiting since its last progress or
    # work.  A look that comes late (the machine kept this process from
    # looking) adds no more than two polls: what was not watched is not
    # counted as waiting.
    waited = 0.0
    while True:
        try:
            return proc.wait(POLL), False
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        waited += min(now - last, 2 * POLL)
        last = now
        size = progress.stat().st_size if progress.exists() else 0
        if size != seen:
            seen, waited, worked_from = size, 0.0, cpu
        samples += 1
        runnable += calling_thread_state(proc.pid) in ("R", "D")
        if now - looked_at >= 1.0:
            was, busy = busy, busy_seconds(proc.pid)
            cpu = cpu_seconds(proc.pid)
            if busy - was >= WORKING_SHARE * (now - looked_at) or runnable >= WORKING_SHARE * samples:
                waited = 0.0
            looked_at = now
            samples = runnable = 0
        if waited > PER_CALL or cpu - worked_from > PER_CALL_WORK:
            why = ("no answer within %s s" % PER_CALL if waited > PER_CALL
                   else "working without an answer for %s s of CPU time" % PER_CALL_WORK)
            threads = "\n    ".join([threads_now(proc.pid)] + native_frames(proc.pid))
            # The stack is written by the signal's handler, in several
            # writes, before the abort's dump: the abort waits until the
            # child's output has grown and then stood still, or two seconds.
            sizes = [stderr_path.stat().st_size]
            signal_calling_thread(proc.pid, STACK_SIGNAL)
            for _ in range(20):
                time.sleep(0.1)
                sizes.append(stderr_path.stat().st_size)
                if sizes[-1] == sizes[-2] != sizes[0]:
                    break
            proc.send_signal(signal.SIGABRT)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            return proc.returncode, (why, threads)


def sweep(group, tmp_path):
    """The failures of one group: one line per failing call, with the trace
    of a crash or a hang."""
    failures, start = [], 0
    for child in range(MAX_CHILDREN):
        progress = tmp_path / ("progress-%d.txt" % child)
        stderr_path = tmp_path / ("stderr-%d.txt" % child)
        returncode, hung = run_child(group, start, progress, stderr_path)
        stderr = stderr_path.read_text(errors="replace")
        last, done = None, False
        lines = progress.read_text(encoding="utf-8", errors="replace").splitlines() if progress.exists() else []
        for line in lines:
            kind, _, rest = line.partition(" ")
            if kind == "B":
                last = rest
            elif kind == "F":
                failures.append(rest.partition(" ")[2].replace("\t", ": ", 1))
            elif kind == "DONE":
                done = True
        if done and returncode == 0:
            return failures
        if last is None:
            failures.append("the child ended before its first call (%s):\n    %s"
                            % (death(returncode, hung), trace(stderr, hung)))
            return failures
        index, _, desc = last.partition(" ")
        failures.append("%s: %s\n    %s" % (desc, death(returncode, hung), trace(stderr, hung)))
        start = int(index) + 1
    failures.append("more than %d children died; the rest of the group was not run" % MAX_CHILDREN)
    return failures


def check(group, tmp_path):
    """Runs the group in children; fails the test with every failing call."""
    failures = sweep(group, tmp_path)
    assert not failures, "%d failing calls in %s:\n%s" % (len(failures), group, "\n".join(failures))


if __name__ == "__main__":
    main()
