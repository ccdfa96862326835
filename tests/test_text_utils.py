import hashlib
import os
import subprocess
import sys
import textwrap
import types
import xml.etree.ElementTree as ET

import pytest

import velkor.base.Toolkin as T

# --- find_line_data ------------------------------------------------------------

PAGE = [
    "<tr><td>Web Version</td>",         # 0
    "<td>other</td>",                   # 1
    '<td class="v"> 1.2.3 </td>',       # 2
    "<tr><td>Serial</td>",              # 3
    '<td class="v">AB',                 # 4
    "CD </td>",                         # 5
    "<td>Name</td><td>x</td>",          # 6
]


@pytest.mark.parametrize("name, add, prefix, suffix, max_lines, expected", [
    ("Web Version", 1, '"v">', "</td>", 3, "1.2.3"),       # found on the second candidate
    ("Web Version", 2, '"v">', "</td>", 3, "1.2.3"),
    ("Web Version", 1, '"v">', "</td>", 1, None),          # only one candidate examined
    ("Serial", 1, '"v">', "</td>", 3, "ABCD"),             # suffix on the next line, joined
    ("Serial", 1, '"v">', "</td>", 1, None),               # no line may be appended
    ("Serial", 0, "<tr>", "</td>", 3, "<td>Serial"),         # prefix in the name line
    ("Name", 0, "", "<", 3, ""),                            # empty prefix starts at column 0
    ("Name", 0, "<td>", "", 3, ""),                         # empty suffix: empty value
    ("Name", 0, "</td><td>", "</td>", 3, "x"),              # prefix may stand before the name
    ("Nothing", 0, "", "", 3, None),
])
def test_find_line_data(name, add, prefix, suffix, max_lines, expected):
    assert T.find_line_data(PAGE, name, add, prefix, suffix, max_lines) == expected


def test_find_line_data_keeps_inner_whitespace_and_uses_three_lines_by_default():
    lines = ["key", "a", "b", "c", "=  x  y", " z ;"]
    assert T.find_line_data(lines, "key", 1, "=", ";") is None   # prefix on the fourth candidate
    assert T.find_line_data(lines, "key", 2, "=", ";") == "x  y z"
    lines = ["key", "= a", "b", "c", "d;"]
    assert T.find_line_data(lines, "key", 1, "=", ";") is None   # at most two lines appended
    assert T.find_line_data(lines, "key", 1, "=", ";", maxLines=4) == "abcd"


def test_find_line_data_goes_on_with_a_later_name_line():
    lines = ["id", "nothing", "id", "[v]"]
    assert T.find_line_data(lines, "id", 1, "[", "]", 1) == "v"


def test_find_line_data_name_only_in_the_last_lines_is_not_found():
    lines = ["a", "b", "name <v>"]
    assert T.find_line_data(lines, "name", 1, "<", ">") is None


def test_find_line_data_index_error_past_the_end():
    with pytest.raises(IndexError):
        T.find_line_data(["x", "name", "pre"], "name", 1, "pre", "suf")
    with pytest.raises(IndexError):
        T.find_line_data(["name", "nope"], "name", 0, "pre", "suf")
    with pytest.raises(IndexError):
        T.find_line_data(PAGE, "Name", 0, "<tr>", "</td>")


def test_find_line_data_argument_kinds():
    with pytest.raises(TypeError):
        T.find_line_data(["a"], "a", 0.5, "", "")
    with pytest.raises((TypeError, AttributeError)):
        T.find_line_data([5], "a", 0, "", "")


# --- filesha256 -------------------------------------------------------------------

def write_random(path, size):
    content = os.urandom(size)
    path.write_bytes(content)
    return path, hashlib.sha256(content).digest()


@pytest.mark.parametrize("block", [1048576, 7, 4096, 4097, 10**12, 0, -1, None])
def test_filesha256_digest_does_not_depend_on_block_size(tmp_path, block):
    path, digest = write_random(tmp_path / "data.bin", 100_000 + 13)
    assert T.filesha256(str(path), block) == digest


def test_filesha256_accepts_paths_and_uses_the_default_block(tmp_path):
    path, digest = write_random(tmp_path / "data.bin", 3 * 1048576 + 123)
    assert T.filesha256(path) == digest
    assert T.filesha256(filename=os.fsencode(path)) == digest


