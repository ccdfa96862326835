"""Text that a master sends reaches every log line escaped and cut: a product
name, a serial number, an identification text, an error text that quotes a
reply.  A name with CR LF forges no second line, a terminal code reaches no
terminal, undecodable bytes do not break a log file, and 10 KB of it fill no
log.  A reply body that a wire trace shows stays whole, escaped.

Each surface runs against a logger that records the lines and against the
real Logger writing a UTF-8 file."""
import os
import re

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from comm_owners import IpOwner
from net_support import HttpFamily, LevelLogger
from peers.hostile_http import HostileHttpPeer, response
from peers.rest import RestPeer
from peers.scaffold import made
from rest_support import P, make_base, no_events
import scripted_events_master as SE
from scripted_master import PAGE1, Mode, ScriptedCommonMaster
from scripted_stream_master import ScriptedStreamMaster
from test_stream_record import arm

D = B.IoddBaseDriver

# What a master may send: a forged second line, terminal codes, a NUL, the
# lone surrogate of an undecodable byte, and 10 KB.
FORGED = "Name\r\nERROR: forged line\x1b[2J\x07\x00"
HOSTILE = FORGED + "\udcff" + "x" * 10240
SHOWN = "Name\\r\\nERROR: forged line\\x1b[2J\\x07\\x00\\udcff"
CUT = "... (%d characters)" % len(HOSTILE)
CUT_AT = re.compile(r"\.\.\. \((\d+) characters\)")  # the cut of a text that holds HOSTILE
RAW = "\r\n\x1b\x07\x00\udcff"
LINE = re.compile(r"\[\d\d:\d\d:\d\d\.\d\] [A-Z/ ]+: ")


class Log:
    """The front-end's logger for one test, and the lines it wrote."""

    def __init__(self, kind, monkeypatch, tmp_path):
        self.kind = kind
        if kind == "recording":
            self.logger = LevelLogger()  # warnings carry their trace
        else:
            old = T.Logger._dev
            T.Logger.enableDbg(os.environ.get("VELKOR_DEBUG_KEY", "Z-").encode())
            self.restore = lambda: setattr(T.Logger, "_dev", old)
            self.path = tmp_path / "log.txt"
            self.file = open(self.path, "w", encoding="utf-8", newline="")
            self.monkeypatch = monkeypatch
            self.logger = T.Logger(11)
        holder = type("FrontEnd", (), {})()
        holder._logger = self.logger
        monkeypatch.setattr(T.CommonDriverManager, "iodd", holder)

    def start(self):
        """The Logger writes its file from here on (pytest puts its own
        standard output back between a test's set-up and its call)."""
        if self.kind == "real":
            self.monkeypatch.setattr("sys.stdout", self.file)

    def lines(self):
        """The messages written; a message of several lines (a warning with
        its trace) is one entry."""
        if self.kind == "recording":
            return self.logger.texts()
        self.file.flush()
        text = self.path.read_text(encoding="utf-8")
        assert text.endswith("\n") and "\r" not in text
        entries = []
        for line in text[:-1].split("\n"):
            if LINE.match(line):
                entries.append(LINE.sub("", line, count=1))
            else:
                entries[-1] += "\n" + line
        return entries

    def close(self):
        if self.kind == "real":
            self.restore()
            self.file.close()


@pytest.fixture(params=["recording", "real"])
def log(request, monkeypatch, tmp_path):
    lg = Log(request.param, monkeypatch, tmp_path)
    yield lg
    lg.close()


def the_line(log, head, trace=False):
    """The one message that starts with `head`: no raw control character in
    it and no line of it forged; only a trace spans several lines."""
    lines = [line for line in log.lines() if line.startswith(head)]
    assert len(lines) == 1, (head, log.lines())
    (line,) = lines
    assert not any(ch in line for ch in RAW.replace("\n", ""))
    assert not any(part.startswith("ERROR: forged") for part in line.split("\n"))
    assert ("\n" in line) == trace
    return line


def assert_cut(line, times=1):
    assert line.count(SHOWN) == times
    lengths = [int(n) for n in CUT_AT.findall(line)]
    assert len(lengths) == times and all(n >= len(HOSTILE) for n in lengths)
    assert all(len(part) < 1400 for part in line.split("\n"))


# ---- the scripted masters

@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(D, "commonDrivers", T.CommonDriverManager())
    monkeypatch.setattr(D, "globalStat", T.Statistics(P.driverlist))


@pytest.fixture
def pauses(monkeypatch):
    monkeypatch.setattr("time.sleep", lambda s: None)


def device_found(log):
    m = ScriptedCommonMaster()
    m._portModes = [Mode.OPERATE] * 4
    m._portsActivated = [True] * 4
    m.pages = {0: PAGE1}
    m.idents = {0: {"vendorName": HOSTILE, "productName": HOSTILE, "firmwareRevision": HOSTILE}}
    m.getDevices(0, 0)
    assert_cut(the_line(log, "127.0.0.7 port 0: device found: "), 3)


def page1_failed(log):
    m = ScriptedCommonMaster(numPorts=1)
    m._portsActivated[0] = True
    m._pdByteLenSupport = True
    m.pages[0] = T.IOLinkException(HOSTILE, 0x8011)
    m._activatePortsEx(None, {"activatePorts": "once"})
    assert_cut(the_line(log, "127.0.0.7: read page 1 of port 0: "))


