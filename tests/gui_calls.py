"""The child script of tests/test_gui_calls.py: a simulated device streams
into a plot embedded in a Tk or Qt frame (as the README's blocks do), and the
program's GUI acts on it.

    python gui_calls.py KIT act PLACE ACTION   # a GUI callback ends the plotted stream
    python gui_calls.py KIT window              # a stop inside a figure window's refresh
    python gui_calls.py KIT sleep WHAT          # a sleep during which the window goes
    python gui_calls.py KIT worker WHEN         # a worker's limited stop of a stream without a plot
                                                # (WHEN: loop, sleep, after or plotted)
    python gui_calls.py KIT fork                # a worker forked from a GUI callback waits and stops
    python gui_calls.py KIT fork wait           # a child forked from a callback inside a sleep
    python gui_calls.py qt quit WAIT WHEN       # the last window closes before or during a wait
                                                # (WAIT: sleep or stop; WHEN: before or during)
    python gui_calls.py KIT timed FORM SIZE MS  # how long a sleep and a limited stop take beside a plot
                                                # (FORM: frame, window or number; SIZE: small or large)
    python gui_calls.py KIT interrupt WHERE WAIT  # Ctrl-C during a sleep or a limited stop
                                                # (WHERE: thread, refresh, convert, redraw,
                                                # artist, exit, error; on Tk also entry, report or caught;
                                                # KIT also plain)

KIT is tk or qt (`plain`: a stream without a plot).  PLACE is `poll` (a periodic callback of the program's own)
or `refresh` (a callback that runs inside the plot's refresh: the canvas's
draw).  What each case gave is printed as `key=value` words.  A hang dumps
every thread's stack and ends the child."""
import _thread
import collections
import faulthandler
import functools
import json
import operator
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))

import description  # noqa: E402
import velkor.base.Toolkin as T  # noqa: E402
import velkor.base._PortdevBase as B  # noqa: E402
import velkor.base._Mimicor as M  # noqa: E402

HANG = 60
LONG = 30   # a wait that only a signal ends before the child's limit
D = B.IoddBaseDriver


class FrontEnd:
    _logger = T.Logger(0, "gui calls")


class Tk:
    def __init__(self):
        import tkinter
        self.root = tkinter.Tk()
        self.frame = tkinter.Frame(self.root)
        self.frame.pack(fill="both", expand=True)

    def place(self, canvas):
        canvas.get_tk_widget().pack(fill="both", expand=True)

    def later(self, ms, fn):
        self.root.after(ms, fn)

    def every(self, ms, fn):
        def tick():
            fn()
            self.root.after(ms, tick)
        self.root.after(ms, tick)

    def run(self):
        self.root.mainloop()

    def quit(self):
        self.root.quit()

    def close_window(self):
        self.root.destroy()

    def end(self):
        try:
            self.root.destroy()
        except Exception:  # noqa: BLE001  (destroyed by the case)
            pass


class Qt:
    def __init__(self):
        from PySide6 import QtCore, QtWidgets
        self.QtCore, self.QtWidgets = QtCore, QtWidgets
        self.app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
        self.frame = QtWidgets.QFrame()
        self.timers = []

    def place(self, canvas):
        self.QtWidgets.QVBoxLayout(self.frame).addWidget(canvas)
        self.frame.resize(400, 300)
        self.frame.show()

    def later(self, ms, fn):
        self.QtCore.QTimer.singleShot(ms, fn)

    def every(self, ms, fn):
        timer = self.QtCore.QTimer()
        timer.timeout.connect(fn)
        timer.start(ms)
        self.timers.append(timer)

    def run(self):
        self.app.exec()

    def quit(self):
        self.app.quit()

    def close_window(self):   # closed and deleted at once, its canvas with it
        import shiboken6
        self.frame.close()
        shiboken6.delete(self.frame)

    def end(self):
        for timer in self.timers:
            timer.stop()


def sim_device():
    """A simulator base driver, its master connected, and the example
    description's device on port 1, connected: (base, master, desc, dev)."""
    base = M.SimBaseDriver()
    master = base.getMaster("sim", connect=True)
    desc = description.described()
    dev = master.createSimDevice(1, desc)
    dev.connect()
    return base, master, desc, dev


