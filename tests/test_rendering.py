import array
import subprocess
import sys
import textwrap
import types

import pytest

import velkor.base.Toolkin as T

np = pytest.importorskip("numpy")


@pytest.fixture
def without_numpy(monkeypatch):
    """The module as loaded when the numeric-array package is missing."""
    monkeypatch.setattr(T, "np", None)


# --- toHex, toHexDelim ------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda: b"", ""),
    (lambda: b"\x01\xab", "01AB"),
    (lambda: b"\x00\x0f\xff", "000FFF"),
    (lambda: bytearray(b"\x10\x20"), "1020"),
    (lambda: memoryview(b"\x01\x02\x03")[::-2], "0301"),
    (lambda: array.array("B", [1, 255]), "01FF"),
    (lambda: array.array("b", [-1, 5]), "-105"),
    (lambda: array.array("H", [256, 1]), "10001"),
    (lambda: [256], "100"),
    (lambda: [-1], "-1"),
    (lambda: [-26], "-1A"),
    (lambda: (True, False, 10), "01000A"),
    (lambda: range(3), "000102"),
    (lambda: (x for x in [7, 200]), "07C8"),
    (lambda: np.array([1, 171], dtype=np.uint8), "01AB"),
])
def test_to_hex_renders_every_element_as_two_upper_case_digits(make, expected):
    assert T.toHex(make()) == "0x" + expected
    assert T.toHex(make(), pre="") == expected
    assert T.toHexDelim(make()) == expected


@pytest.mark.parametrize("arr, delim, expected", [
    (b"\xab\xcd\xef", ".", "AB.CD.EF"),
    (b"", ".", ""),
    (b"\x05", "::", "05"),
    (memoryview(b"\xab\xcd"), " ", "AB CD"),
    (b"\x01\x02", "é", "01é02"),
    ([1, 300], "-", "01-12C"),
])
def test_to_hex_delim_joins_with_the_delimiter(arr, delim, expected):
    assert T.toHexDelim(arr, delim) == expected


def test_hex_of_a_memory_view_matches_its_bytes():
    data = bytes(range(0, 256, 17))
    assert T.toHexDelim(memoryview(data), ".") == T.toHexDelim(data, ".")


@pytest.mark.parametrize("arr, error", [
    ("ab", ValueError), ([1.5], ValueError), ([None], TypeError), (5, TypeError),
    (memoryview(b"ab").cast("B", (1, 2)), NotImplementedError),
])
def test_hex_of_elements_without_integer_hex_form_fails(arr, error):
    with pytest.raises(error):
        T.toHex(arr)
    with pytest.raises(error):
        T.toHexDelim(arr, ".")


def test_hex_of_a_released_memory_view_fails_as_iteration_does():
    view = memoryview(b"ab")
    view.release()
    with pytest.raises(ValueError):
        T.toHexDelim(view)


def test_hex_with_a_prefix_or_delimiter_that_is_not_text():
    with pytest.raises(TypeError):
        T.toHex(b"\x01", 5)
    with pytest.raises(AttributeError):
        T.toHexDelim(b"\x01", 5)
    with pytest.raises(TypeError):
        T.toHex(b"\x01", b"0x")


# --- undefIfNone, dict_depth, equals ------------------------------------------------

def test_undef_if_none_returns_the_object_itself():
    marker = object()
    assert T.undefIfNone(None) == "undefined"
    assert T.undefIfNone(marker) is marker
    assert T.undefIfNone(0) == 0 and T.undefIfNone("") == ""


class SubDict(dict):
    pass


@pytest.mark.parametrize("value, depth", [
    (5, 0), ({}, 1), ({"a": 1}, 1), ({"a": {}}, 2), ({"a": [{"b": {}}]}, 1),
    ({"a": 1, "b": {"c": {"d": 2}}, "e": {}}, 3), (SubDict(a=SubDict()), 2), ({1: {}}, 2),
])
def test_dict_depth(value, depth):
    assert T.dict_depth(value) == depth


def test_dict_depth_of_a_dict_holding_itself_ends_in_recursion_error():
    d = {"a": {}}
    d["a"]["b"] = d
    with pytest.raises(RecursionError):
        T.dict_depth(d)


def test_equals_and_notequals_pass_the_comparison_result_through():
    class Odd:
        def __eq__(self, other):
            return "eq"

        def __ne__(self, other):
            return "ne"

    assert T.equals(1, 1.0) is True and T.notequals(1, 1.0) is False
    assert T.equals(Odd(), 1) == "eq" and T.notequals(obj1=Odd(), obj2=1) == "ne"


# --- list-kind tests -----------------------------------------------------------------

class SubList(list):
    pass


LISTS = [[], (1,), {1}, SubList(), range(2), array.array("i"), memoryview(b"x"),
         np.zeros(2), np.array(1.0)]
NOT_LISTS = [b"ab", bytearray(b"a"), "ab", {"a": 1}, frozenset(), 5, None, np.float64(1)]


@pytest.mark.parametrize("value", LISTS)
def test_is_list_true(value):
    assert T.is_list(value) is True
    assert T.is_list_none(value) is True


@pytest.mark.parametrize("value", NOT_LISTS)
def test_is_list_false_while_numpy_is_loaded(value):
    assert T.is_list(value) is False


@pytest.mark.parametrize("value", NOT_LISTS)
def test_is_list_none_without_numpy(without_numpy, value):
    assert T.is_list(value) is None
    assert T.is_list_none(value) is (True if value is None else None)
    assert T.is_int_list(value) is False


