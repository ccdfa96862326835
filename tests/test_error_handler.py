import pytest

import velkor.base.Toolkin as T


class RecordingLogger:
    """Stands in for Logger: keeps every error call as (format, args)."""

    def __init__(self, logLevel=0):
        self.logLevel = logLevel
        self.calls = []

    def error(self, msg, *args):
        self.calls.append((msg, args))


@pytest.fixture
def log():
    return RecordingLogger()


@pytest.fixture
def handler(log):
    return T.ErrorHandler("lastError", log)


@pytest.fixture
def default_level():
    """Restores the shared default logger's level after a test changes it."""
    shared = T.ErrorHandler()
    level = shared.logLevel
    yield shared
    shared.logLevel = level


SYNTAX_ARGS = ("f.py", 3, 7, "x = ")


# error, errInfo, last error code, last error, logged and stacked text
SUMMARY = [
    pytest.param(lambda: T.RequestException("boom", 404), None, 404, "boom", "boom (error code 404)",
                 id="code"),
    pytest.param(lambda: T.RequestException("boom", 404), "port 2", 404, "boom",
                 "boom (error code 404) [port 2]", id="code-errinfo"),
    pytest.param(lambda: T.RequestException("boom", 404), "", 404, "boom", "boom (error code 404)",
                 id="code-empty-errinfo"),
    pytest.param(lambda: T.DriverException("no reply"), None, -1, "no reply", "no reply",
                 id="code-minus-one"),
    pytest.param(lambda: T.DriverException("no reply"), "addr", -1, "no reply", "no reply [addr]",
                 id="code-minus-one-errinfo"),
    pytest.param(lambda: T.LinquoException("odd", "text code"), 0, -1, "odd", "odd",
                 id="no-code-attribute"),
    pytest.param(lambda: Exception("bad", SYNTAX_ARGS), "ignored", -1, SYNTAX_ARGS,
                 'bad: File "f.py", line 3, col 7: x = ', id="syntax-tuple"),
    pytest.param(lambda: OSError(2, "No such file"), "ignored", -1, "No such file",
                 "No such file (2)", id="two-args"),
    pytest.param(lambda: Exception("a", 1, "b  "), None, -1, "a 1 b", "a 1 b", id="three-args"),
    pytest.param(lambda: ValueError("  spaced out \t "), None, -1, "  spaced out",
                 "  spaced out", id="one-arg-trailing-space"),
    pytest.param(lambda: Exception(), None, -1, "", "", id="no-args"),
    pytest.param(lambda: "just text", "ignored", -1, "DANGEROUS", "DANGEROUS", id="text"),
    pytest.param(lambda: None, None, -1, "DANGEROUS", "DANGEROUS", id="none"),
]


@pytest.mark.parametrize("make, info, code, last, text", SUMMARY)
def test_what_a_handled_error_leaves_behind(handler, log, make, info, code, last, text):
    assert handler.handleError(make(), errInfo=info) is None
    assert handler.getLastErrorCode() == code
    assert handler.getLastError() == last
    assert handler.getErrorList() == [text]
    assert log.calls == [("%s", (text,))]


def test_code_zero_is_recorded_as_an_error_without_code(handler):
    # 0 would read as "no error" to a caller polling getLastErrorCode.
    err = T.RequestException("refused")
    assert err.code == 0
    handler.handleError(err)
    assert handler.getLastErrorCode() == -1
    assert handler.getErrorList() == ["refused (error code 0)"]
    assert err.code == 0


def test_percent_in_a_message_is_logged_as_it_stands(capsys):
    handler = T.ErrorHandler("lastError", T.Logger(1))
    handler.handleError(Exception("GET http://127.0.0.1/a%20b failed 100%"))
    handler.handleError(T.DriverException("%s %d %"), errInfo="50%")
    out = capsys.readouterr().out.splitlines()
    assert out[0].endswith("] ERROR: GET http://127.0.0.1/a%20b failed 100%")
    assert out[1].endswith("] ERROR: %s %d % [50%]")


def test_a_new_handler_is_clear_and_shares_the_default_logger():
    a, b = T.ErrorHandler(), T.ErrorHandler()
    assert a.mode == "raise"
    assert a.maxStackLength == 100
    assert a.getErrorList() == []
    assert a.getLastError() == ""
    assert a.getLastErrorCode() == 0
    assert a._logger is b._logger
    assert type(a._logger) is T.Logger and a.logLevel == 0


def test_default_logger_level_is_shared(default_level):
    other = T.ErrorHandler("lastError")
    default_level.logLevel = 4
    assert other.logLevel == 4


@pytest.mark.parametrize("mode", ["Raise", "lasterror", "", None, 1])
def test_constructor_refuses_an_unknown_mode(log, mode):
    with pytest.raises(Exception) as info:
        T.ErrorHandler(mode, log)
    assert type(info.value) is Exception
    assert info.value.args == ("invalid mode: %s" % (mode,),)
    # The handler logs the text with trailing whitespace removed.
    assert log.calls == [("%s", (("invalid mode: %s" % (mode,)).rstrip(),))]


