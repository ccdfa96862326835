"""Live plots of a stream: the tick formatters, the plot feed of the reader,
the GUI-side refresh and its timer, and the plot set-up with real Tk (on a
virtual screen) and offscreen Qt."""
import collections
import datetime
import gc
import os
import threading
import time

import pytest

from scripted_stream_master import (B, PdDescription, ScriptedStreamMaster, T, logger,  # noqa: F401
                                    registry)
from test_plot_backend import state  # noqa: F401
from test_stream_record import T0, arm

D = B.IoddBaseDriver
PM = B.PortmastDriver
np = pytest.importorskip("numpy")
if B.matplotlib is None:
    pytest.skip("plotting library not loaded", allow_module_level=True)
from matplotlib.figure import Figure  # noqa: E402

# Figures without a canvas event loop never render their animation timer.
pytestmark = pytest.mark.filterwarnings("ignore:Animation was deleted")
ARTEFACTS = os.path.join(os.path.dirname(__file__), "..", "build", "test-artefacts")


@pytest.mark.parametrize("x, text", [(0, "00:00"), (75, "01:15"), (59.9, "00:59"), (3600, "60:00"),
                                     (6000, "100:00"), (-30, "-1:30")])
def test_minutes_format(x, text):
    assert PM._minutesFormat(x, None) == text


@pytest.mark.parametrize("x, text", [(60 * 2.0**63, "9223372036854775808:00"),
                                     (-60 * 2.0**64, "-18446744073709551616:00"),
                                     (1e10, "166666666:40")])
def test_minutes_format_of_any_size_is_exact(x, text):
    assert PM._minutesFormat(x, None) == text