def setup(kit):
    T.CommonDriverManager.iodd, D.globalStat = FrontEnd(), T.Statistics([M.Sim])
    base, master, desc, dev = sim_device()
    gui = Tk() if kit == "tk" else Qt()
    dev.streamProcessDataStart(sampleTimeMs=10, iodd=desc, plot=gui.frame)
    (canvas,) = master.getPlotCanvas()
    gui.place(canvas)
    return base, master, dev, gui, canvas


def outcome(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001  (the outcome is printed)
        return "%s(%s)" % (type(e).__name__, e)
    return "ok"


def stream_state(master):
    return "stopped=%s streams=%d apps=%d" % (master._pdTimer is None, D.numStreamingActive(), D._numPlotApps)


def act(kit, place, action):
    """A callback of the program's GUI stops, disconnects or closes while the
    plot draws: it returns, and leaves the stream stopped."""
    base, master, dev, gui, canvas = setup(kit)
    actions = {
        "stop": lambda: dev.streamProcessDataStop(),
        "limited": lambda: dev.streamProcessDataStop(maxNumber=len(dev.getStreamTable()) + 20),
        "disconnect": lambda: master.disconnect(force=True),
        "close": lambda: base.close(),
    }
    acted = []

    def run_action():
        acted.append(outcome(actions[action]))
        acted.append(stream_state(master))
        gui.later(300, gui.quit)

    def poll():
        if not acted and len(dev.getStreamTable()) >= 20:
            run_action()

    def drawn(event):
        points = [x for line in canvas.figure.axes[0].lines for x in line.get_xdata() if x == x]
        if not acted and master._plotCbAct and points:
            run_action()

    if place == "poll":
        gui.every(250, poll)
    else:
        canvas.mpl_connect("draw_event", drawn)
    gui.later(20000, gui.quit)
    gui.run()
    print("result=%s" % (acted[0] if acted else "none"), acted[1] if acted else "")
    gui.end()
    if action not in ("disconnect", "close"):
        master.disconnect(force=True)
    if action != "close":
        base.close()


def window(kit):
    """A stream plotted in a figure window of its own (refreshed by the
    plotting library's animation timer) is stopped by a callback inside the
    refresh: it returns, and leaves the stream stopped."""
    import matplotlib.pyplot as plt
    T.CommonDriverManager.iodd, D.globalStat = FrontEnd(), T.Statistics([M.Sim])
    if kit == "qt":
        from PySide6 import QtWidgets
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])  # noqa: F841
    D.setPlotBackend("Tk" if kit == "tk" else "PySide6")
    base, master, desc, dev = sim_device()
    dev.streamProcessDataStart(sampleTimeMs=10, iodd=desc, plot=True)
    acted = []

    def drawn(event):
        if not acted and master._plotCbAct:
            acted.append(outcome(dev.streamProcessDataStop))
    master._pdPlot[0][0].figure.canvas.mpl_connect("draw_event", drawn)
    deadline = time.monotonic() + 20
    while not acted and time.monotonic() < deadline:
        plt.pause(0.1)
    print("result=%s" % (acted[0] if acted else "none"), stream_state(master))
    plt.close("all")
    master.disconnect(force=True)
    base.close()


def sleep(kit, what):
    """A sleep on the GUI thread whose window goes (or whose application
    quits) during it ends at its time; the plot's window gone, the plot is
    no longer counted.  The window goes in the sleep's first round of
    events, its refresh armed: a moment of the clock inside the sleep can
    pass unhandled on a loaded machine, while the first redraw runs past
    the sleep's end."""
    base, master, dev, gui, canvas = setup(kit)
    gui.later(0, gui.quit if what == "quit" else gui.close_window)
    start = time.monotonic()
    D.sleep(2.5)
    print("slept=%.2f" % (time.monotonic() - start), "counted=%d" % D._numPlotApps)
    dev.streamProcessDataStop()
    print(stream_state(master))
    gui.end()
    master.disconnect(force=True)
    base.close()


