"""Driver calls of every family cut short, run in a child interpreter
(`python -c "import cut_calls; cut_calls.main(family, case)"`): each case
prints one line per fault it finds and nothing else.

Three ways a call is cut:

* a thread start: the k-th thread that the calling thread starts inside the
  call raises once it runs (KeyboardInterrupt after `start()`), raises in
  `start()` after the spawn (Ctrl-C, a raising SIGUSR1 handler, delivered
  while the host still waits for the thread to begin) or is refused ("can't
  start new thread");
* Ctrl-C at the k-th host function the calling thread enters inside the call
  (a profile hook raises KeyboardInterrupt there), at points spread over the
  whole call;
and after each, what the driver started must not outlive `close()`, which
leaves nothing connected, streaming or registered."""
import contextlib
import faulthandler
import os
import signal
import sys
import threading

import family_masters as F
from family_masters import open_at

HANG = 100          # seconds before a hung child dumps its stacks and ends
CUT_POINTS = 10     # cuts spread over a call's host function entries
ENDS = 5.0          # seconds a stopped thread is given to end

_start = threading.Thread.start
_spawn_name = "_start_joinable_thread" if hasattr(threading, "_start_joinable_thread") else "_start_new_thread"
_spawn = getattr(threading, _spawn_name)
MAIN = threading.main_thread()


class Starts:
    """Records each thread the main thread starts; cuts the k-th such start
    of an armed call the chosen way."""

    def __init__(self):
        self.threads = []
        self.armed = None     # (k, how)
        self.seen = 0
        self.cut = False

    def start(self, thread):
        if threading.current_thread() is not MAIN:
            return _start(thread)
        self.threads.append(thread)
        if self.armed is None:
            return _start(thread)
        self.seen += 1
        k, how = self.armed
        if self.seen != k:
            return _start(thread)
        self.cut = True
        if how == "after start":
            _start(thread)
            raise KeyboardInterrupt
        setattr(threading, _spawn_name, refused if how == "refused" else spawned_then_interrupted)
        try:
            return _start(thread)
        finally:
            setattr(threading, _spawn_name, _spawn)

    @contextlib.contextmanager
    def arm(self, k, how):
        self.armed, self.seen, self.cut = (k, how), 0, False
        try:
            yield
        finally:
            self.armed = None


def refused(*args, **kwargs):
    raise RuntimeError("can't start new thread")


def interrupt(signum, frame):
    raise KeyboardInterrupt


def spawned_then_interrupted(*args, **kwargs):
    r = _spawn(*args, **kwargs)
    signal.pthread_kill(MAIN.ident, signal.SIGUSR1)   # its handler runs inside start()
    return r


STARTS = Starts()


# Functions of the host's threading module are left out: an error raised
# as one of them begins (a lock's __exit__ in a `with`) leaves the host's
# own lock held, which no code can avoid (the thread starts have a case of
# their own).
HOST_THREADING = threading.__file__


def entered(frame, event):
    return event == "call" and frame.f_code.co_filename != HOST_THREADING


def count_entries(call):
    """How many host functions the calling thread enters during call()."""
    n = [0]

    def count(frame, event, arg):
        if entered(frame, event):
            n[0] += 1
    sys.setprofile(count)
    try:
        call()
    finally:
        sys.setprofile(None)
    return n[0]


@contextlib.contextmanager
def ctrl_c_at(k):
    """Ctrl-C at the k-th host function entered (the hook then goes)."""
    n = [0]

    def cut(frame, event, arg):
        if entered(frame, event):
            n[0] += 1
            if n[0] == k:
                raise KeyboardInterrupt
    sys.setprofile(cut)
    try:
        yield
    finally:
        sys.setprofile(None)


