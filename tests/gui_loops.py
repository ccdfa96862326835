"""The child script of tests/test_gui_loops.py: driver waits inside a
program's own loops (a Tk mainloop, an asyncio loop) and beside several
live plots.

    python gui_loops.py tk tkloop WHEN           # a sleep in a mainloop callback while a
                                                 # callback reports a TclError (WHEN: before,
                                                 # during: the loop's quit asked; thread:
                                                 # another thread calls Tk afterwards)
    python gui_loops.py KIT asyncio ROUTE        # one SIGINT in a sleep of an asyncio program
                                                 # (ROUTE: tcl, thread)
    python gui_loops.py KIT plots FORM N MS SLOW WHAT  # N streams at MS ms plotting into frames
                                                 # or windows, each redraw SLOW ms longer;
                                                 # WHAT: timed (three sleeps of 1 s or longer) or
                                                 # interrupt (Ctrl-C 10 ms into a redraw)

What each case gave is printed as `key=value` words.  A hang dumps every
thread's stack and ends the child."""
import _thread
import asyncio
import faulthandler
import functools
import signal
import sys
import threading
import time

import gui_calls as G  # (puts the examples on the path)
from gui_calls import D, M, T
import description  # noqa: E402,I100

HANG = 80   # within the test's limit for the child (90 s)


def tk_loop(when):
    """A callback of the program's mainloop sleeps beside the plot; during the
    sleep a pending callback of a destroyed widget reports a TclError.  The
    loop's quit asked before or during the sleep ends the loop once the
    callback returns; another thread's call of Tk after the callback runs."""
    import tkinter
    base, master, dev, gui, canvas = G.setup("tk")
    root = gui.root
    got = {"ended": "quit", "reported": ""}
    root.report_callback_exception = lambda typ, *rest: got.update(reported=got["reported"] + typ.__name__)

    def other_thread():
        time.sleep(0.2)
        try:
            root.tk.call("set", "velkorProbe", "1")
            got["thread"] = "ok"
        except Exception as e:  # noqa: BLE001  (the outcome is printed)
            got["thread"] = type(e).__name__
        root.after(0, root.quit)

    def callback():
        label = tkinter.Label(root)
        root.after(200, lambda: label.configure(text="gone"))
        label.destroy()
        if when == "before":
            root.quit()
        elif when == "during":
            root.after(100, root.quit)
        D.sleep(0.5)
        if when == "thread":
            threading.Thread(target=other_thread, daemon=True).start()

    def guard():
        got["ended"] = "guard"
        root.quit()

    root.after(300, callback)
    root.after(10000, guard)
    root.mainloop()
    print(" ".join("%s=%s" % kv for kv in got.items()))
    G.ended(base, master, dev, gui)


def asyncio_signal(kit, route):
    """An asyncio program's SIGINT callback (`loop.add_signal_handler`, which
    writes the signal to the loop's wake-up descriptor) for one signal that
    comes during a sleep beside the plot: from a Tcl script, in Tcl's own
    code between the toolkit's callbacks (`tcl`), or from another thread
    (`thread`)."""
    base, master, dev, gui, canvas = G.plotted(kit)
    calls = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGINT, calls.append, 1)
        D.sleep(0.3)   # the plot drawing
        taken = []
        if route == "tcl":
            # the signal just before a wrapped callback begins, no step of
            # Python code between (as if it came while Tcl ran its own code)
            def take():
                taken.append(1)
                _thread.interrupt_main()
            gui.root.tk.createcommand("takeSignal", take)
            gui.root.tk.call("after", 100, "takeSignal; " + gui.root.register(lambda: None))
        else:
            taken.append(1)
            threading.Timer(0.3, signal.pthread_kill, (threading.get_ident(), signal.SIGINT)).start()
        D.sleep(1.0)
        # on a loaded machine a draw can take most of that second, and the
        # Tcl timer comes in a later round
        end = time.monotonic() + 20
        while not taken and time.monotonic() < end:
            D.sleep(0.2)
        await asyncio.sleep(0.5)
        loop.remove_signal_handler(signal.SIGINT)

    asyncio.run(main())
    print("calls=%d" % len(calls))
    G.ended(base, master, dev, gui)