def worker(kit, when):
    """A stream without a plot, stopped with a limit on a worker thread while
    a plot draws (the GUI thread in its loop, or waiting in sleep) or
    after the plot ended (the GUI thread waiting for the worker); or the
    plotted stream itself stopped there (`plotted`), whose refresh then ends
    on the GUI thread."""
    base, master, dev, gui, canvas = setup(kit)
    other = base.createSimMasterDriver("sim2", 2)
    other.connect()
    dev2 = other.createSimDevice(1, description.described())
    dev2.connect()
    if when == "after":
        D.sleep(0.5)
        dev.streamProcessDataStop()
    print("counted=%d" % D._numPlotApps)
    got = []

    stopped, stopping = (dev, master) if when == "plotted" else (dev2, other)

    def stop_there():
        if stopped is dev2:
            dev2.streamProcessDataStart(sampleTimeMs=10)
        got.append(outcome(lambda: got.append(len(stopped.streamProcessDataStop(maxNumber=50)))))

    thread = threading.Thread(target=stop_there)
    thread.start()
    if when == "loop":
        def poll():
            if not thread.is_alive():
                gui.quit()
        gui.every(50, poll)
        gui.run()
    elif when in ("sleep", "plotted"):
        while thread.is_alive():
            D.sleep(0.1)
    thread.join()
    if when == "plotted":
        # the plot's refresh ends itself on this thread, at its next round
        # (which a loaded machine can hold back well past its period)
        deadline = time.monotonic() + 20
        while (master._plotUpdateTimer is not None or D._numPlotApps) and time.monotonic() < deadline:
            D.sleep(0.1)
        print("left=%d" % D._numPlotApps, "timer=%s" % (master._plotUpdateTimer is None))
    print("result=%s" % got[-1], "rows=%s" % (got[0] >= 50 if len(got) == 2 else None),
          "stopped=%s" % (stopping._pdTimer is None))
    if when in ("loop", "sleep"):
        dev.streamProcessDataStop()
    gui.end()
    other.disconnect(force=True)
    master.disconnect(force=True)
    base.close()


def forked(kit):
    """A worker forked from a callback of the program while the plot draws
    (as `multiprocessing` with "fork" starts one): it sleeps, stops a stream
    of its own with a limit (a wait beside the plot) and stops the plotted
    stream it inherited.  None of the parent's GUI callbacks (the program's
    timer, the plot's refresh) runs in the worker, and the parent's plot goes
    on drawing after it."""
    base, master, dev, gui, canvas = setup(kit)
    parent = os.getpid()
    ran, draws, state = [], [0], {}

    def tick():
        if os.getpid() != parent:
            ran.append("timer")

    def drawn(event):
        if os.getpid() != parent:
            ran.append("refresh")
        else:
            draws[0] += 1

    def work():
        D.sleep(0.5)
        other = base.createSimMasterDriver("sim-worker", 2)
        other.connect()
        dev2 = other.createSimDevice(1, description.described())
        dev2.connect()
        dev2.streamProcessDataStart(sampleTimeMs=10)
        rows = len(dev2.streamProcessDataStop(maxNumber=30))
        dev.streamProcessDataStop()
        return {"ran": ",".join(sorted(set(ran))) or "none", "rows": rows >= 30, "apps": D._numPlotApps,
                "timer": master._plotUpdateTimer is None}

    def poll():
        if "pid" not in state:
            if len(dev.getStreamTable()) < 20:
                return
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    got = work()
                except BaseException as e:  # noqa: BLE001  (reported by the parent)
                    got = {"error": repr(e)}
                os.write(w, json.dumps(got).encode())
                os._exit(0)
            os.close(w)
            state.update(pid=pid, pipe=r)
        elif "status" not in state:
            done, status = os.waitpid(state["pid"], os.WNOHANG)
            if done:
                state.update(status=status, draws=draws[0])
        elif draws[0] > state["draws"] + 2:
            gui.quit()

    canvas.mpl_connect("draw_event", drawn)
    gui.every(20, tick)
    gui.every(100, poll)
    gui.later(40000, gui.quit)
    gui.run()
    got = json.loads(os.read(state["pipe"], 65536).decode()) if "status" in state else {}
    print(" ".join("%s=%s" % kv for kv in got.items()), "status=%s" % state.get("status"),
          "parent=%s" % ("drawing" if draws[0] > state.get("draws", draws[0]) + 2 else "stalled"))
    dev.streamProcessDataStop()
    gui.end()
    master.disconnect(force=True)
    base.close()


