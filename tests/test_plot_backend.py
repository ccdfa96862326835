import gc
import os
import subprocess
import sys
import time
import types

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B

D = B.IoddBaseDriver
P = B.PlotBackendEnum
STATE = ("_plotBackend", "FigureCanvas", "QtCore", "_numPlotApps", "_numStreamingActive",
         "_numStreamPlottingActive")
MISSING = "import of %s halted; None in sys.modules"


@pytest.fixture
def state(monkeypatch):
    """Restores the class-wide plot state, `tk` included."""
    for name in STATE:
        monkeypatch.setattr(D, name, getattr(D, name))
    had_tk, old_tk = "tk" in vars(D), vars(D).get("tk")
    yield
    if had_tk:
        D.tk = old_tk
    elif "tk" in vars(D):
        del D.tk


def frame_class(module, name):
    return type(name, (), {"__module__": module, "__qualname__": name})


class Kits:
    """Fake GUI toolkits and plotting library, installed in sys.modules."""

    def __init__(self, monkeypatch):
        self.mp = monkeypatch
        self.used = []
        self.use_error = None
        mpl = types.SimpleNamespace(use=self._use)
        monkeypatch.setattr(B, "matplotlib", mpl)
        self.TkAgg = type("FigureCanvasTkAgg", (), {})
        self.QTAgg = type("FigureCanvasQTAgg", (), {})
        self.tkinter = types.ModuleType("tkinter")
        self.pyside6 = types.ModuleType("PySide6")
        self.pyside6.QtCore = types.ModuleType("PySide6.QtCore")
        self.pyqt6 = types.ModuleType("PyQt6")
        self.pyqt6.QtCore = types.ModuleType("PyQt6.QtCore")

    def _use(self, name, force=False):
        self.used.append((name, force))
        if self.use_error and name in self.use_error:
            raise ImportError("cannot load backend " + name)

    def install(self, tk=False, pyside6=False, pyqt6=False, mpl=True):
        tkagg = types.ModuleType("matplotlib.backends.backend_tkagg")
        tkagg.FigureCanvasTkAgg = self.TkAgg
        qtagg = types.ModuleType("matplotlib.backends.backend_qtagg")
        qtagg.FigureCanvasQTAgg = self.QTAgg
        for name, mod, present in (("tkinter", self.tkinter, tk), ("PySide6", self.pyside6, pyside6),
                                   ("PyQt6", self.pyqt6, pyqt6),
                                   ("matplotlib.backends.backend_tkagg", tkagg, mpl),
                                   ("matplotlib.backends.backend_qtagg", qtagg, mpl)):
            self.mp.setitem(sys.modules, name, mod if present else None)
        return self


@pytest.fixture
def kits(state, monkeypatch):
    return Kits(monkeypatch)


def recorded():
    return D._plotBackend, D.FigureCanvas, D.QtCore, vars(D).get("tk", "absent")


@pytest.mark.parametrize("name", ["QT6", "qt6", "Qt6"])
def test_name_in_any_case_selects_and_activates(kits, name):
    kits.install(pyqt6=True)
    assert D.setPlotBackend(name) is None
    assert recorded() == (P.QT6, kits.QTAgg, kits.pyqt6.QtCore, None)
    assert kits.used == [("QtAgg", True)] and D.getPlotBackend() is P.QT6


@pytest.mark.parametrize("name", ["PyQt6", "tk ", "qt", ""])
def test_unknown_names(kits, name):
    kits.install(tk=True, pyside6=True, pyqt6=True)
    before = recorded()
    with pytest.raises(T.LinquoException, match="^Invalid plot backend: %s$" % name):
        D.setPlotBackend(name, init=True)
    assert recorded() == before


def test_auto_without_init_records_auto_and_loads_nothing(kits):
    kits.install(tk=True)
    D.setPlotBackend("tk")
    D.setPlotBackend("Auto")
    assert recorded() == (P.AUTO, kits.TkAgg, None, kits.tkinter) and kits.used == [("TkAgg", True)]