def cut_points(total):
    return sorted({1 + i * max(total - 1, 0) // (CUT_POINTS - 1) for i in range(CUT_POINTS)})


# ---- what every family does


OPTIONS = {"eventCheckPeriod": 0.2}
QUIET = {"eventCheckPeriod": 0}


def connected(make_base, address, options):
    base = make_base()
    return base, base.getMaster(address, options, connect=True)


class Check:
    def __init__(self, family):
        self.family = family

    def fault(self, case, text):
        print("%s: %s" % (case, text), flush=True)

    def after_close(self, case, base, master, threads):
        reg = F.D.commonDrivers
        if reg.checkBaseDriverActive(type(base)):
            self.fault(case, "base driver still registered")
        if reg.getActiveMasterAddresses() or reg.getMasterAddresses():
            self.fault(case, "masters still registered: %r %r" % (reg.getActiveMasterAddresses(),
                                                                  reg.getMasterAddresses()))
        if master is not None:
            if master.connected():
                self.fault(case, "master still connected")
            if master.isStreamingActive():
                self.fault(case, "master still streaming")
        # A thread the driver stopped without waiting for it (a timer it
        # cancelled) ends by itself at once; one that nobody stopped runs on.
        for t in threads:
            if t.is_alive() and t is not threading.current_thread():
                t.join(ENDS)
        left = [t.name for t in threads if t.is_alive()]
        if left:
            self.fault(case, "threads left running: %r" % left)


def close_quietly(base):
    try:
        base.close()
    except Exception as e:
        return e


HOWS = ("after start", "spawned", "refused")


def case_start(family, action):
    """Each thread start of `action` cut each way; then close()."""
    check = Check(family)
    with F.Patches() as mp, F.served(mp, family) as (make_base, address):
        for how in HOWS:
            cut_each_start(check, make_base, address, action, how)


def cut_each_start(check, make_base, address, action, how):
    """Cuts the k-th thread start of `action` `how`, for k = 1, 2, ... while
    the call still starts a k-th thread."""
    k = 1
    while True:
        STARTS.threads.clear()
        connecting = action.startswith("connect")
        base, master = (make_base(), None) if connecting else connected(make_base, address, QUIET)
        case = "%s, start %d %s" % (action, k, how)
        try:
            with STARTS.arm(k, how):
                if connecting:
                    master = base.getMaster(address, QUIET if action == "connect quietly" else OPTIONS,
                                            connect=True)
                elif action == "period":
                    master.eventCheckPeriod = 0.2
                else:
                    master.streamProcessDataStart(1, sampleTimeMs=20)
        except (KeyboardInterrupt, RuntimeError) as e:
            if not STARTS.cut:
                check.fault(case, "failed without a cut: %r" % e)
        else:
            if STARTS.cut and how != "refused":
                check.fault(case, "the interrupt went unseen")
        if not STARTS.cut:
            base.close()
            if k == 1:
                check.fault(case, "started no thread")
            return
        base.close()
        check.after_close(case, base, master, STARTS.threads)
        k += 1


def case_connect(family):
    """A connect cut at spread points, or refused its thread: close(), and a
    new base driver connects at the same address; a serial line is closed."""
    check = Check(family)
    with F.Patches() as mp, F.served(mp, family) as (make_base, address):
        base = make_base()
        total = count_entries(lambda: base.getMaster(address, OPTIONS, connect=True))
        base.close()
        cuts = [("Ctrl-C at call %d" % k, lambda k=k: ctrl_c_at(k)) for k in cut_points(total)]
        cuts.append(("event thread refused", lambda: STARTS.arm(1, "refused")))
        peer_held = len(open_at(address))   # a pseudo-terminal's own end
        for case, cut in cuts:
            STARTS.threads.clear()
            base = make_base()
            try:
                with cut():
                    base.getMaster(address, OPTIONS, connect=True)
            except (KeyboardInterrupt, Exception):
                pass   # the cut, or a family's error the cut became
            base.close()
            check.after_close(case, base, None, STARTS.threads)
            if len(open_at(address)) > peer_held:
                check.fault(case, "serial line left open")
            try:
                again, master = connected(make_base, address, OPTIONS)
            except Exception as e:
                check.fault(case, "a new connect failed: %r" % e)
                continue
            again.close()
            check.after_close(case + ", then again", again, master, STARTS.threads)


def case_close(family):
    """A close cut at spread points while a stream and the event timer run;
    the next close() finishes the job."""
    check = Check(family)
    with F.Patches() as mp, F.served(mp, family) as (make_base, address):

        def streaming():
            base, master = connected(make_base, address, OPTIONS)
            master.streamProcessDataStart(1, sampleTimeMs=20)
            return base, master
        base, master = streaming()
        total = count_entries(base.close)
        for k in cut_points(total):
            case = "close cut at call %d" % k
            STARTS.threads.clear()
            base, master = streaming()
            try:
                with ctrl_c_at(k):
                    base.close()
            except KeyboardInterrupt:
                pass
            err = close_quietly(base)
            if err is not None:
                check.fault(case, "the next close failed: %r" % err)
            check.after_close(case, base, master, STARTS.threads)


def shared_loop_gap(families):
    """The families as test parameters: Ctrl-C inside the shared BLE event
    loop's own steps (its stop, a coroutine's hand-over to the calling
    thread) still leaves the loop behind."""
    import pytest
    return [pytest.param(f, marks=pytest.mark.xfail(reason="the shared event loop's steps cut short"))
            if f == "aerwin-BLE" else f for f in families]


def main(family, case, *args):
    faulthandler.dump_traceback_later(HANG, exit=True)
    signal.signal(signal.SIGUSR1, interrupt)
    threading.Thread.start = lambda thread: STARTS.start(thread)
    {"start": case_start, "connect": case_connect, "close": case_close}[case](family, *args)
    # threads found left running would keep the interpreter from ending
    sys.stdout.flush()
    os._exit(0)