def fork_in_wait(kit):
    """A child forked from a callback that a sleep beside the plot runs
    (the toolkit's round of events, while the sleep holds the signals back)
    has the program's signal handlers: Ctrl-C reaches it."""
    base, master, dev, gui, canvas = setup(kit)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    got = {}

    def fork():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            handler = signal.getsignal(signal.SIGINT)
            os.write(w, getattr(handler, "__name__", repr(handler)).encode())
            os._exit(0)
        os.close(w)
        got["handler"] = os.read(r, 200).decode()
        got["status"] = os.waitpid(pid, 0)[1]

    gui.later(0, fork)
    D.sleep(0.5)
    print(" ".join("%s=%s" % kv for kv in got.items()))
    dev.streamProcessDataStop()
    gui.end()
    master.disconnect(force=True)
    base.close()


def quit_(wait, when):
    """A Quit button that lets the stream finish: a callback of the
    program's loop closes the last window just before a driver wait, or
    has it closed during the wait (a timer due at once, which the wait's
    event processing runs); the wait is a sleep or the limited stop of the
    plotted stream.  The program's loop ends all the same (not by the
    guard that quits it after 20 s)."""
    base, master, dev, gui, canvas = setup("qt")
    acted, ended = [], []

    def button():
        if acted or len(dev.getStreamTable()) < 20:
            return
        acted.append(True)
        if when == "before":
            gui.frame.close()
        else:
            gui.later(0, gui.frame.close)
        if wait == "sleep":
            D.sleep(0.5)
        else:
            dev.streamProcessDataStop(maxNumber=len(dev.getStreamTable()) + 30)

    def guard():
        ended.append("guard")
        gui.quit()

    gui.every(100, button)
    gui.later(20000, guard)
    gui.run()
    print("ended=%s" % (ended[0] if ended else "quit"), "stopped=%s" % (master._pdTimer is None))
    gui.end()
    master.disconnect(force=True)
    base.close()


def plotted(kit, form="frame", size="small", ms=10, callback=None):
    """A stream at `ms` plotting into a frame of the program's (placed as the
    README's blocks do), a window of its own (`plot=True`) or a figure by
    number, of the default size or 16x12 in; `plain`: no plot.  Gives the
    canvas the plot draws on (None without a plot)."""
    T.CommonDriverManager.iodd, D.globalStat = FrontEnd(), T.Statistics([M.Sim])
    gui = None
    if kit == "qt":
        from PySide6 import QtWidgets
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])  # noqa: F841
    if form == "frame" and kit != "plain":
        gui = Tk() if kit == "tk" else Qt()
    elif kit != "plain":
        D.setPlotBackend("Tk" if kit == "tk" else "PySide6")
    base, master, desc, dev = sim_device()
    plot = {"frame": gui and gui.frame, "window": True, "number": 7}[form] if kit != "plain" else None
    figure = {"figsize": (16, 12)} if size == "large" else {}
    dev.streamProcessDataStart(sampleTimeMs=ms, iodd=desc, plot=plot, callback=callback, **figure)
    canvas = None
    if gui:
        (canvas,) = master.getPlotCanvas()
        gui.place(canvas)
    elif plot:
        canvas = master._pdPlot[0][0].figure.canvas
    return base, master, dev, gui, canvas


def ended(base, master, dev, gui):
    if master._pdTimer is not None:
        dev.streamProcessDataStop()
    if gui:
        gui.end()
    if D._plotBackend != B.PlotBackendEnum.AUTO:
        import matplotlib.pyplot as plt
        plt.close("all")
    master.disconnect(force=True)
    base.close()


HELD_BACK = 0.25   # the longest a GUI wait holds its rounds back at its end


class _TkRounds:
    """The default root's Tcl interpreter as the driver's Tk waits see it:
    each of its rounds (dooneevent) is noted with its beginning and end."""

    def __init__(self, app, rounds):
        self._app, self._rounds = app, rounds

    def __getattr__(self, name):
        return getattr(self._app, name)

    def dooneevent(self, *args):
        began = time.monotonic()
        try:
            return self._app.dooneevent(*args)
        finally:
            self._rounds.append((began, time.monotonic()))


