import pytest

import velkor.base.Toolkin as T

NO_CODE = object()


class Desc:
    """A device description that knows one error text."""

    def _getErrorText(self, number):
        return "text for %d" % number

    def _getError(self, text):
        if text == "known":
            return 0x8030
        raise T.IoddCollectionException("unknown error text")


class Master:
    address = "192.168.0.5"

    def __init__(self, info):
        self._masterInfo = info

    def driverName(self):
        return "TMG-IP"


CASES = [
    # class, args, kwargs, message, code
    ("LinquoException", ("boom",), {}, "boom", -1),
    ("LinquoException", ("boom", None), {}, "boom", NO_CODE),
    ("LinquoException", ("boom", 2.5), {}, "boom", NO_CODE),
    ("LinquoException", ("boom", True), {}, "boom", True),
    ("LinquoException", (5,), {}, 5, -1),
    ("DriverException", ("d",), {}, "d", -1),
    ("InvalidCallException", ("Bad call.",), {}, "Bad call. Please send us traceback for analyse.", -1),
    ("MasterException", (10, bytes([0x01, 0xAB, 0xFF])), {}, "Master Error (10): 01.ab.ff", -1),
    ("MasterException", ("host", b""), {}, "Master Error (host): ", -1),
    ("NotConnectedException", (), {}, "not connected", -1),
    ("MasterNotConnectedException", (), {}, "Master not connected", -1),
    ("NotSupportedError", (), {}, "Not supported by this master", -1),
    ("NotSupportedError", (), {"name": "readMultiData"},
     '"readMultiData" is not supported by this master', -1),
    ("NotSupportedError", ("own text", "readMultiData"), {}, "own text", -1),
    ("NotSupportedError", ("", "readMultiData"), {}, '"readMultiData" is not supported by this master', -1),
    ("CommunicationFailedError", (), {}, "Communication failed", -1),
    ("MasterMalfunctionException", (Master({"Product Name": "BNI"}),), {},
     'TMG-IP: master malfunction detected: "BNI" (192.168.0.5). Please restart the master.', -1),
    ("MasterMalfunctionException", (Master({}),), {},
     'TMG-IP: master malfunction detected: "None" (192.168.0.5). Please restart the master.', -1),
    ("MasterMalfunctionException", (Master(None),), {},
     'TMG-IP: master malfunction detected: "None" (192.168.0.5). Please restart the master.', -1),
    ("CommException", ("c",), {}, "c", -1),
    ("RequestException", ("404 Not Found",), {}, "404 Not Found", 0),
    ("RequestException", ("404 Not Found", 404), {}, "404 Not Found", 404),
    ("PermissionDeniedException", ("no", 403), {}, "no", 403),
    ("IOLinkException", ((0x80, 0x11), None), {}, "IO-Link error code 0x8011", 32785),
    ("IOLinkException", ([0x80, 0x11, 7], None), {}, "IO-Link error code 0x8011", 32785),
    ("IOLinkException", (32785, None), {}, "IO-Link error code 0x8011", 32785),
    ("IOLinkException", (0x12345, None), {}, "IO-Link error code 0x12345", 0x12345),
    ("IOLinkException", ((0x80, 0x11), Desc()), {}, "text for 32785", 32785),
    ("IOLinkException", ("some text", 5), {}, "some text", 5),
    ("IOLinkException", ("known", Desc()), {}, "known", 0x8030),
    ("IOLinkException", ("other", Desc()), {}, "other", -1),
    ("InvalidIoddException", ("dev.xml",), {}, 'Not a valid IODD: "dev.xml"', -1),
    ("NotSupportedBySimDeviceException", (), {}, "Function not supported by simulation device", -1),
    ("SimNotPluggedinException", (), {}, "Simulation device or master not plugged in", -1),
    ("SimNotPluggedinException", ("sim 1 gone",), {}, "sim 1 gone", -1),
    ("NotSimulatorException", (), {}, "not simulator", -1),
    ("NotAvailableException", ("IO-Link",), {}, "IO-Link not active", -1),
    ("NoIoLinkException", (), {}, "IO-Link not active", -1),
    ("IndexUnavailableException", ("i",), {}, "i", -1),
    ("TTimeException", ("t",), {}, "t", -1),
    ("RecordFieldException", ("r",), {}, "r", -1),
    ("NonConformIoddException", ("n",), {}, "n", -1),
    ("IoddCollectionException", ("n",), {}, "n", -1),
    ("InvalidDataException", ("n",), {}, "n", -1),
    ("CouldNotOpenMasterException", ("n",), {}, "n", -1),
    ("BlockParameterException", ("b",), {}, "b", -1),
    ("BlockParameterNotAllowedException", (), {}, "Block parameter command not allowed", -1),
    ("BlockParameterAlreadyActiveException", (), {}, "Block parameter already active", -1),
    ("BlockParameterWritingNotActiveException", (), {}, "Block parameter writing not active", -1),
    ("BlockParameterReadingNotActiveException", (), {}, "Block parameter reading not active", -1),
]


