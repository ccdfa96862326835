import re

import pytest

import velkor.base.Toolkin as T

OPS = [  # operation, level, head
    ("deprecated", 0, "DEPRECATED: "), ("error", 1, "ERROR: "), ("warning", 2, "WARNING: "),
    ("info", 3, "INFO: "), ("rw", 4, "R/W: "), ("rwr", 5, "R/W Result: "),
    ("rwv", 5, "R/W Value: "), ("rwd", 6, "R/W Data: "), ("debug", 9, "DEBUG: "),
    ("debugExecute", 9, "DEBUG: calling "), ("debugPeriodic", 10, "DEBUG: "),
    ("debugSendRecv", 11, "DEBUG: "),
]
LINE = re.compile(r"^\[(\d\d:\d\d:\d\d\.\d)\] (.*)$")


@pytest.fixture
def unlock():
    """Sets the class-wide debug unlock for one test and restores it."""
    old = T.Logger._dev
    yield lambda value=b"Z-": T.Logger.enableDbg(value)
    T.Logger._dev = old


@pytest.mark.parametrize("unlocked", [False, True])
@pytest.mark.parametrize("own_level", [-1, 0, 3, 9, 11])
def test_level_matrix(capsys, unlock, unlocked, own_level):
    if unlocked:
        unlock()
    log = T.Logger(own_level)
    for op, _, _ in OPS:
        getattr(log, op)("%s=%d", op, 7)
    lines = capsys.readouterr().out.splitlines()
    expected = [head + "%s=7" % op for op, level, head in OPS
                if level <= own_level and (level < 9 or unlocked)]
    assert [LINE.match(line).group(2) for line in lines] == expected


def test_line_format_and_prefixes(capsys):
    log = T.Logger(3)
    log.info("Port %s: %s", 2, "OPERATE")
    log.setPrefix("M1")
    log.info("x")
    log.setPrefix("")
    log.info("y")
    T.Logger(3, "M1").info("z")
    quiet = T.Logger(3)
    quiet._printDate = False
    quiet.info("w")
    out = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\.\d\] INFO: Port 2: OPERATE", out[0])
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\.\d M1\] INFO: x", out[1])
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\.\d \] INFO: y", out[2])
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\.\dM1\] INFO: z", out[3])
    assert out[4] == "[] INFO: w"


@pytest.mark.parametrize("decimals,pattern,fmt,scale", [
    (0, r"\d\d:\d\d:\d\d", "%H:%M:%S", 100000),
    (None, r"\d\d:\d\d:\d\d", "%H:%M:%S", 100000),
    (1, r"\d\d:\d\d:\d\d\.\d", "%.2d:%.2d:%.2d.%.1d", 100000),
    (3, r"\d\d:\d\d:\d\d\.\d{3}", "%.2d:%.2d:%.2d.%.3d", 1000),
    (6, r"\d\d:\d\d:\d\d\.\d{6}", "%.2d:%.2d:%.2d.%.6d", 1),
])
def test_seconds_decimals(capsys, decimals, pattern, fmt, scale):
    log = T.Logger(3)
    log.setSecondsDecimals(decimals)
    assert (log._printSecDecimals, log._dateformat, log._decimalsscale) == (decimals, fmt, scale)
    log.info("t")
    assert re.fullmatch(r"\[" + pattern + r"\] INFO: t", capsys.readouterr().out.strip())


@pytest.mark.parametrize("decimals", [-1, -2**63 - 1, -10**30])
def test_negative_seconds_decimals_refused(capsys, decimals):
    # The scale 10**(6 - decimals) of a huge negative count never finishes.
    log = T.Logger(3)
    with pytest.raises(ValueError):
        log.setSecondsDecimals(decimals)
    assert (log._printSecDecimals, log._dateformat, log._decimalsscale) == (1, "%.2d:%.2d:%.2d.%.1d", 100000)
    log.info("t")
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\.\d\] INFO: t", capsys.readouterr().out.strip())


def test_fraction_is_cut_not_rounded(capsys):
    # With the fraction's scale at 10**6 every microsecond count shows as 0:
    # a rounding formatter would give 1 for counts of 500000 and more.
    log = T.Logger(3)
    log._decimalsscale = 10 ** 6
    for _ in range(50):
        log.info("t")
    assert {line[10] for line in capsys.readouterr().out.splitlines()} == {"0"}


@pytest.mark.parametrize("msg,args,printed", [
    ("100%%", (), "100%"),
    ("a\nb", (), "a\nb"),
    ("%.1f|%.4f|%s", (1.25, 2.0, None), "1.2|2.0000|None"),
    ("%s", (b"\x01",), "b'\\x01'"),
])
def test_message_formatting(capsys, msg, args, printed):
    T.Logger(3).info(msg, *args)
    assert capsys.readouterr().out.split("] INFO: ", 1)[1] == printed + "\n"


@pytest.mark.parametrize("msg,args,error", [
    ("%s %s", (1,), TypeError),
    ("%s", (1, 2), TypeError),
    ("50%", (), ValueError),
    ("%d", (), TypeError),
    (5, (), TypeError),
])
def test_bad_messages_fail_only_when_printed(capsys, msg, args, error):
    with pytest.raises(error):
        T.Logger(3).info(msg, *args)
    T.Logger(2).info(msg, *args)       # suppressed: never formatted
    assert capsys.readouterr().out == ""


def test_debug_unlock_is_exact_and_class_wide(capsys, unlock):
    log = T.Logger(12)
    for value, printed in [(b"Z-", True), ("Z-", False), (b"Z-x", False), (None, False),
                           (b"Z-", True)]:
        unlock(value)
        log.debug("d")
        log.log(12, "L12: ", "x")
        out = capsys.readouterr().out
        assert ("DEBUG: d" in out) == printed and ("L12: x" in out) == printed
    T.Logger(11).log(12, "L12: ", "x")
    assert capsys.readouterr().out == ""


def test_log_level_property():
    log = T.Logger(3)
    log.logLevel = 5
    assert log.logLevel == 5 == log._logLevel
    for bad in (3.0, "3", None):
        with pytest.raises(TypeError, match="^logLevel must be integer$"):
            log.logLevel = bad
    assert log.logLevel == 5
    with pytest.raises(TypeError):
        log.setPrefix(5)
    assert log._prefix == ""


def test_subclass_overriding_log_receives_every_level_call(unlock):
    calls = []

    class Recording(T.Logger):
        def log(self, level, head, msg, *args):
            calls.append((level, head, msg, args))

    unlock()
    rec = Recording(-1)
    for op, _, _ in OPS:
        getattr(rec, op)("m %s", op)
    assert calls == [(level, head, "m %s", (op,)) for op, level, head in OPS]


def test_names_and_signature():
    assert T.Logger.log.__qualname__ == "Logger.log"
    assert T.Logger.__module__ == T.Logger.info.__module__ == "velkor.base.Toolkin"
    log = T.Logger(logLevel=3, prefix="P")
    assert log._prefix == "P" and log._printDate is True
    with pytest.raises(TypeError):
        T.Logger()