@pytest.mark.parametrize("present, expected", [
    (dict(tk=True, pyside6=True, pyqt6=True), "TK"),
    (dict(pyside6=True, pyqt6=True), "PySide6"),
    (dict(pyqt6=True), "QT6"),
])
def test_auto_with_init_takes_the_first_toolkit_that_loads(kits, present, expected):
    kits.install(**present)
    D.setPlotBackend(P.AUTO, init=True)
    chosen = getattr(P, expected)
    canvas = kits.TkAgg if expected == "TK" else kits.QTAgg
    qtcore = {"TK": None, "PySide6": kits.pyside6.QtCore, "QT6": kits.pyqt6.QtCore}[expected]
    assert recorded() == (chosen, canvas, qtcore, kits.tkinter if expected == "TK" else None)
    assert len(kits.used) == 1


@pytest.mark.parametrize("present", [dict(), dict(tk=True, pyside6=True, pyqt6=True, mpl=False)])
def test_auto_with_init_and_nothing_loadable(kits, present):
    kits.install(**present)
    before = recorded()
    with pytest.raises(T.LinquoException, match="^No plot backend found: install tkinter, PySide6 or Qt6$"):
        D.setPlotBackend("auto", init=True)
    assert recorded() == before


@pytest.mark.parametrize("name, text", [
    ("tk", "Please install `Tk` library to use the plot backend Tk:\n%s\n For Linux install python3-tk "
           "package or similar." % (MISSING % "tkinter")),
    ("pyside6", "Please install `PySide6` library to use the plot backend PySide6:\n" + MISSING % "PySide6"),
    ("QT6", "Please install `Qt6` library to use the plot backend Qt6:\n" + MISSING % "PyQt6"),
])
def test_missing_toolkit_messages(kits, name, text):
    kits.install()
    before = recorded()
    with pytest.raises(T.LinquoException) as e:
        D.setPlotBackend(name)
    assert e.value.message == str(e.value) == text and e.value.code == -1
    assert recorded() == before


def test_no_change_while_plots_are_active(kits):
    kits.install(tk=True, pyside6=True)
    D.setPlotBackend("tk")
    D._numStreamPlottingActive = 1
    for name in ("pyside6", "auto"):
        with pytest.raises(T.LinquoException, match="^Cannot change plot backend while plots are active$"):
            D.setPlotBackend(name)
    D.setPlotBackend("TK")  # the recorded one: accepted, and activated again
    assert D._plotBackend is P.TK and kits.used == [("TkAgg", True)] * 2


def test_library_switch_failure_after_the_canvas(kits):
    kits.install(tk=True, pyqt6=True)
    kits.use_error = ("TkAgg", "QtAgg")
    D.setPlotBackend("qt6")  # concrete: stored with the canvas obtained
    assert recorded() == (P.QT6, kits.QTAgg, kits.pyqt6.QtCore, None)
    with pytest.raises(T.LinquoException, match="^No plot backend found"):
        D.setPlotBackend("auto", init=True)
    kits.use_error = ("TkAgg",)
    D.setPlotBackend("auto", init=True)  # Tk half-loaded, Qt6 completes
    assert recorded() == (P.QT6, kits.QTAgg, kits.pyqt6.QtCore, kits.tkinter)


TkFrame = frame_class("tkinter", "Frame")
SideFrame = frame_class("PySide6.QtWidgets", "QFrame")
Qt6Frame = frame_class("PyQt6.QtWidgets", "QFrame")


class MyFrame(TkFrame):
    pass


@pytest.mark.parametrize("obj, is_frame", [
    (TkFrame(), True), (SideFrame(), True), (Qt6Frame(), True), (MyFrame(), False),
    (frame_class("tkinter.ttk", "Frame")(), False), (frame_class("PySide6.QtWidgets", "QWidget")(), False),
    ("tkinter.Frame", False),
])
def test_plot_frames_are_told_by_type_text(obj, is_frame):
    assert D.isPlotFrame(obj) is is_frame


def test_type_text_predicates():
    t = "<class 'PyQt6.QtWidgets.QFrame'>"
    assert (D._isTkType(t), D._isPySide6Type(t), D._isQt6Type(t), D._isQtType(t)) == (False, False, True, True)
    assert D._isTkType("x 'tkinter.Frame' y") and not D._isTkType("tkinter.Frame")