def several(kit, form, count, ms, callback=None):
    """`count` simulated masters, each streaming at `ms` into a frame of one
    program window or a figure window of its own (each stream's samples
    handed to `callback`): (base, streams, gui, canvases), streams a list of
    (master, dev)."""
    T.CommonDriverManager.iodd, D.globalStat = G.FrontEnd(), T.Statistics([M.Sim])
    gui = None
    if kit == "qt":
        from PySide6 import QtWidgets
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])  # noqa: F841
    if form == "frame":
        gui = G.Tk() if kit == "tk" else G.Qt()
    else:
        D.setPlotBackend("Tk" if kit == "tk" else "PySide6")
    base = M.SimBaseDriver()
    streams, canvases, frames = [], [], []
    for i in range(count):
        desc = description.described()
        master = base.createSimMasterDriver("sim-%d" % i, 2)
        master.connect()
        dev = master.createSimDevice(1, desc)
        dev.connect()
        plot = True
        if form == "frame":
            if kit == "tk":
                import tkinter
                plot = tkinter.Frame(gui.frame)
                plot.grid(row=i // 4, column=i % 4)
            else:
                plot = gui.QtWidgets.QFrame()
        dev.streamProcessDataStart(sampleTimeMs=ms, iodd=desc, plot=plot, figsize=(3, 2), callback=callback)
        if form == "frame":
            (canvas,) = master.getPlotCanvas()
            if kit == "tk":
                canvas.get_tk_widget().pack()
            else:
                gui.QtWidgets.QVBoxLayout(plot).addWidget(canvas)
                plot.resize(300, 200)
                plot.show()
                frames.append(plot)   # kept alive
        else:
            canvas = master._pdPlot[0][0].figure.canvas
        streams.append((master, dev))
        canvases.append(canvas)
    return base, streams, gui, canvases


def plots(kit, form, count, ms, slow, what):
    """Several plots whose redraws each take `slow` ms more.  timed: three
    sleeps of 1 s (longer where the machine draws slowly), how late the
    latest ended, how many draws began too late to end by a sleep's time
    (gui_calls.early_rounds), whether every plot drew in them, and in how
    many sleeps the streams ticked on after the sleep's time as they had
    before it (overran).  interrupt: Ctrl-C 10 ms into a redraw during a
    sleep of 30 s: what it raised, how late, and how many draws began after
    the signal."""
    ticks = []   # when each tick handed its samples over
    base, streams, gui, canvases = several(kit, form, int(count), int(ms),
                                           lambda *samples: ticks.append(time.monotonic()))
    spans, drew = [], [0] * len(canvases)
    waiting, began, sent = [False], threading.Event(), []

    def slowed(i, draw, *args, **kwargs):
        start = time.monotonic()
        try:
            result = draw(*args, **kwargs)
            if waiting[0]:
                drew[i] += 1
                began.set()
            busy = time.monotonic() + int(slow) / 1000
            while time.monotonic() < busy:
                pass
            return result
        finally:
            spans.append((start, time.monotonic()))
    for i, canvas in enumerate(canvases):
        canvas.draw = functools.partial(slowed, i, canvas.draw)
    D.sleep(0.5)   # the windows up and drawing
    if what == "timed":
        rounds = G.watch_rounds(kit)
        # Each plot must have room to draw in the sleeps: on a loaded machine
        # one draw takes most of a second, so the sleeps last as long as the
        # slowest draw so far (the windows coming up) times the plots, twice.
        secs = max(1.0, 2 * len(canvases) * max((done - start for start, done in spans), default=0.0))
        secs = min(secs, 10.0)   # within the child's hang bound
        waiting[0] = True
        late, early, slept, overran = 0.0, 0, 0.0, 0
        # three sleeps, and more while a plot has not drawn yet (draws that a
        # loaded machine made slower than those measured above), within the
        # child's hang bound
        while slept < 3 * secs or (not all(drew) and slept + secs <= 50):
            start = time.monotonic()
            D.sleep(secs)
            slept += secs
            end = time.monotonic()
            late = max(late, end - start - secs)
            # judged against the wait's own deadline, as gui_calls.timed does
            # (its first round begins once the wait has taken its time)
            first = next((b for b, e in rounds if b >= start), start)
            early += G.early_rounds(sorted(spans), rounds, start, first + secs)
            # Once a sleep's time is up its thread has the interpreter lock
            # first: the streams hold their ticks back (for 40 ms at least)
            # until it returns, each but the one it may have had under way.
            # Ticking on after the time at a fourth of their pace before it
            # is ticking on as before.
            due = first + secs
            held = min(end, due + 0.04)
            pace = sum(1 for t in ticks if start <= t < due) / (due - start)
            overran += sum(1 for t in ticks if due <= t < held) > len(streams) + pace * max(0.0, held - due) / 4
        waiting[0] = False   # the draws of the streams' ends are not the sleeps'
        # Every plot drew, or the draws took turns: beside sixteen 1 ms
        # streams the GUI thread's small share of the interpreter lock makes
        # each draw take 1.5-3 s, and fewer draws than plots fit in the
        # sleeps.  A plot kept from drawing shows as others drawing again and
        # again meanwhile (an idle draw, the refresh's own and a wait's
        # first round can draw one plot three times in one turn).
        print("late=%.2f" % late, "early=%d" % early, "overran=%d" % overran,
              "all=%s" % (all(drew) or max(drew) <= 3), "drew=%s" % ",".join(map(str, drew)))
    else:
        def ctrl_c(main):
            began.wait(20)
            time.sleep(0.01)
            sent.append(time.monotonic())
            signal.pthread_kill(main, signal.SIGINT)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Thread(target=ctrl_c, args=(threading.get_ident(),), daemon=True).start()
        waiting[0] = True
        try:
            D.sleep(G.LONG)
            got = "none"
        except KeyboardInterrupt:
            got = "KeyboardInterrupt"
        end = time.monotonic()
        after = sum(1 for start, _ in spans if sent and start > sent[0])
        print("raised=%s" % got, "late=%.2f" % (end - sent[0] if sent else -1), "after=%d" % after)
    for master, dev in streams:
        dev.streamProcessDataStop()
        master.disconnect(force=True)
    if gui:
        gui.end()
    import matplotlib.pyplot as plt
    plt.close("all")
    base.close()


if __name__ == "__main__":
    faulthandler.dump_traceback_later(HANG, exit=True)
    kit, mode, *rest = sys.argv[1:]
    if mode == "tkloop":
        tk_loop(*rest)
    elif mode == "asyncio":
        asyncio_signal(kit, *rest)
    else:
        plots(kit, *rest)
    T.CommonDriverManager.iodd = None