def port_mode_failed(log):
    m = ScriptedCommonMaster(options={"checkDevSetPortRepeats": 2})
    m.pages[2] = T.RequestException(HOSTILE, 5)
    m._updatePortCfg(2, Mode.OPERATE, None, True, True, True)
    assert_cut(the_line(log, "127.0.0.7, port 2: set port mode failed reading device: "))


def activated_port_status(log):
    m = ScriptedCommonMaster(numPorts=1)
    m.reactivate[0] = 1  # polled through every pass: the last one logs the status
    m._isPortActive = lambda port, noLock=False: (False, None, HOSTILE)  # never answers
    with pytest.raises(T.MasterMalfunctionException):
        m._activatePortsEx(None, {"activatePorts": "once"})
    assert_cut(the_line(log, "127.0.0.7, port 0: activated port check: status = "))


def event_master():
    base = SE.ScriptedBase()
    base.debugEventTimer = 1  # the event timer is made, never started
    m = SE.ScriptedMaster(base=base)
    m._connected = True
    return m


def event_read_failed_first(log):
    event_master().tick(T.DriverException(HOSTILE))
    assert_cut(the_line(log, "Failed to read event: "))


def event_read_failed_again(log):
    # The warning with the trace: the error's text shows in both.
    m = event_master()
    m._nConnErr = 3
    m.tick(T.DriverException(HOSTILE))
    line = the_line(log, "Failed to read event: ", trace=True)
    assert_cut(line, 2)
    last = line.split("\n")[-1]
    assert last.startswith("velkor.base.Toolkin.DriverException: " + SHOWN) and last.endswith(CUT)


def event_read_failed_later(log):
    event_master().tick((0, SE.ev(1), False), T.DriverException(HOSTILE), (0, SE.ev(2), False))
    assert_cut(the_line(log, "Failed to read event: "))


def master_info_failed(log):
    class Master:
        def getCachedMasterInfo(self):
            raise T.CouldNotOpenMasterException(HOSTILE)
    owner = IpOwner()
    owner.getMaster = lambda addr: Master()
    # The caller's result keeps the text as it came.
    assert owner._tryGetMasterInfo("127.0.0.21") == (None, "Error: failed to read master (%s)" % HOSTILE)
    line = the_line(log, "127.0.0.21: failed to read master (")
    assert_cut(line)
    assert line.endswith(CUT + ")")


def stream_tick_failed(log):
    m = ScriptedStreamMaster()
    m._preparePdStream(None, None, "", False, None)
    arm(m)
    m._pdTimer = type("Timer", (), {"interval": 0.1})()
    m.buffer.append(b"\x01")
    m._hasData = lambda: (_ for _ in ()).throw(T.DriverException(HOSTILE))
    with pytest.warns(RuntimeWarning):
        m._pdStreamTimerCallback()
    m._pdTimer = None
    assert_cut(the_line(log, "PD stream callback error: ", trace=True), 2)


SCRIPTED = [device_found, page1_failed, port_mode_failed, activated_port_status, event_read_failed_first,
            event_read_failed_again, event_read_failed_later, master_info_failed, stream_tick_failed]


@pytest.mark.parametrize("surface", SCRIPTED, ids=[s.__name__ for s in SCRIPTED])
def test_scripted_master_text_is_escaped_and_cut(registry, pauses, log, surface):
    log.start()
    surface(log)


# ---- the REST family against its peer

@pytest.fixture
def rest(registry):
    peer = RestPeer("127.0.0.61")
    drivers = []

    def connect():
        drv = make_base(**{"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
        drivers.append(drv)
        return drv.getMaster(peer.address, no_events(), True)
    yield peer, connect
    for drv in drivers:
        if drv.isValid():
            drv.close()
    peer.close()


def rest_connected(log, peer, connect):
    peer.master.update(productName=HOSTILE, serialNumber=HOSTILE)
    connect()
    line = the_line(log, 'REST-IP master connected to "%s": ' % peer.address)
    assert_cut(line, 2)
    assert ", S/N: " + SHOWN in line


def rest_device_found(log, peer, connect):
    m = connect()
    peer.ident[1]["productName"] = HOSTILE
    assert len(m.getDevices()) == 4
    assert_cut(the_line(log, "%s port 1: device found: " % peer.address))


def rest_device_info_failed(log, peer, connect):
    m = connect()
    peer.error = peer.error_object(101, HOSTILE, 500)
    peer.misbehave("error", path="/devices/")
    assert m.getDeviceInfo(1) == {}
    assert_cut(the_line(log, "%s, port 1: read device info: " % peer.address))


REST = [rest_connected, rest_device_found, rest_device_info_failed]


@pytest.mark.parametrize("surface", REST, ids=[s.__name__ for s in REST])
def test_rest_master_text_is_escaped_and_cut(rest, log, surface):
    log.start()
    surface(log, *rest)


# ---- a reply body in the wire trace: whole, escaped

@pytest.fixture
def hostile_peer():
    yield from made(HostileHttpPeer)


def test_a_traced_reply_body_stays_whole_and_escaped(registry, log, hostile_peer):
    body = FORGED + "x" * 10240
    peer = hostile_peer("127.0.0.92", lambda *request: [(0, response(200, body.encode()))])
    drv = HttpFamily(timeout=2.0)
    log.start()
    try:
        assert drv._sendRcv(peer.address, "/x", None) == body
    finally:
        drv.close()
    assert the_line(log, "HTTP-Fam %s: recv " % peer.address) == "HTTP-Fam %s: recv %s" % (peer.address,
                                                                                          repr(body)[1:-1])