@pytest.mark.parametrize("frame, expected", [(TkFrame(), "TK"), (SideFrame(), "PySide6"), (Qt6Frame(), "QT6"),
                                             (P.PySide6, "PySide6")])
def test_init_selection_by_frame_or_member(kits, frame, expected):
    kits.install(tk=True, pyside6=True, pyqt6=True)
    D.setPlotBackend(frame, init=True)
    assert D._plotBackend is getattr(P, expected)


def test_invalid_frame_and_non_text_without_init(kits):
    kits.install(tk=True)
    with pytest.raises(T.LinquoException, match="^Invalid plot frame: <class '%s.MyFrame'>$" % __name__):
        D.setPlotBackend(MyFrame(), init=True)
    with pytest.raises(AttributeError):
        D.setPlotBackend(P.TK)


def test_plot_canvas_needs_a_completed_selection(kits):
    kits.install(pyside6=True)
    D.FigureCanvas = None
    canvas = type("MyCanvas", (kits.QTAgg,), {})()
    assert D.isPlotCanvas(canvas) is False
    D.setPlotBackend("PySide6")
    assert D.isPlotCanvas(canvas) is True and D.isPlotCanvas(object()) is False


# ---- sleep

class FakeQtCore:
    def __init__(self):
        self.calls = []
        core = self

        class QEventLoop:
            class ProcessEventsFlag:
                WaitForMoreEvents = "wait"

        class QTimer:
            def __init__(self):
                self.timeout = self

            def setSingleShot(self, flag):
                self.single = flag

            def setTimerType(self, timer_type):
                self.type = timer_type

            def connect(self, fn):
                self.fn = fn

            def start(self, ms):
                core.calls.append(("singleShot", ms, self.type, self.single))
                if self.single:
                    core.ms, core.pending = ms, self.fn

            def stop(self):
                core.calls.append("stop")

        class Qt:
            class TimerType:
                PreciseTimer, CoarseTimer = "precise", "coarse"

        class QThread:
            @staticmethod
            def currentThread():
                return "this thread"

        class QCoreApplication:
            @staticmethod
            def instance():
                return core.app

        self.QEventLoop, self.QTimer, self.Qt = QEventLoop, QTimer, Qt
        self.QThread, self.QCoreApplication = QThread, QCoreApplication
        self.app = types.SimpleNamespace(thread=lambda: "this thread", processEvents=self.process_events)

    def process_events(self, flags):
        """A round of the thread's events: the timer fires at the second
        (at the first when it is due at once)."""
        self.calls.append(("events", flags))
        if self.calls.count(("events", flags)) == (1 if self.ms == 0 else 2):
            self.pending()


class FakeTk:
    def __init__(self, root):
        self._default_root = root


class FakeTkApp:
    """A Tk interpreter whose rounds of events find one pending at every
    other round; a timer asked for on another thread than its own is
    refused."""

    def __init__(self, own_thread=True):
        self.calls, self.own_thread = [], own_thread

    def createtimerhandler(self, ms, fn):
        if not self.own_thread:
            raise RuntimeError("Calling Tcl from different apartment")
        self.calls.append(("timer", ms))
        calls = self.calls
        return types.SimpleNamespace(deletetimerhandler=lambda: calls.append("deleted"))

    def dooneevent(self, flags):
        self.calls.append("events")
        return self.calls.count("events") % 2 == 1


@pytest.fixture
def sleeps(state, monkeypatch):
    calls = []
    monkeypatch.setattr(time, "sleep", lambda s: calls.append(("sleep", s)))
    monkeypatch.setattr(B, "plt", types.SimpleNamespace(pause=lambda s: calls.append(("pause", s))))
    return calls


@pytest.mark.parametrize("apps, plotting, backend", [(0, 0, "QT6"), (1, 0, "AUTO"), (0, 1, "AUTO")])
def test_plain_sleep(sleeps, apps, plotting, backend):
    D._numPlotApps, D._numStreamPlottingActive, D._plotBackend = apps, plotting, getattr(P, backend)
    D.QtCore = FakeQtCore()
    D.sleep(0.5)
    assert sleeps == [("sleep", 0.5)] and D.QtCore.calls == []