@pytest.mark.parametrize("x, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                      (float("-inf"), OverflowError)])
def test_minutes_format_refuses_what_is_no_number_of_minutes(x, error):
    with pytest.raises(error):
        PM._minutesFormat(x, None)


def test_time_format_is_local_time_of_day():
    stamp = datetime.datetime(2026, 1, 2, 13, 4, 5, 900000).timestamp()
    assert PM._timeFormat(stamp, 3) == "13:04:05"


# ---- the feed

def new_line():
    (line,) = Figure().add_subplot().plot([np.nan], [np.nan], ".-")
    return line


@pytest.fixture
def master(registry, logger):
    m = ScriptedStreamMaster()
    m._preparePdStream(None, None, "", False, None)
    arm(m)
    m._pdInitialTime = T0 - datetime.timedelta(seconds=1)
    return m


def plotting(master, *entries):
    master._pdPlot = [list(e) for e in entries]
    master._plotQueues = {e[0]: collections.deque() for e in entries}
    master._plotDataAvail = False
    return master


def feed(master, samples, rowsBefore=0):
    table = master.getStreamTable()
    for _ in range(rowsBefore - len(table)):
        table.add_row([T0, b"\x00"])
    master.buffer.extend(bytes([s]) for s in samples)
    return master.readStreamProcessData()


def pending(master, line):
    (entry,) = master._plotQueues[line]
    return [list(entry[0]), list(entry[1])]


@pytest.mark.parametrize("window, before, count, xs, ys", [
    (100, 95, 10, list(range(1, 101)), list(range(10, 100)) + list(range(10))),
    (100, 0, 120, list(range(1, 101)), list(range(20, 120))),
    (0, 0, 3, [1, 2, 3], [0, 1, 2]),
    (50, 60, 3, list(range(1, 51)), [0] * 47 + [0, 1, 2]),
])
def test_windows(master, window, before, count, xs, ys):
    line = new_line()
    line.set_data(np.arange(1, 91), np.arange(0, 90) % 100 + 10 if before else [np.nan])
    if before == 60:
        line.set_data(np.arange(1, 51), np.zeros(50))
    plotting(master, (line, None, "value", window))
    master._pdPlot[0][2] = "index"
    master._pdTimeFormat = ""
    feed(master, range(count), before)
    got = pending(master, line)
    assert got[0] == xs
    if before == 95:   # "index" y: row numbers 96..105 after the kept 90 points
        assert got[1] == list(range(10, 100)) + list(range(96, 106))
    elif before == 0:
        assert got[1] == [i + 1 for i in ys]
    assert len(got[0]) == len(got[1])


@pytest.mark.parametrize("window, xspec", [(0, "index"), (6, "index"), (0, None), (6, None)])
def test_feeds_one_sample_at_a_time(master, monkeypatch, window, xspec):
    """A line grows by a few points a feed: every point stays, a value of a
    wider type (a float after ints) widens the whole line, and what a feed
    queued earlier (which the refresh may hold) never changes afterwards."""
    line = new_line()
    plotting(master, (line, xspec, "value", window))
    monkeypatch.setattr(type(line.figure.canvas), "draw_idle", lambda c: None)
    values = list(range(10)) + [2.5, 11, 12] + list(range(13, 30))
    master.parseStreamProcessDataCmd = lambda data, finish: values[data[0]] if data != b"END" else None
    handed = []
    for n in range(1, len(values) + 1):
        feed(master, [n - 1])
        (entry,) = master._plotQueues[line]
        handed.append((entry[0], entry[1], pending(master, line)))
        if n % 3 == 0:
            master._updatePlots()                 # the refresh takes it, and the next feed builds on it
        first = n - window if window and n > window else 0
        y = values[first:n]
        x = list(range(1, len(y) + 1)) if xspec is None else list(range(first + 1, n + 1))
        assert handed[-1][2] == [x, y]
        assert handed[-1][1].dtype.kind == ("i" if n <= 10 else "f")
    assert all([list(x), list(y)] == seen for x, y, seen in handed)


def test_fixed_x_time_axes_and_categories(master):
    fixed, timed, cats = new_line(), new_line(), new_line()
    plotting(master, (fixed, [10, 20, 30, 40], "index"), (timed, "seconds", "index"),
             (cats, "index", "value"))
    master.parseStreamProcessDataCmd = lambda data, finish: {1: "low", 2: "high", 3: "mid"}.get(data[0]) \
        if data != b"END" else None
    feed(master, [1, 2, 1])
    assert pending(master, fixed)[0] == [10, 20, 30]
    assert pending(master, timed)[0] == pytest.approx([1.1, 1.2, 1.3])
    assert pending(master, cats)[1] == [0, 1, 0] and master._plotCategories[cats] == ["low", "high"]
    feed(master, [3])                       # refresh not run: the pending entry is the base
    assert len(master._plotQueues[cats]) == 1
    assert pending(master, cats) == [[1, 2, 3, 4], [0, 1, 0, 2]]
    assert master._plotCategories[cats] == ["low", "high", "mid"] and master._plotDataAvail


def test_busy_mutex_drops_the_call_and_later_x_follows_y(master, logger):
    line = new_line()
    plotting(master, (line, None, "index"))
    feed(master, [1, 2])
    before = pending(master, line)
    master._plotMutex.acquire()
    try:
        feed(master, [3])
    finally:
        master._plotMutex.release()
    assert logger.of("debugSendRecv")[-1] == "Stream plot failed to get lock: 127.0.0.9"
    assert pending(master, line) == before
    feed(master, [4])
    x, y = pending(master, line)
    assert y == [1, 2, 4] and x == [1, 2, 3]


@pytest.mark.parametrize("raw", [bytes, bytearray])
def test_raw_samples_plot_as_numbers(master, raw):
    """A stream without a description plots each raw sample as its unsigned
    big-endian integer, whatever buffer the master hands out."""
    line = new_line()
    plotting(master, (line, "value", "value"))
    master.parseStreamProcessDataCmd = lambda data, finish: raw(b"\x0a" + data) if data != b"END" else None
    feed(master, [0x1B, 0x1C])
    assert pending(master, line) == [[0x0A1B, 0x0A1C]] * 2
    master._updatePlots()                     # the refresh draws them: no conversion error
    assert list(line.get_ydata()) == [0x0A1B, 0x0A1C] and line.get_ydata().dtype.kind in "iu"


def test_no_samples_no_feed(master):
    line = new_line()
    plotting(master, (line, None, "index"))
    master._plotMutex.acquire()
    try:
        assert feed(master, []) == 0
    finally:
        master._plotMutex.release()
    assert not master._plotQueues[line] and not master._plotDataAvail


# ---- the refresh

class FakeRoot:
    def __init__(self):
        self.calls = []

    def after(self, ms, fn):
        self.calls.append(("after", ms))
        return "after#%d" % len(self.calls)

    def after_cancel(self, ident):
        self.calls.append(("cancel", ident))


def test_refresh_shows_the_newest_data_and_stops_after_the_stream(master, monkeypatch):
    line, idle = new_line(), new_line()
    plotting(master, (idle, None, "index"), (line, None, "value"))
    draws = []
    monkeypatch.setattr(type(line.figure.canvas), "draw_idle", lambda c: draws.append(c))
    master._plotCategories[line] = ["low", "high"]
    master._plotQueues[line].extend([[[1], [0]], [[1, 2], [0, 1]]])
    root = FakeRoot()
    master._plotUpdateTimer = [root, "after#0"]
    master._pdTimer = object()

    master._updatePlots()                      # no data flag yet: nothing drawn, rescheduled
    assert draws == [] and root.calls == [("after", 200)]
    master._plotDataAvail = True
    master._updatePlots(7)
    assert list(line.get_ydata()) == [0, 1] and list(master._plotQueues[line]) == [[[1], [0]]]
    assert [t.get_text() for t in line.axes.get_yticklabels()] == ["low", "high"]
    assert draws == [line.figure.canvas] and master._plotUpdateTimer == [root, "after#2"]
    master._plotCbAct = True                   # a nested refresh returns at once
    master._updatePlots()
    assert len(root.calls) == 2
    master._plotCbAct = False

    master._pdTimer = None
    master._updatePlots()
    assert root.calls[-1] == ("cancel", "after#2") and master._plotUpdateTimer is None
    master._stopPlotUpdateTimer()


def test_refresh_draws_without_the_plot_lock_and_the_feed_builds_on_what_it_took(master, monkeypatch):
    """The redraw and the toolkit's events (the program's callbacks) run with
    the plot mutex free; data the refresh took but has not yet put on the line
    stays the base of the next feed."""
    line = new_line()
    plotting(master, (line, None, "index"))
    drawn_with_lock = []

    def draw_idle(canvas):
        free = master._plotMutex.acquire(False)
        if free:
            master._plotMutex.release()
        drawn_with_lock.append(not free)
    monkeypatch.setattr(type(line.figure.canvas), "draw_idle", draw_idle)
    feed(master, [1, 2])
    master._updatePlots()
    assert drawn_with_lock == [False] and list(line.get_ydata()) == [1, 2]
    line.set_data([np.nan], [np.nan])      # as if taken and not yet put on the line
    master._updatePlots()                  # nothing new: the line is left alone
    assert np.isnan(line.get_ydata()).all() and drawn_with_lock == [False, False]
    feed(master, [3])
    assert pending(master, line) == [[1, 2, 3], [1, 2, 3]]


def test_refresh_drawing_failure_is_a_warning(master, logger, monkeypatch):
    line = new_line()
    plotting(master, (line, None, "value"))
    master._plotDataAvail = True
    monkeypatch.setattr(type(line.figure.canvas), "draw_idle",
                        lambda c: (_ for _ in ()).throw(RuntimeError("gone")))
    master._updatePlots()
    assert logger.of("warning") == ["Failed to update plot drawing: gone"]
    assert not master._plotCbAct and master._plotMutex.acquire(False)
    master._plotMutex.release()


# ---- set-up with real toolkits

@pytest.fixture
def counters():
    saved = D._numStreamingActive, D._numStreamPlottingActive, D._numPlotApps
    yield
    D._numStreamingActive, D._numStreamPlottingActive, D._numPlotApps = saved


@pytest.fixture
def tk_root(state, display, counters):
    tkinter = pytest.importorskip("tkinter")
    root = tkinter.Tk()
    yield tkinter, root
    root.destroy()
    del root
    # Tk objects must die in this thread: collected by a timer thread, an image
    # fails to delete itself and the interpreter aborts the process
    gc.collect()


def test_tk_frames_plot_convert_and_refresh(tk_root, registry, logger):
    tkinter, root = tk_root
    master = ScriptedStreamMaster()
    first, second = tkinter.Frame(root), tkinter.Frame(root)
    tkinter.Label(first, text="old").pack()
    kwargs = {}
    with pytest.raises(T.DriverException, match="^Cannot plot on Tk frame. Backend is 'auto'$"):
        master._plotConv(first, kwargs)
    D.setPlotBackend("Tk")
    fig = master._plotConv(first, kwargs)
    assert kwargs == {"layout": "constrained"} and D._plotBackend is B.PlotBackendEnum.TK
    assert [type(w).__name__ for w in first.winfo_children()] == ["Canvas"]   # the label is gone
    canvas = master._plotCanvas[first]
    assert canvas.figure is fig and master._plotRoot is root
    master._plotConv(second, kwargs)
    assert master._plotConv(first, kwargs) is fig and list(master._plotCanvas) == [second, first]
    assert master.getPlotCanvas() == [master._plotCanvas[second], canvas]

    with pytest.raises(T.DriverException, match="^Cannot plot on Qt frame. Backend is 'Tk'$"):
        master._plotConv(type("QFrame", (), {"__module__": "PySide6.QtWidgets"})(), {})

    counter = iter(range(10**6))
    master.pd = lambda: bytearray([next(counter) % 50])      # mutable buffers plot as integers
    master.streamProcessDataStart(1, [[first, "minutes", "value", 50]], 10, True)
    try:
        timer = master._plotUpdateTimer
        assert isinstance(timer, list) and timer[0] is root and D.numStreamPlottingActive() >= 1
        line = master._pdPlot[0][0]
        assert line.axes.get_xlabel() == "minutes"

        def plotted():  # samples, not the NaN the line starts with
            return [x for x in line.get_xdata() if x == x]
        deadline = time.monotonic() + 10  # the refresh runs in Tk's loop, here
        while not plotted() and time.monotonic() < deadline:
            D.sleep(0.02)
            root.update()
        assert plotted()
    finally:
        table = master.streamProcessDataStop()
    assert master._plotUpdateTimer is None and len(table) > 0 and master._plotQueues == {}
    os.makedirs(ARTEFACTS, exist_ok=True)
    fig.savefig(os.path.join(ARTEFACTS, "stream_plot_tk.png"))


def test_record_split_titles_and_limits(state, registry, logger, counters, monkeypatch):
    monkeypatch.setattr(D, "setPlotBackend", lambda *a: None)
    master = ScriptedStreamMaster()
    fig = Figure()
    iodd = PdDescription(fields=dict.fromkeys("abcde", "T"), decode=lambda raw: dict.fromkeys("abcde", raw[0]))
    master.streamProcessDataStart(1, fig, 10, True, iodd, maxPlotRows=2)
    master.streamProcessDataStop()
    assert [a.get_title() for a in fig.axes] == list("abcde")
    assert fig.axes[4].get_subplotspec().get_geometry() == (2, 3, 4, 4)

    long = "Measured distance between sensor front and target object (mm)"
    fig = Figure()
    with pytest.raises(ValueError, match="^Invalid y-data name"):   # the set-up ran; no such column
        master.streamProcessDataStart(1, [(fig, None, long, 100)], 10, True)
    (axes,) = fig.axes
    assert axes.get_title() == "Measured distance between sensor fro...target object (mm)"
    assert axes.get_xlim() == (1, 100) and master._pdTimer is None


class FigureWindows:
    """The figure manager: new or numbered figures, recorded."""

    def __init__(self):
        self.made = []

    def figure(self, *num, **kwargs):
        fig = Figure()
        fig.show = lambda: None
        self.made.append((num, kwargs, fig))
        return fig


@pytest.mark.parametrize("plot, num, title, xlabel", [
    (True, (), "", "index"),
    (3, (3,), "", "index"),
    ("b c", (), "b c", "index"),
    ([[None, "time", "b c", 10]], (), "b c", "time"),
])
def test_plot_configurations_in_new_figures(state, registry, logger, counters, monkeypatch,
                                            plot, num, title, xlabel):
    monkeypatch.setattr(D, "setPlotBackend", lambda *a: None)
    windows = FigureWindows()
    monkeypatch.setattr(B, "plt", windows)
    master = ScriptedStreamMaster()
    # the description names its fields the Matlab way; the plot names them as
    # shown, and the titles keep the names as given
    iodd = PdDescription(fields={"a": "T", "b_c": "T"}, decode=lambda raw: {"a": raw[0], "b_c": raw[1]})
    record = not isinstance(plot, bool) and not isinstance(plot, int)
    master.streamProcessDataStart(1, None, 10, True, iodd if record else None, plot=plot,
                                  matlabFieldNaming=record, dpi=50)
    try:
        ((got, kwargs, fig),) = windows.made
        assert got == num and kwargs == {"dpi": 50, "layout": "constrained"}
        (axes,) = fig.axes
        assert axes.get_title() == title and axes.get_xlabel() == xlabel
        assert master._pdPlot[0][2] == ("b_c" if record else "value")
        assert isinstance(master._plotUpdateTimer, B.FuncAnimation)
    finally:
        master.streamProcessDataStop()
    assert master._plotUpdateTimer is None


def test_plot_names_without_a_record_are_refused(state, registry, logger, counters, monkeypatch):
    monkeypatch.setattr(D, "setPlotBackend", lambda *a: None)
    monkeypatch.setattr(B, "plt", FigureWindows())
    master = ScriptedStreamMaster()
    with pytest.raises(ValueError, match=r"^Invalid y-data name: '\['a', 'b'\]'$"):
        master.streamProcessDataStart(1, ["a", "b"], 10, True)
    with pytest.raises(T.LinquoException, match="^Please install `matplotlib`"):
        monkeypatch.setattr(B, "matplotlib", None)
        master.streamProcessDataStart(1, None, 10, True, plot=True)
    assert master._pdTimer is None


def test_offscreen_qt_frame_plot(state, registry, logger, counters, monkeypatch):
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    QtWidgets = pytest.importorskip("PySide6.QtWidgets")
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    master = ScriptedStreamMaster()
    frame = QtWidgets.QFrame()
    master.streamProcessDataStart(1, frame, 10, True)
    try:
        canvas = master._plotCanvas[frame]
        assert canvas.parent() is frame and master.getPlotCanvas() == [canvas]
        QtWidgets.QVBoxLayout(frame).addWidget(canvas)   # the program places it
        timer = master._plotUpdateTimer
        assert timer.interval() == 200 and timer.isActive()
        D.sleep(0.5)
    finally:
        master.streamProcessDataStop()
    assert not timer.isActive() and master._plotUpdateTimer is None
    assert master._plotConv(frame, {}) is canvas.figure      # a frame holding it (and its layout) keeps it
    assert app is not None


# ---- what cannot hold a plot is refused at the start

def refused(master, plot, what):
    """The start refuses the target before anything runs, naming it and what a
    frame must be."""
    with pytest.raises(T.DriverException, match="^Cannot plot on a %s: a live plot goes into a tkinter.Frame, "
                       "or a QtWidgets.QFrame" % what) as caught:
        master.streamProcessDataStart(1, None, 10, True, plot=plot)
    assert "(getPlotCanvas)" in str(caught.value)
    assert master._pdTimer is None and master._plotUpdateTimer is None and D.numStreamPlottingActive() == 0


@pytest.mark.parametrize("make, what", [
    (lambda tk, root: __import__("tkinter.ttk").ttk.Frame(root), "tkinter.ttk.Frame"),
    (lambda tk, root: tk.Canvas(root), "tkinter.Canvas"),
    (lambda tk, root: root, "tkinter.Tk"),
    (lambda tk, root: type("TkFrameOfMine", (tk.Frame,), {"__module__": __name__})(root),
     "test_stream_plots.TkFrameOfMine"),
    (lambda tk, root: [(tk.Canvas(root), "index", "value")], "tkinter.Canvas"),  # as a list entry
])
def test_tk_objects_that_cannot_hold_a_plot(tk_root, registry, logger, make, what):
    tkinter, root = tk_root
    refused(ScriptedStreamMaster(), make(tkinter, root), what)


@pytest.fixture
def qt(state, counters, monkeypatch):
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    QtWidgets = pytest.importorskip("PySide6.QtWidgets")
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    yield QtWidgets
    assert app is not None


def frame_with(QtWidgets, fill):
    frame = QtWidgets.QFrame()
    fill(frame)
    return frame


@pytest.mark.parametrize("make, what", [
    (lambda Qt: Qt.QWidget(), "PySide6.QtWidgets.QWidget"),
    (lambda Qt: Qt.QMainWindow(), "PySide6.QtWidgets.QMainWindow"),
    (lambda Qt: Qt.QVBoxLayout(), "PySide6.QtWidgets.QVBoxLayout"),
    (lambda Qt: frame_with(Qt, Qt.QVBoxLayout),
     "PySide6.QtWidgets.QFrame that holds a PySide6.QtWidgets.QVBoxLayout"),
    (lambda Qt: frame_with(Qt, lambda f: Qt.QLabel("old", f)),
     "PySide6.QtWidgets.QFrame that holds a PySide6.QtWidgets.QLabel"),
    (lambda Qt: [(Qt.QWidget(), "index", "value")], "PySide6.QtWidgets.QWidget"),  # as a list entry
])
def test_qt_objects_that_cannot_hold_a_plot(qt, registry, logger, make, what):
    target = make(qt)
    refused(ScriptedStreamMaster(), target, what)
