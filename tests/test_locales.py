"""The system in the locales of plants abroad: children that set the locale
their environment names (a decimal comma, Turkish case rules, messages of
the C library in ISO-8859-1 and EUC-JP) make the calls of locale_calls.py
with every file opened without an encoding an error; each answers as in
the C locale: the same number texts, the package's own files read, and
every OS error of its kind with its errno and the locale's message."""
import errno
import json
import os
import shutil
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
CALLS = os.path.join(TESTS, "locale_calls.py")
# name: (locale source, character map)
LOCALES = {"de_DE.UTF-8": ("de_DE", "UTF-8"), "fr_FR.ISO-8859-1": ("fr_FR", "ISO-8859-1"),
           "tr_TR.UTF-8": ("tr_TR", "UTF-8"), "ja_JP.EUC-JP": ("ja_JP", "EUC-JP")}
OS_ERRORS = {
    "filesha256 of a missing file": ["FileNotFoundError", errno.ENOENT],
    "filesha256 of a folder": ["IsADirectoryError", errno.EISDIR],
    "Turck connect refused": ["CouldNotOpenMasterException", None],
    "IQ2 connect refused": ["ConnectionRefusedError", errno.ECONNREFUSED],
    "callback address not found": ["gaierror"],
    "USB line not opened": ["CouldNotOpenMasterException", None],
    "TCP read cut by close": ["OSError", errno.EBADF],
    "serial read cut by close": ["SerialException", errno.EBADF],
}
TEXTS = {
    "cycle time 0x17": ["=", "(2.3000000000000003, '2.3ms')"],
    "cycle time 0x45": ["=", "(8.4, '8.4ms')"],
    "cycle time 0xBF": ["=", "'132.8ms'"],
    "REST base driver": ["=", "None"],
    "lock-debug log": ["=", "12"],  # "HH:MM:SS.mmm"
}


@pytest.fixture(scope="module")
def locpath(tmp_path_factory):
    """A folder with the locales generated (localedef), and why any is not."""
    folder = tmp_path_factory.mktemp("locales")
    if not shutil.which("localedef"):
        return folder, dict.fromkeys(LOCALES, "no localedef (Debian package locales)")
    made = {name: subprocess.Popen(["localedef", "-i", source, "-f", charmap, str(folder / name)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for name, (source, charmap) in LOCALES.items()}
    missing = {}
    for name, p in made.items():
        err = p.communicate(timeout=120)[1].decode(errors="replace").strip()
        if p.returncode != 0 or not (folder / name).is_dir():
            missing[name] = "localedef could not generate %s: %s" % (name, err or p.returncode)
    return folder, missing


RUNS = {}


def rows(locpath, name):
    """The child's report under locale `name` ("C": the C locale), run once."""
    folder, missing = locpath
    if name in missing:
        pytest.skip(missing[name])
    if name not in RUNS:
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANGUAGE"}
        env.update(LANG=name, LOCPATH=str(folder), PYTHONWARNDEFAULTENCODING="1")
        r = subprocess.run([sys.executable, "-X", "faulthandler", "-W", "error::EncodingWarning", CALLS],
                           env=env, cwd=TESTS, capture_output=True, timeout=120,
                           encoding="ascii", errors="backslashreplace")
        assert r.returncode == 0, r.stderr
        RUNS[name] = json.loads(r.stdout.splitlines()[-1])
    report = RUNS[name]
    if name != "C":
        assert report["locale"] == name  # the child runs in the locale
    return report


@pytest.mark.parametrize("name", ["C", *LOCALES])
def test_texts_numbers_and_own_files_as_in_the_c_locale(locpath, name):
    got = rows(locpath, name)["rows"]
    assert {k: got[k] for k in TEXTS} == TEXTS
    texts = {k: v for k, v in got.items() if k not in OS_ERRORS}
    assert texts == {k: v for k, v in rows(locpath, "C")["rows"].items() if k not in OS_ERRORS}
    assert "'Master Cycle Time': '2.3ms', 'Min Cycle Time': '8.4ms'" in got["page 1"][1]


@pytest.mark.parametrize("name", ["C", *LOCALES])
def test_os_errors_keep_kind_errno_and_the_locales_message(locpath, name):
    report = rows(locpath, name)
    if name != "C" and report["ENOENT"] == rows(locpath, "C")["ENOENT"]:
        pytest.skip("the C library's messages are not translated here (Debian package libc-l10n)")
    got = {k: v for k, v in report["rows"].items() if k in OS_ERRORS}
    assert {k: v[:len(OS_ERRORS[k])] for k, v in got.items()} == OS_ERRORS
    assert got == {k: v for k, v in rows(locpath, "C")["rows"].items() if k in OS_ERRORS}
    assert all(v[-1] is True for v in got.values())  # the text holds the locale's message