@pytest.mark.parametrize("secs, ms", [(0.5, 500), (0.0004, 0), (2, 2000)])
@pytest.mark.parametrize("backend", ["PySide6", "QT6"])
def test_qt_sleep_processes_events_until_its_timer(state, monkeypatch, backend, secs, ms):
    """Rounds of the thread's events, no event loop of its own (a loop that
    starts would drop the application's pending quit); a second timer wakes
    the rounds to look for signals."""
    real, naps = time.sleep, []
    monkeypatch.setattr(time, "sleep", lambda s: (naps.append(s), real(s)))
    D._numStreamPlottingActive, D._plotBackend, D.QtCore = 1, getattr(P, backend), FakeQtCore()
    start = time.monotonic()
    D.sleep(secs)
    assert time.monotonic() - start >= secs
    rounds = 1 if ms == 0 else 2
    assert D.QtCore.calls == ([("singleShot", ms, "precise", True), ("singleShot", 20, "coarse", False)]
                              + [("events", "wait")] * rounds + ["stop", "stop"])
    # the fake's timer fired at once: the rest of the time is a plain wait in
    # turns of 20 ms, each followed by the look for signals (none when a
    # loaded machine spent a time that short on the events)
    assert all(0 < left <= min(secs, 0.02) for left in naps)
    assert secs < 0.1 or naps


@pytest.mark.parametrize("app", [None, types.SimpleNamespace(thread=lambda: "GUI thread")])
def test_qt_sleep_off_the_gui_thread_is_plain(sleeps, app):
    D._numPlotApps, D._plotBackend, D.QtCore = 1, P.PySide6, FakeQtCore()
    D.QtCore.app = app
    D.sleep(0.5)
    assert sleeps == [("sleep", 0.5)] and D.QtCore.calls == []


def test_tk_sleep_handles_events_until_its_time(state, monkeypatch):
    """Its end is the monotonic clock's, not a Tcl timer's (Tcl times those
    by the wall clock); between rounds that find no event it sleeps a
    poll's length at most."""
    real, naps = time.sleep, []
    monkeypatch.setattr(time, "sleep", lambda s: (naps.append(s), real(s)))
    D._numPlotApps, D._plotBackend = 1, P.TK
    app = FakeTkApp()
    D.tk = FakeTk(types.SimpleNamespace(tk=app))
    start = time.monotonic()
    D.sleep(0.25)
    assert time.monotonic() - start >= 0.25
    # the interpreter's thread told by a probe timer, which goes at once
    assert app.calls[:3] == [("timer", 0), "deleted", "events"] and set(app.calls[3:]) == {"events"}
    assert naps and all(0 < s <= 0.02 for s in naps) and len(naps) >= app.calls.count("events") // 2 - 1


def test_tk_sleep_whose_time_is_up_handles_one_event(sleeps):
    """A thread held up past the sleep's end (here: a sleep of no time)
    handles one event, however many are pending: the wait is late by one
    event's handling at most."""
    D._numPlotApps, D._plotBackend = 1, P.TK
    app = FakeTkApp()
    D.tk = FakeTk(types.SimpleNamespace(tk=app))
    D.sleep(0)
    assert app.calls == [("timer", 0), "deleted", "events"] and sleeps == []


@pytest.mark.parametrize("root", [None, types.SimpleNamespace(tk=FakeTkApp(own_thread=False))])
def test_tk_sleep_without_a_root_of_this_thread_is_plain(sleeps, root):
    D._numPlotApps, D._plotBackend = 1, P.TK
    D.tk = FakeTk(root)
    D.sleep(0.25)
    assert sleeps == [("sleep", 0.25)]


