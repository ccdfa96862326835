"""The sample-time check every family's start command runs, and the default
polling interval of hardware streams."""
import pytest

from scripted_stream_master import TMG_IP_SPEC, PM, ScriptedStreamMaster, T, registry  # noqa: F401

ADDR = "127.0.0.9"
REST = (2147483647, 1, -1, 3)
IFM_USB = (2147483647, 1, 2147483647, 1)
TMG_USB_WIN = (10, 1, 255, 50.0)
FINE = (10, 1, 255, 0.1)


@pytest.fixture
def master(registry):
    return ScriptedStreamMaster(ADDR)


def check(master, spec, ms, timed=None):
    minDt, scale, maxDt, minTimed = spec
    return master._checkStreamSetup(ms, scale, minDt, maxDt, minTimed, timed)


@pytest.mark.parametrize("spec, ms, timed, result", [
    (TMG_IP_SPEC, 105, None, (10, 10, False)),          # dt truncates: 100 ms in use
    (TMG_IP_SPEC, 30, None, (300, 0.1, True)),
    (TMG_IP_SPEC, 50, None, (5, 10, False)),            # at the hardware minimum
    (TMG_IP_SPEC, 49, None, (490, 0.1, True)),           # just below it
    (TMG_IP_SPEC, 2550, None, (255, 10, False)),        # at the hardware maximum
    (TMG_IP_SPEC, 2551, None, (25510, 0.1, True)),      # above it
    (TMG_IP_SPEC, 105, True, (1050, 0.1, True)),
    (REST, 3, None, (30, 0.1, True)),
    (FINE, 0.3, True, (2, 0.1, True)),                  # 0.3 / 0.1 is 2.999...
    (TMG_IP_SPEC, 60000, True, (600000, 0.1, True)),
    (TMG_IP_SPEC, 60000.05, True, (600000, 0.1, True)),
])
def test_accepted_requests(master, spec, ms, timed, result):
    got = check(master, spec, ms, timed)
    assert got == result and type(got[0]) is int and type(got[2]) is bool


@pytest.mark.parametrize("spec, ms, timed, error, text", [
    (TMG_IP_SPEC, 30, False, T.DriverException, "Too low sample time (min. is 50 ms, hw=True): "),
    (TMG_IP_SPEC, 70000, True, T.DriverException,
     "Too high sample time (max. is 60000.0 ms, hw=False): "),
    (TMG_IP_SPEC, 60000.1, True, T.DriverException,
     "Too high sample time (max. is 60000.0 ms, hw=False): "),
    (TMG_IP_SPEC, 3000, False, T.DriverException, "Too high sample time (max. is 2550 ms, hw=True): "),
    (TMG_USB_WIN, 40, True, T.DriverException, "Too low sample time (min. is 50.0 ms, hw=False): "),
    (REST, 2, None, T.NotSupportedError, "Hardware streaming not available: "),
    (REST, 100, False, T.NotSupportedError, "Hardware streaming not available: "),
    (REST, 100000, None, T.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): "),
    (IFM_USB, 100, False, T.DriverException, "Hardware streaming not implemented yet: "),
])
def test_refused_requests(master, spec, ms, timed, error, text):
    with pytest.raises(T.LinquoException) as e:
        check(master, spec, ms, timed)
    assert type(e.value) is error and str(e.value) == text + ADDR


def test_default_polling_interval_needs_no_master():
    assert PM.getStreamPdInterval() == 0 and type(PM.getStreamPdInterval()) is int


@pytest.mark.parametrize("hook, args", [
    ("getStreamingSpec", ()), ("streamProcessDataStartCmd", (1,)),
    ("parseStreamProcessDataCmd", (b"", False)), ("streamProcessDataStopCmd", ()),
    ("clearStreamBuffer", ()), ("getStreamBuffer", ()),
])
def test_hooks_are_left_to_the_families(registry, hook, args):
    master = PM(None, "127.0.0.10")
    with pytest.raises(T.NotImplementedAbstract):
        getattr(master, hook)(*args)