@pytest.mark.parametrize("name,args,kwargs,message,code", CASES)
def test_system_errors(name, args, kwargs, message, code):
    err = getattr(T, name)(*args, **kwargs)
    assert isinstance(err, T.LinquoException)
    assert err.message == message
    assert err.args == (message,)
    assert str(err) == str(message)
    if code is NO_CODE:
        assert not hasattr(err, "code")
    else:
        assert err.code == code and type(err.code) is type(code)


@pytest.mark.parametrize("cls,args,text", [
    (T.NotImplementedAbstract, (), "Abstract not implemented"),
    (T.NotImplementedYet, (), "Not implemented yet"),
    (T.NotImplementedYet, (None,), "Not implemented yet"),
    (T.NotImplementedYet, (0,), "Not implemented yet"),
    (T.NotImplementedYet, ("ifm USB: HW streaming not implemented",), "ifm USB: HW streaming not implemented"),
])
def test_not_implemented_errors(cls, args, text):
    err = cls(*args)
    assert isinstance(err, NotImplementedError) and not isinstance(err, T.LinquoException)
    assert err.args == (text,) and str(err) == text
    assert not hasattr(err, "message") and not hasattr(err, "code")


@pytest.mark.parametrize("call", [
    lambda: T.NotImplementedAbstract("x"),
    lambda: T.PermissionDeniedException("no code"),
    lambda: T.IOLinkException("only message"),
    lambda: T.NotConnectedException("surplus"),
    lambda: T.LinquoException(messag="typo"),
    lambda: T.InvalidCallException(5),          # the suffix cannot be joined
    lambda: T.MasterException(1, [1, 2]),       # not a byte string
    lambda: T.IOLinkException((0x80,), None),   # a pair needs two elements
])
def test_constructors_refuse_bad_arguments_with_host_errors(call):
    with pytest.raises((TypeError, IndexError)):
        call()


def test_hierarchy_and_names():
    assert T.LinquoException.__bases__ == (Exception,)
    for sub, base in [("MasterNotConnectedException", "NotConnectedException"),
                      ("PermissionDeniedException", "RequestException"),
                      ("NoIoLinkException", "NotAvailableException"),
                      ("RequestException", "DriverException"),
                      ("BlockParameterReadingNotActiveException", "BlockParameterException")]:
        assert getattr(T, sub).__bases__ == (getattr(T, base),)
    assert T.DriverException.__module__ == "velkor.base.Toolkin"
    assert T.DriverException.__qualname__ == "DriverException"
    with pytest.raises(T.RequestException):
        raise T.PermissionDeniedException("denied", 403)


def test_unhandled_error_is_reported_with_module_path():
    import subprocess, sys
    out = subprocess.run([sys.executable, "-c",
                          "import velkor.base.Toolkin as T\nraise T.DriverException('boom')"],
                         capture_output=True, text=True)
    assert out.stderr.strip().splitlines()[-1] == "velkor.base.Toolkin.DriverException: boom"


def test_description_errors_other_than_system_errors_pass_through():
    class Broken:
        def _getError(self, text):
            raise KeyError(text)
    with pytest.raises(KeyError):
        T.IOLinkException("text", Broken())