def test_mode_property_switches_and_refuses(handler):
    handler.mode = None
    assert handler.mode == "lastError"
    assert handler.getLastError() == "invalid mode: None"
    assert handler.getLastErrorCode() == -1

    handler.mode = "raise"
    assert handler.mode == "raise"
    with pytest.raises(Exception, match="^invalid mode: None$"):
        handler.mode = None
    assert handler.mode == "raise"

    handler._mode = 7
    assert handler.mode is None


def test_raise_mode_raises_the_very_error(log):
    handler = T.ErrorHandler(logger=log)
    err = T.CommException("line down")
    with pytest.raises(T.CommException) as info:
        handler.handleError(err)
    assert info.value is err
    assert handler.getErrorList() == ["line down"]


@pytest.mark.parametrize("handler_mode, call_mode, raises", [
    ("lastError", 1, True),
    ("lastError", 1.0, True),
    ("lastError", None, False),
    ("raise", 0, False),
    ("raise", 2, False),
    ("raise", "raise", False),
    ("raise", None, True),
])
def test_per_call_mode(log, handler_mode, call_mode, raises):
    handler = T.ErrorHandler(handler_mode, log)
    err = KeyError("k")
    if raises:
        with pytest.raises(KeyError):
            handler.handleError(err, call_mode)
    else:
        handler.handleError(err, call_mode)
    assert handler.mode == handler_mode
    assert handler.getLastError() == "k"


def test_raise_mode_with_a_value_that_is_no_error(log):
    handler = T.ErrorHandler(logger=log)
    with pytest.raises(TypeError, match="must derive from BaseException"):
        handler.handleError("text")
    assert handler.getErrorList() == ["DANGEROUS"]


def test_stack_is_bounded(handler):
    for i in range(101):
        handler.handleError(Exception("e%d" % i))
    stack = handler.getErrorList()
    assert len(stack) == 100 and stack[0] == "e1" and stack[-1] == "e100"

    # Lowering the bound removes one text per new error, no more.
    handler.maxStackLength = 10
    handler.handleError(Exception("next"))
    assert len(stack) == 100 and stack[0] == "e2" and stack[-1] == "next"

    handler.maxStackLength = 0
    stack.clear()
    handler.handleError(Exception("gone"))
    assert handler.getErrorList() == []
    assert handler.getLastError() == "gone"


def test_error_list_is_the_handlers_own_and_clear_keeps_it(handler):
    handler.handleError(Exception("one"))
    stack = handler.getErrorList()
    assert handler.getErrorList() is stack
    handler.clearLastError()
    assert handler.getLastError() == "" and handler.getLastErrorCode() == 0
    assert stack == ["one"]
    stack.append("added by caller")
    assert handler.getErrorList()[-1] == "added by caller"


def test_log_level_passes_through_and_refusals_are_handled(handler, log):
    handler.logLevel = 5
    assert log.logLevel == 5

    real = T.Logger(3)
    h = T.ErrorHandler("lastError", real)
    h.logLevel = "high"
    assert real.logLevel == 3
    assert h.getLastError() == "logLevel must be integer"
    assert h.getLastErrorCode() == -1

    h.mode = "raise"
    with pytest.raises(TypeError, match="logLevel must be integer"):
        h.logLevel = 2.5
    assert real.logLevel == 3


def test_a_failing_logger_ends_handling_before_the_stack():
    class Broken:
        def error(self, msg, *args):
            raise RuntimeError("log closed")

    handler = T.ErrorHandler("lastError", Broken())
    with pytest.raises(RuntimeError, match="log closed"):
        handler.handleError(T.RequestException("m", 7))
    assert handler.getLastError() == "m"
    assert handler.getLastErrorCode() == 7
    assert handler.getErrorList() == []


@pytest.mark.parametrize("code, text", [
    (0, "IO-Link error code 0x0000"),
    (255, "IO-Link error code 0x00FF"),
    (0x8011, "IO-Link error code 0x8011"),
    (0x12345, "IO-Link error code 0x12345"),
])
def test_error_message_of_a_code(code, text):
    assert T.ErrorHandler.getErrorMsg(code) == text
    assert T.ErrorHandler().getErrorMsg(errCode=code) == text


def test_iolink_exception_takes_its_text_from_the_handler():
    assert T.IOLinkException(0x80, 0).message == "IO-Link error code 0x0080"


def test_argument_errors_come_first(handler):
    with pytest.raises(TypeError):
        handler.handleError()
    with pytest.raises(TypeError):
        handler.handleError(Exception("x"), 1, None, "extra")
    with pytest.raises(TypeError):
        T.ErrorHandler(level=3)
    assert handler.getErrorList() == []