def test_numpy_arrays_do_not_count_without_numpy(without_numpy):
    assert T.is_list(np.zeros(2)) is None
    assert T.is_list([1]) is True


@pytest.mark.parametrize("value, expected", [
    ([], True), ([1, 2.5, True], True), ((1,), True), (range(3), True), ({1.5}, True),
    ([1, "a"], False), (5, False), (None, False), ("12", False),
    (np.array([1.5, 2.0]), True), (np.array([1, 2]), False),
])
def test_is_int_list(value, expected):
    assert T.is_int_list(value) is expected


@pytest.mark.parametrize("value, expected", [
    (("a", "b"), True), ([], True), ([b"a"], False), (["a", 1], False), ("ab", False),
])
def test_is_str_list(value, expected):
    assert T.is_str_list(value) is expected


def test_iteration_errors_of_list_like_values_propagate():
    class Broken(list):
        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        T.is_int_list(Broken())


def test_is_list_none_of_none():
    assert T.is_list_none(None) is True


# --- format_exception ---------------------------------------------------------------

def raise_inner():
    raise ValueError("bad value")


def caller_of_format():
    try:
        raise_inner()
    except ValueError as e:
        return T.format_exception(e)


def test_format_exception_gives_the_stack_then_the_traceback_then_the_error():
    text = caller_of_format()
    lines = text.split("\n")
    assert lines[0] == "Traceback (most recent call last):"
    assert text.endswith("ValueError: bad value")
    # the stack ends with this test; the caller's own frame is left out
    assert "in test_format_exception_gives_the_stack_then_the_traceback_then_the_error" in text
    frames = [line for line in lines if line.startswith("  File ")]
    assert "in caller_of_format" in frames[-2] and "in raise_inner" in frames[-1]
    assert sum("in caller_of_format" in f for f in frames) == 1


def test_format_exception_outside_a_handler():
    text = T.format_exception(None)
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("NoneType: None")


# --- checkModuleVersion ----------------------------------------------------------------

def module(version, name="mylib"):
    mod = types.ModuleType(name)
    mod.__version__ = version
    return mod


def test_check_module_version_below_minimum_prints_then_raises(capsys):
    with pytest.raises(RuntimeError) as info:
        T.checkModuleVersion(module("1.9"), "1.10")
    msg = "Minimum required mylib version is 1.10. Found: 1.9"
    assert info.value.args == (msg,)
    assert capsys.readouterr().out == msg + "\n"


@pytest.mark.parametrize("version, minimum", [("1.10", "1.10"), ("1.10", "1.9"), ("2.0", "2.0rc1")])
def test_check_module_version_at_or_above_minimum(capsys, version, minimum):
    assert T.checkModuleVersion(mod=module(version), minVersion=minimum) is None
    assert capsys.readouterr().out == ""


def test_check_module_version_pre_release_is_below_release():
    with pytest.raises(RuntimeError):
        T.checkModuleVersion(module("2.0rc1"), "2.0")


def test_check_module_version_failures():
    with pytest.raises(AttributeError):
        T.checkModuleVersion(types.ModuleType("nover"), "1.0")
    with pytest.raises(Exception):
        T.checkModuleVersion(module("not a version"), "1.0")


# --- the interface ----------------------------------------------------------------

@pytest.mark.parametrize("name, doc", [
    ("checkModuleVersion", "Check module version"),
    ("equals", "Equals."),
    ("notequals", "Not equals."),
    ("toHex", "Convert byte array to hex string '0x...'"),
    ("toHexDelim", "Format bytes into hex format AB.CD.EF"),
    ("undefIfNone", "Returns x if not None, else 'undefined'"),
    ("dict_depth", "Get depth of dictionary"),
    ("format_exception", "Return formated traceback"),
    ("is_list", "Is list?"),
    ("is_int_list", "Is list of integers or floats?"),
    ("is_str_list", "Is list of str?"),
    ("is_list_none", "Is list or None?"),
])
def test_documentation_texts(name, doc):
    assert getattr(T, name).__doc__ == doc


def test_keywords_and_argument_errors():
    assert T.toHexDelim(arr=b"\x01\x02", delim=".") == "01.02"
    assert T.toHex(arr=b"\x01", pre="$") == "$01"
    with pytest.raises(TypeError):
        T.toHex()
    with pytest.raises(TypeError):
        T.is_list([], [])
    with pytest.raises(TypeError):
        T.undefIfNone(obj=1, other=2)


def test_loading_without_numpy_makes_is_list_none_for_non_lists():
    code = textwrap.dedent("""
        import sys; sys.modules['numpy'] = None
        import velkor.base.Toolkin as T
        print(T.is_list(b'x'), T.is_list([1]), T.is_list_none(5))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["None", "True", "None"]


def test_module_functions_are_defined_in_their_documented_order():
    documented = [
        "checkModuleVersion", "equals", "notequals", "toHex", "toHexDelim", "undefIfNone",
        "dict_depth", "format_exception", "is_list", "is_int_list", "is_str_list",
        "is_list_none", "matlabConvert", "isMatlabNaming", "find_line_data", "filesha256",
        "getRootNamespace", "getRootSchema", "getModuleVersions", "parseMseqCapability",
        "dictRename", "dictRenameCapitals", "dictReplace", "_convertToAscii",
        "_dictMatlabReplace", "_convertMatlabFieldName",
    ]
    names = [name for name in vars(T) if name in documented]
    assert names == documented
    assert all(getattr(T, name).__module__ == "velkor.base.Toolkin" for name in documented)
