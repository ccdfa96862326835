"""The preparation of a stream: its table, the checks of the plot names and
the tab-separated recording file."""
import datetime

import pytest

from scripted_stream_master import (PdDescription, ScriptedStreamMaster, T, logger,  # noqa: F401
                                    registry)

T0 = datetime.datetime(2026, 3, 4, 5, 6, 7, 89)


@pytest.fixture
def master(registry, logger):
    return ScriptedStreamMaster()


def arm(m, iodd=None, fmt="", timed=False, maxNum=0):
    """The stream state the start leaves for the reader."""
    m._pdTimedReading = timed
    m._pdIodd = iodd
    m._pdPort = 1
    m._pdStartTime = T0
    m._pdDelta = datetime.timedelta(milliseconds=100)
    m._pdMaxNum = maxNum
    m._pdPlot = m._pdCallback = None
    m._pdTimeFormat = fmt


@pytest.mark.parametrize("iodd, header, ynames", [
    (None, ["time", "PD (bytes)"], ["index", "value"]),
    (PdDescription(name="dist", type="UIntegerT"), ["time", "dist (UIntegerT)"], ["index", "value"]),
    (PdDescription(fields={"a": "T1"}), ["time", "a (T1)"], ["index", "value"]),
    (PdDescription(fields={"a": "T1", 7: "T2"}), ["time", "a (T1)", "7 (T2)"], ["index", "value", "a", 7]),
])
def test_header_and_valid_plot_names(master, iodd, header, ynames):
    master._preparePdStream(None, iodd, "", False, [[None, "minutes", y] for y in ynames])
    assert master.getStreamTable().field_names == header
    with pytest.raises(ValueError, match="^Invalid y-data name: 'a'$" if len(ynames) == 2 else "^Invalid y"):
        master._preparePdStream(None, iodd, "", False, [[None, None, "a" if len(ynames) == 2 else "zz"]])


@pytest.mark.parametrize("entry, error", [
    ([None, "hours", "value"], "Invalid x-data name: 'hours'"),
    ([None, "Index", "value"], "Invalid x-data name: 'Index'"),       # case counts
    ([None, [1, 2, 3], None], "Invalid y-data name: 'None'"),
    ([None, None, ["a", "b"]], "Invalid y-data name: '['a', 'b']'"),
])
def test_invalid_plot_names_leave_the_last_table(master, entry, error):
    master._preparePdStream(None, None, "", False, None)
    before = master.getStreamTable()
    with pytest.raises(ValueError) as e:
        master._preparePdStream(None, None, "", False, [entry])
    assert str(e.value) == error and master.getStreamTable() is before


def test_refusals_change_nothing(master):
    with pytest.raises(T.LinquoException, match="^No process data in definition available$"):
        master._preparePdStream(None, type("Empty", (PdDescription,), {"_getProcessDataInfoEx": lambda *a: {}})(),
                                "", False, None)
    assert master.getStreamTable() is None
    master._pdTimer = object()
    with pytest.raises(T.LinquoException, match="^Process data streaming already running$"):
        master._preparePdStream(None, None, "", False, None)
    assert master.getStreamTable() is None


def test_golden_file_bytes(master, tmp_path):
    path = tmp_path / "rec.tsv"
    values = iter([(1e-05, True, None, "a\tb", 'say "hi"'), (2, False, "ä", "", "x\r\ny")])
    fields = {"f": "FloatT", "b": "BooleanT", "n": "T", "t": "StringT", "q": "StringT"}
    iodd = PdDescription(fields=fields, decode=lambda raw: dict(zip(fields, next(values))))
    master._preparePdStream(str(path), iodd, "%H:%M:%S.%f", False, None)
    arm(master, iodd, "%H:%M:%S.%f")
    master.buffer.extend([b"\x01", b"\x02"])
    assert master.readStreamProcessData() == 2
    master._pdFile.close()
    assert path.read_bytes() == (
        b"time\tf (FloatT)\tb (BooleanT)\tn (T)\tt (StringT)\tq (StringT)\r\n"
        b"05:06:07.000089\t1e-05\tTrue\t\t\"a\tb\"\t\"say \"\"hi\"\"\"\r\n"
        b"05:06:07.100089\t2\tFalse\t\xc3\xa4\t\t\"x\r\ny\"\r\n")

    # appending adds lines and no header; no device description: hex bytes
    master._preparePdStream(str(path), None, "", True, None)
    arm(master)
    master.buffer.extend([b"\x01\xa0\xff", b""])
    master.readStreamProcessData()
    master._pdFile.close()
    assert path.read_bytes().endswith(b"\"x\r\ny\"\r\n\t01 A0 FF\r\n\t\r\n")