def watch_rounds(kit):
    """The rounds of events that the driver's GUI waits run from now on, as
    (begin, end) pairs: the moment a round begins is the moment its wait
    decided to run it (Tk: the default root's dooneevent; Qt: the
    application's processEvents)."""
    rounds = []
    if kit == "tk":
        import tkinter
        root = tkinter._default_root
        root.tk = _TkRounds(root.tk, rounds)
    else:
        from PySide6 import QtCore
        app = QtCore.QCoreApplication.instance()
        process = app.processEvents

        def noted(*args):
            began = time.monotonic()
            try:
                return process(*args)
            finally:
                rounds.append((began, time.monotonic()))
        app.processEvents = noted
    return rounds


def early_rounds(spans, rounds, start, end):
    """How many rounds of events that drew (the draws' begin and end, the
    rounds') the wait from `start` to `end` began with less time left than
    half the longest draw that the wait had run before (of HELD_BACK at
    most): a redraw begun so late ends the wait late by most of a redraw
    (the half leaves room for a loaded machine to hold the thread between
    the wait's look and the round).  A round is judged by its beginning,
    when the wait decided to run it, not by when its draw began: a loaded
    machine holds the thread for a while between the two.  A draw inside
    rounds within rounds (the plotting library's own) belongs to the
    outermost, the wait's; one outside any noted round is judged by its own
    beginning."""
    longest, early = 0.0, set()
    for began, done in spans:
        decided = min((b for b, e in rounds if b <= began and done <= e), default=began)
        if start <= decided < end and end - decided < min(longest, HELD_BACK) / 2:
            early.add(decided)
        if began >= start:
            longest = max(longest, done - began)
    return len(early)