@pytest.mark.parametrize("secs", [-1, float("nan")])
@pytest.mark.parametrize("backend", ["PySide6", "TK"])
def test_gui_sleep_refuses_what_the_plain_sleep_refuses(sleeps, backend, secs):
    D._numPlotApps, D._plotBackend, D.QtCore = 1, getattr(P, backend), FakeQtCore()
    app = FakeTkApp()
    D.tk = FakeTk(types.SimpleNamespace(tk=app))
    with pytest.raises(ValueError):
        D.sleep(secs)
    assert sleeps == [] and D.QtCore.calls == [] and app.calls == []


# ---- the real toolkits

def test_offscreen_qt_backend_processes_events_while_sleeping(state, monkeypatch):
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    QtWidgets = pytest.importorskip("PySide6.QtWidgets")
    pytest.importorskip("matplotlib")
    if B.matplotlib is None:
        pytest.skip("plotting library not loaded")
    from PySide6 import QtCore
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    D.setPlotBackend("PySide6")
    from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
    from matplotlib.figure import Figure
    assert recorded() == (P.PySide6, FigureCanvasQTAgg, QtCore, None)
    assert D.isPlotFrame(QtWidgets.QFrame()) and D.isPlotCanvas(FigureCanvasQTAgg(Figure()))
    fired = []
    QtCore.QTimer.singleShot(10, lambda: fired.append(time.monotonic()))
    D._numStreamPlottingActive = 1
    start = time.monotonic()
    D.sleep(0.5)
    end = time.monotonic()
    # The timer fired inside the wait, and the wait did not end early.
    assert fired and start <= fired[0] <= end and end - start >= 0.49
    assert app is not None


def test_real_tk_backend_under_a_display(state, display):
    tkinter = pytest.importorskip("tkinter")
    if B.matplotlib is None:
        pytest.skip("plotting library not loaded")
    root = tkinter.Tk()
    try:
        D.setPlotBackend("Tk")
        assert D._plotBackend is P.TK and D.tk is tkinter and D.isPlotFrame(tkinter.Frame(root))
        D._numPlotApps = 1
        fired = []
        root.after(10, lambda: fired.append(1))
        start = time.monotonic()
        D.sleep(0.05)
        assert time.monotonic() - start >= 0.045
        # A thread held past the sleep's end handles one of the pending
        # events (the new frame's own among them), on a loaded machine maybe
        # not yet the timer: the sleeps after it handle the rest.
        end = time.monotonic() + 10
        while not fired and time.monotonic() < end:
            D.sleep(0.05)
        assert fired == [1]
    finally:
        root.destroy()
        del root
        gc.collect()  # Tk objects die in this thread, not in a timer thread's collection


# ---- loading a binding's QtCore that nobody imported before

CHILD_QTCORE = r"""
import sys, types
fake = sys.argv[1] == "fake"
if fake:
    sys.path.insert(0, sys.argv[2])
import velkor.base._PortdevBase as B
if fake:
    qtagg = types.ModuleType("matplotlib.backends.backend_qtagg")
    qtagg.FigureCanvasQTAgg = type("FigureCanvasQTAgg", (), {})
    sys.modules["matplotlib.backends.backend_qtagg"] = qtagg
    B.matplotlib = types.SimpleNamespace(use=lambda name, force=False: None)
assert "PySide6.QtCore" not in sys.modules, "imported before the loader"
B.IoddBaseDriver.setPlotBackend("PySide6")
assert B.IoddBaseDriver.QtCore is sys.modules["PySide6.QtCore"]
print(B.IoddBaseDriver.getPlotBackend().name, getattr(B.IoddBaseDriver.QtCore, "MARK", "real"))
"""


@pytest.mark.parametrize("kind", ["fake", "real"])
def test_binding_submodule_is_imported_by_the_loader(tmp_path, kind):
    """`from PySide6 import QtCore` imports the submodule when the package
    does not have it yet; the loader does the same."""
    if kind == "real":
        pytest.importorskip("PySide6")
        pytest.importorskip("matplotlib.backends.backend_qtagg")
    else:
        pkg = tmp_path / "PySide6"
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        (pkg / "QtCore.py").write_text("MARK = 'fake'\n")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    r = subprocess.run([sys.executable, "-c", CHILD_QTCORE, kind, str(tmp_path)], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["PySide6", kind]