def test_truncates_an_existing_file_and_writes_nothing_without_a_name(master, tmp_path):
    path = tmp_path / "rec.tsv"
    path.write_bytes(b"old content\r\n")
    master._preparePdStream(str(path), None, "", False, None)
    leftover = master._pdFile
    master._preparePdStream("", None, "", False, None)
    assert leftover.closed and master._pdFile is None and master._pdWriter is None
    assert path.read_bytes() == b"time\tPD (bytes)\r\n"


def test_append_to_a_missing_file_creates_it_without_header(master, tmp_path):
    path = tmp_path / "new.tsv"
    master._preparePdStream(str(path), None, "", True, None)
    master._pdFile.close()
    assert path.read_bytes() == b""


def test_unopenable_file_keeps_the_old_file_state(master, tmp_path):
    master._preparePdStream(None, None, "%S", False, None)
    with pytest.raises(FileNotFoundError):
        master._preparePdStream(str(tmp_path / "no" / "such.tsv"), None, "%H", False, None)
    assert master._pdFile is None and master._pdTimeFormat == "%S"


# A recording whose disk refuses writes for a while (a file-size limit, as a
# full disk would): in a child interpreter, whose limit the test sets and
# lifts.  The stream runs 0.6 s refused, then 0.3 s with the limit lifted
# (or still refused at the stop).  The child prints the lines of the file, the
# time texts of the table's rows and what the stop said.
REFUSED_DISK = """
import json, resource, sys, time, warnings
import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
import velkor.base._Mimicor as M
from sim_standin import FrontEnd, SimDeviceType, attach

warnings.simplefilter("error")
B.IoddBaseDriver.commonDrivers = T.CommonDriverManager()
B.IoddBaseDriver.globalStat = T.Statistics([SimDeviceType])
T.CommonDriverManager.iodd = FrontEnd()
base = M.SimBaseDriver()
master = base.getMaster("sim")
master.connect()
master.eventCheckPeriod = 0
attach(master, 0)
path, fmt = sys.argv[1], "%H:%M:%S.%f"
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, hard))
master.streamProcessDataStart(0, path, 5, True, format=fmt)
if {bound}:
    master._pdWriter._pendingLimit = {bound}
time.sleep(0.6)
if {lift}:
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    time.sleep(0.3)
said = []
try:
    master.streamProcessDataStop()
except Exception as e:
    said = [type(e).__name__, getattr(e, "errno", None), str(e)] + getattr(e, "__notes__", [])
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
rows = [r[0].strftime(fmt) for r in master.getStreamTable().rows]
with open(path, "rb") as f:
    lines = f.read().split(b"\\r\\n")
master.disconnect()
base.close()
print(json.dumps({{"lines": [l.decode() for l in lines], "rows": rows, "said": said,
                   "idle": master._pdTimer is None and master._pdFile is None}}))
"""


@pytest.mark.parametrize("limit, bound, lift", [
    (0, 0, True),       # refused from the header on, then taken: every line
    (200, 0, True),     # refused in the middle of a line, then taken: every line
    (0, 120, True),     # more refused than the bound keeps: the lines dropped are warned of
    (0, 0, False),      # still refused at the stop: the disk's error, naming the lines lost
])
def test_a_refusing_disk_loses_no_line_or_says_how_many(tmp_path, limit, bound, lift):
    import json
    import subprocess
    import sys

    from in_child import TESTS
    path = str(tmp_path / "rec.tsv")
    code = REFUSED_DISK.format(limit=limit, bound=bound, lift=lift)
    r = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code, path], capture_output=True, text=True,
                       timeout=60, cwd=TESTS)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    lines, rows, said = out["lines"], out["rows"], out["said"]
    assert out["idle"] and len(rows) > 20 and lines[-1] == ""
    written = [line.split("\t")[0] for line in lines[1:-1]]
    if lift and not bound:
        assert said == [] and lines[0] == "time\tPD (bytes)"
        assert written == rows and all(line.endswith("\t01 02") for line in lines[1:-1])
    elif lift:
        # whole lines only, in order; each one missing is counted
        lost = len(rows) - len(written)
        assert lost > 0 and set(written) <= set(rows) and written == sorted(written)
        assert said == ["RuntimeWarning", None, "Recording file %r: %d lines not written "
                        "([Errno 27] File too large)" % (path, lost)]
    else:
        assert lines == [""]  # the header with them
        assert said == ["OSError", 27, "[Errno 27] File too large: %r" % path,
                        "Recording file %r: %d lines not written" % (path, len(rows) + 1)]
