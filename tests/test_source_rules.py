"""Rules of the C++ sources that a run shows only at a rare moment (the
interpreter ending a thread while it exits): the GIL is taken only through
the host layer's exit-aware path, functions for the host are made only
through the host layer (which counts the threads inside them), every direct
call into host code goes through host_call (where a thread ended inside it
parks), and every catch-all lets the unwind by which
the host ends a thread pass first.  And a rule that only a run in another
locale shows: no number text is made or read by the C library, whose
formatting, parsing and character classes follow the process's locale
(the number texts of proto/number_text.hpp do not), and the C library's
messages, which come in the locale's encoding, reach the host only through
the host layer's decoding."""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
HOST = SRC / "core" / "host"

RAW_GIL_TAKE = re.compile(r"\b(gil_scoped_acquire|gil_scoped_release|PyGILState_Ensure|PyEval_RestoreThread|"
                          r"PyEval_AcquireThread|PyEval_AcquireLock|Py_END_ALLOW_THREADS|Py_BLOCK_THREADS)\b")
UNCOUNTED_FUNCTION = re.compile(r"\bcpp_function\b|(?<![\w.])m\.def\(")
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)")
DIRECT_HOST_CALL = re.compile(r"\bPyObject_(Call|Vectorcall)\w*\s*\(")
HOST_CALL_BODY = re.compile(r"\bhost_call\s*\(\s*\[[^\]]*\]\s*(\([^)]*\))?\s*(->[^{]*)?\{")
LOCALE_FOLLOWER = re.compile(
    r"\b(?:std::)?(?:v?s?n?printf|fprintf|v?sscanf|strto(?:d|f|ld|l|ll|ul|ull|imax|umax)|"
    r"sto(?:i|l|ll|ul|ull|f|d|ld)|ato(?:f|i|l|ll)|strftime|setlocale|"
    r"is(?:alnum|alpha|digit|xdigit|space|upper|lower|punct|print|graph|cntrl|blank)|to(?:upper|lower))\s*\(|"
    r"#include\s*<(?:sstream|iostream|istream|ostream|iomanip|locale|clocale)>|std::(?:locale|put_time|get_time)\b|"
    r"\bimbue\b")
SYSTEM_MESSAGE = re.compile(r"\b(?:std::)?strerror(?:_r)?\s*\(|\.message\s*\(\s*\)")
PASSED_FIRST = re.compile(r"catch\s*\(\s*(const\s+)?abi::__forced_unwind\s*&\s*\)\s*\{[^{}]*\}\s*$")


def code_of(path):
    """The file's text without its comments."""
    text = re.sub(r"/\*.*?\*/", "", path.read_text(), flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def sources(outside=None):
    return [p for p in sorted(SRC.rglob("*")) if p.suffix in (".cpp", ".hpp", ".h")
            and not (outside and outside in p.parents)]


def raw_gil_takes(path):
    return [m.group(0) for m in RAW_GIL_TAKE.finditer(code_of(path))]


def uncounted_functions(path):
    return [m.group(0) for m in UNCOUNTED_FUNCTION.finditer(code_of(path))]


def inside_host_call(code, at):
    """Whether position `at` lies in the body of a host_call's lambda."""
    for body in HOST_CALL_BODY.finditer(code, 0, at):
        depth = 0
        for i in range(body.end() - 1, at):
            depth += {"{": 1, "}": -1}.get(code[i], 0)
            if depth == 0:
                break
        else:
            return True
    return False


def unguarded_host_calls(path):
    code = code_of(path)
    return [code[:m.start()].count("\n") + 1 for m in DIRECT_HOST_CALL.finditer(code)
            if not inside_host_call(code, m.start())]


def unpassed_catch_alls(path):
    code = code_of(path)
    return [code[:m.start()].count("\n") + 1 for m in CATCH_ALL.finditer(code)
            if not PASSED_FIRST.search(code[:m.start()])]


def locale_followers(path):
    return [m.group(0) for m in LOCALE_FOLLOWER.finditer(code_of(path))]


def undecoded_system_messages(path):
    return [m.group(0) for m in SYSTEM_MESSAGE.finditer(code_of(path))]


@pytest.mark.parametrize("finder, files", [
    (raw_gil_takes, lambda: sources(outside=HOST)),
    (uncounted_functions, lambda: sources(outside=HOST)),
    (unguarded_host_calls, sources),
    (unpassed_catch_alls, sources),
    (locale_followers, sources),
    (undecoded_system_messages, lambda: [p for p in sources() if p != HOST / "errors.cpp"]),
], ids=["GIL taken outside the host layer", "function made outside the host layer",
        "host code called outside host_call", "catch-all before the forced unwind's pass",
        "number text of the C library's locale", "C library message outside the host's decoding"])
def test_source_rule(finder, files):
    broken = {str(p.relative_to(SRC)): found for p in files() if (found := finder(p))}
    assert not broken