def timed(kit, form, size, ms):
    """A sleep of 1 s and a limited stop of 1 s of samples beside the plot,
    how many times the plot drew meanwhile, how many of the sleep's rounds
    that drew began too late to end by its time, and the stream's pace
    during the sleep."""
    base, master, dev, gui, canvas = plotted(kit, form, size, int(ms))
    spans = []
    draw = canvas.draw

    def timed_draw(*args, **kwargs):
        began = time.monotonic()
        try:
            return draw(*args, **kwargs)
        finally:
            spans.append((began, time.monotonic()))
    canvas.draw = timed_draw
    rounds = watch_rounds(kit)
    D.sleep(0.3)   # the window up and drawing
    drawn = len(spans)
    rows = len(dev.getStreamTable())
    start = time.monotonic()
    D.sleep(1.0)
    slept = time.monotonic() - start
    # The share of its rate that the stream kept meanwhile: on a loaded
    # machine its thread takes its samples later, and the stop of a second's
    # samples waits for them that much longer.
    pace = (len(dev.getStreamTable()) - rows) / slept / (1000 / int(ms))
    # The wait's own deadline: 1 s after it began, which is no later than
    # its first round.
    first = next((b for b, e in rounds if b >= start), start)
    early = early_rounds(spans, rounds, start, first + 1.0)
    start = time.monotonic()
    dev.streamProcessDataStop(maxNumber=len(dev.getStreamTable()) + 1000 // int(ms))
    print("slept=%.2f" % slept, "stop=%.2f" % (time.monotonic() - start), "drew=%s" % (len(spans) > drawn),
          "early=%d" % early, "pace=%.3f" % pace)
    ended(base, master, dev, gui)


def toolkit_call(gui):
    """A call of the toolkit that runs Python code of its own as it takes
    its argument (PySide reads an enum's value so), or one of the toolkit's
    methods written in Python (tkinter)."""
    if isinstance(gui, Qt):
        timer = gui.QtCore.QTimer()
        gui.timers.append(timer)
        return functools.partial(timer.setTimerType, gui.QtCore.Qt.TimerType.CoarseTimer)
    return gui.root.winfo_exists


def wrapped_callback(root, where):
    """A callback of the program's that Tk runs through tkinter's wrapper
    50 ms from now, the signal coming: as the wrapper begins (`entry`: a Tcl
    script takes it just before, with no step of Python code between, as if
    it came while Tk ran its own code), while the report of the callback's
    error runs (`report`: the program's own report), or inside the
    callback, whose code catches the interrupt (`caught`)."""
    def callback():
        if where == "report":
            raise LookupError("from the callback")
        if where == "caught":
            try:
                _thread.interrupt_main()
            except KeyboardInterrupt:
                pass
    root.report_callback_exception = lambda *exc: _thread.interrupt_main()
    root.tk.createcommand("takeSignal", _thread.interrupt_main if where == "entry" else lambda: None)
    root.tk.call("after", 50, "takeSignal; " + root.register(callback))


def interrupt(kit, where, wait):
    """Ctrl-C once the wait is under way (the plot drew inside it, or the
    stream called back): its handler runs in another thread (`thread`),
    raises inside the plot's refresh that the wait runs (`refresh`), or
    raises inside a call of the toolkit from the refresh (`convert`: the
    signal comes just before the call, with no step of Python code between,
    so that its handler runs in the Python code that the toolkit's call
    runs); or another thread takes it while a redraw runs (`redraw`: one
    drawn so slowly that only a Ctrl-C that cuts it short ends the wait
    promptly, after the figure's draw; `artist`: inside the figure's draw,
    one of its artists drawn so slowly; `exit` and `error`: so, with a handler of the program's that
    exits or raises an Exception); or it comes around a wrapped Tk callback
    of the program's (wrapped_callback).  The wait ends with the handler's error
    (KeyboardInterrupt), promptly, and the toolkit reports nothing of it."""
    def exits(signum, frame):
        sys.exit(3)

    def fails(signum, frame):
        raise LookupError("from the handler")
    # as in a terminal, or the program's own
    signal.signal(signal.SIGINT, {"exit": exits, "error": fails}.get(where, signal.default_int_handler))
    inside, sent = threading.Event(), []
    waiting = [False]
    calls = []

    def under_way(*args):
        if not waiting[0] or inside.is_set():
            return
        inside.set()
        if where == "refresh":
            sent.append(time.monotonic())
            signal.raise_signal(signal.SIGINT)
        elif where == "convert":
            sent.append(time.monotonic())
            collections.deque(map(operator.call, [_thread.interrupt_main, *calls]), 0)

    def taker():   # the handler's C part runs on this thread
        # at the plot's first draw inside the wait, or a few seconds into it
        # where a loaded machine has not drawn yet
        inside.wait(5)
        while not waiting[0]:
            time.sleep(0.01)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    base, master, dev, gui, canvas = plotted(kit, callback=under_way if kit == "plain" else None)
    if where == "convert":
        calls.append(toolkit_call(gui))
    if where == "artist":
        import matplotlib.artist

        class SlowArtist(matplotlib.artist.Artist):
            def draw(self, renderer):
                if waiting[0] and not inside.is_set():
                    inside.set()
                    busy = time.monotonic() + LONG / 2
                    while time.monotonic() < busy:
                        pass
        canvas.figure.add_artist(SlowArtist())
    elif where in ("redraw", "exit", "error"):
        draw = canvas.draw

        def slow_draw(*args, **kwargs):
            drawn = draw(*args, **kwargs)
            if waiting[0] and not inside.is_set():
                inside.set()
                busy = time.monotonic() + LONG / 2
                while time.monotonic() < busy:
                    pass
            return drawn
        canvas.draw = slow_draw
    elif canvas is not None:
        canvas.mpl_connect("draw_event", under_way)
    if where in ("thread", "redraw", "exit", "error", "artist"):
        threading.Thread(target=taker, daemon=True).start()
    D.sleep(0.3)
    if where in ("entry", "report", "caught"):
        wrapped_callback(gui.root, where)
        sent.append(time.monotonic())
    waiting[0] = True
    try:
        if wait == "sleep":
            D.sleep(LONG)
        else:
            dev.streamProcessDataStop(maxNumber=len(dev.getStreamTable()) + 100 * LONG)
        got = "none"
    except (KeyboardInterrupt, SystemExit, LookupError) as e:
        got = type(e).__name__
    print("raised=%s" % got, "late=%.2f" % (time.monotonic() - sent[0] if sent else -1))
    ended(base, master, dev, gui)


if __name__ == "__main__":
    faulthandler.dump_traceback_later(HANG, exit=True)
    kit, mode, *rest = sys.argv[1:]
    if mode == "act":
        act(kit, *rest)
    elif mode == "window":
        window(kit)
    elif mode == "sleep":
        sleep(kit, *rest)
    elif mode == "fork":
        fork_in_wait(kit) if rest else forked(kit)
    elif mode == "quit":
        quit_(*rest)
    elif mode == "timed":
        timed(kit, *rest)
    elif mode == "interrupt":
        interrupt(kit, *rest)
    else:
        worker(kit, *rest)
    T.CommonDriverManager.iodd = None