def test_filesha256_waits_for_its_file_without_holding_the_interpreter(tmp_path):
    # Reading a pipe that a Python thread fills only finishes when the
    # digest releases the interpreter while it waits.
    code = textwrap.dedent("""
        import hashlib, os, sys, threading
        import velkor.base.Toolkin as T
        fifo = sys.argv[1]
        os.mkfifo(fifo)
        def writer():
            with open(fifo, "wb") as f:
                for _ in range(50):
                    f.write(b"x" * 1000)
        threading.Thread(target=writer).start()
        print(T.filesha256(fifo, 512) == hashlib.sha256(b"x" * 50000).digest())
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "fifo")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


@pytest.mark.parametrize("source, taker", [("fifo", "main"), ("/dev/zero", "other")])
def test_filesha256_ends_with_the_error_of_a_signal_handler(tmp_path, source, taker):
    """Ctrl-C once the digest is under way: while it opens a FIFO nobody
    writes (the signal to its own thread), or reads a device that always
    has data (the signal taken by another thread).  It ends with
    KeyboardInterrupt; a handler that returns lets it go on."""
    code = textwrap.dedent("""
        import os, signal, sys, threading, time
        import velkor.base.Toolkin as T
        source, taker = sys.argv[1], sys.argv[2]
        main = threading.main_thread()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if source != "/dev/zero":
            os.mkfifo(source)
        calls = []
        signal.signal(signal.SIGUSR1, lambda *a: calls.append(1))
        def under_way():   # the main thread blocked in its open, or holding /dev/zero open
            if source == "/dev/zero":
                return any(os.path.realpath("/proc/self/fd/" + fd) == "/dev/zero" for fd in os.listdir("/proc/self/fd"))
            with open("/proc/self/task/%d/stat" % main.native_id) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "S"
        def send():
            while not under_way():
                time.sleep(0.001)
            to = main.ident if taker == "main" else threading.get_ident()
            signal.pthread_kill(to, signal.SIGUSR1)   # its handler returns: the digest goes on
            while not calls:
                time.sleep(0.001)
            sent.append(time.monotonic())
            signal.pthread_kill(to, signal.SIGINT)
        sent = []
        threading.Thread(target=send, daemon=True).start()
        try:
            T.filesha256(source)
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", len(calls), "%.2f" % (time.monotonic() - sent[-1]))
    """)
    source = str(tmp_path / "fifo") if source == "fifo" else source
    out = subprocess.run([sys.executable, "-c", code, source, taker], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    raised, calls, late = out.stdout.split()
    assert (raised, calls) == ("KeyboardInterrupt", "1") and float(late) < 5


def test_filesha256_of_an_empty_file(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    assert T.filesha256(str(path)) == hashlib.sha256(b"").digest()


def test_filesha256_reports_file_errors_as_open_does(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as info:
        T.filesha256(missing)
    assert info.value.filename == missing and str(info.value) == \
        f"[Errno 2] No such file or directory: '{missing}'"
    with pytest.raises(IsADirectoryError):
        T.filesha256(str(tmp_path))
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.write_bytes(b"x")
        locked.chmod(0)
        with pytest.raises(PermissionError):
            T.filesha256(str(locked))


@pytest.mark.parametrize("filename, block, error", [
    (None, 1, TypeError), ("a\0b", 1, ValueError), (__file__, 1.5, TypeError),
])
def test_filesha256_refuses_bad_arguments(filename, block, error):
    with pytest.raises(error):
        T.filesha256(filename, block)


# --- XML names ----------------------------------------------------------------------

XSI = "http://www.w3.org/2001/XMLSchema-instance"


@pytest.mark.parametrize("tag, expected", [
    ("{http://a/b}Root", "{http://a/b}"), ("Root", ""), ("x{a}b", ""), ("{}r", "{}"),
    ("{a}b}c", "{a}b}"), ("{open", ""),
])
def test_get_root_namespace(tag, expected):
    assert T.getRootNamespace(types.SimpleNamespace(tag=tag)) == expected


def test_get_root_namespace_of_a_parsed_document():
    root = ET.fromstring('<IODevice xmlns="http://io-link.com/IODD/2010/10"/>')
    assert T.getRootNamespace(root) == "{http://io-link.com/IODD/2010/10}"


@pytest.mark.parametrize("attrib, expected", [
    ({f"{{{XSI}}}schemaLocation": "x y"}, f"{{{XSI}}}"),
    ({"schemaLocation": "x y"}, ""),
    ({}, ""),
    ({"a": "1", "{n1}schemaLocation": "", "{n2}schemaLocation": ""}, "{n1}"),
    ({"{n}schemaLocationX": ""}, ""),
])
def test_get_root_schema(attrib, expected):
    assert T.getRootSchema(types.SimpleNamespace(attrib=attrib)) == expected


def test_get_root_schema_of_a_parsed_document():
    root = ET.fromstring(f'<r xmlns:xsi="{XSI}" xsi:schemaLocation="a b"/>')
    ns = T.getRootSchema(root)
    assert ns == f"{{{XSI}}}" and root.attrib[ns + "schemaLocation"] == "a b"


def test_xml_names_refuse_non_text_and_missing_members():
    with pytest.raises(TypeError):
        T.getRootNamespace(types.SimpleNamespace(tag=5))
    with pytest.raises(AttributeError):
        T.getRootNamespace(object())
    with pytest.raises(TypeError):
        T.getRootSchema(types.SimpleNamespace(attrib={1: "x"}))


# --- getModuleVersions -------------------------------------------------------------

def fake_module(name, version=None):
    mod = types.ModuleType(name)
    if version is not None:
        mod.__version__ = version
    return mod


def test_get_module_versions_lines():
    from importlib.metadata import version
    report = T.getModuleVersions((
        None, "", "packaging", "no-such-package-xyz", fake_module("no_such_mod_xyz"),
        fake_module("packaging", "0.0.1"), fake_module("numbered", 7), 0,
    ))
    assert report == (f"packaging = {version('packaging')}\n"
                      "no_such_mod_xyz = unknown\n"
                      "packaging = 0.0.1\n"
                      "numbered = 7\n")


@pytest.mark.parametrize("modules", [(), [None, None], ["no-such-package-xyz"]])
def test_get_module_versions_empty_report(modules):
    assert T.getModuleVersions(modules) == ""


def test_get_module_versions_failures():
    with pytest.raises(TypeError):
        T.getModuleVersions(5)
    with pytest.raises(AttributeError):
        T.getModuleVersions([object()])


def test_defaults_and_argument_errors():
    with pytest.raises(TypeError):
        T.find_line_data([], "a", 0, "", "", 3, 4)
    with pytest.raises(TypeError):
        T.filesha256()
    with pytest.raises(TypeError):
        T.getRootSchema(element=None, other=1)
    assert T.find_line_data(lines=["a b"], name="a", addLines=0, prefix="a", suffix="") == ""
