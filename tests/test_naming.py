import array
import re

import pytest

import velkor.base.Toolkin as T


# --- isMatlabNaming ---------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ("matlab", True), ("Matlab", True), ("MATLAB", True),
    ("original", False), ("ORIGINAL", False),
])
def test_is_matlab_naming_accepts_both_namings_in_any_case(value, expected):
    assert T.isMatlabNaming(value) is expected


@pytest.mark.parametrize("value", ["matlab ", "", "orig"])
def test_is_matlab_naming_refuses_other_texts_with_the_value_unchanged(value):
    with pytest.raises(T.LinquoException) as info:
        T.isMatlabNaming(recordFieldNaming=value)
    assert info.value.message == "Invalid record field naming: " + value


def test_is_matlab_naming_of_a_non_text_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        T.isMatlabNaming(None)


# --- _convertToAscii ----------------------------------------------------------

def test_convert_to_ascii_transliterates_exactly_the_table():
    assert T._convertToAscii("äöüÄÖÜßéèáà") == "aeoeueAeOeUesseeaa"
    # capitals with accents, decomposed forms and other scripts stay
    kept = "ÉÈÁÀ a\u0308 日本 ñ"
    assert T._convertToAscii(kept) == kept


# --- _convertMatlabFieldName ----------------------------------------------

@pytest.mark.parametrize("name, index, dot, expected", [
    ("Länge [mm]", False, False, "Laenge_mm"),
    ("Temperatur °C", False, False, "Temperatur_C"),
    ("Größe\\Wert", False, False, "Groesse_Wert"),
    ("a.b c", False, False, "a_b_c"),
    ("a.b c", False, True, "a.b_c"),
    ("__a__b__", False, False, "a_b"),
    ("16", False, False, "subIdx_16"),
    ("16", True, False, "index_16"),
    (7, False, False, "subIdx_7"),
    ("1abc", False, False, "1abc"),
    ("Énergie", False, False, "nergie"),
    ("日本語", False, False, ""),
    ("日本語", True, False, ""),
    ((16, 1), False, False, "index_16_1"),
    ((16.5, 2), False, False, "index_16_5_2"),
    ((16.5, 2), False, True, "index_16.5_2"),
    (("a", 1), False, False, "a_1"),
    ((1, 2, 3), False, False, "1_2_3"),
    (None, False, False, "None"),
    (-5, True, False, "index_5"),
    (True, False, False, "True"),
    ("a\n\tb!!c", False, False, "a_b_c"),
    ("._a_.", False, True, "._a_."),
])
def test_convert_matlab_field_name(name, index, dot, expected):
    assert T._convertMatlabFieldName(name, index=index, dot=dot) == expected


def test_convert_matlab_field_name_ignores_the_subindex_and_takes_flags_by_truth():
    assert T._convertMatlabFieldName("日本", 5) == ""
    assert T._convertMatlabFieldName("16", None, 1, "") == "index_16"


def test_convert_matlab_field_name_of_a_text_subclass_and_a_tuple_subclass():
    class Name(str):
        pass

    class Pair(tuple):
        pass

    assert T._convertMatlabFieldName(Name("x y")) == "x_y"
    assert T._convertMatlabFieldName(Pair((3, 4))) == "index_3_4"


# --- _dictMatlabReplace -------------------------------------------------------

def test_dict_matlab_replace_rebuilds_nested_dicts_and_leaves_lists_alone():
    inner_list = [{"x y": 1}]
    source = {"Vendor Name": "x", "Port 1": {"Mode": 3, "Ä": inner_list, "7": {"a b": 2}}}
    result = T._dictMatlabReplace(source, index=True)
    assert result == {"Vendor_Name": "x",
                      "Port_1": {"Mode": 3, "Ae": [{"x y": 1}], "index_7": {"a_b": 2}}}
    assert result["Port_1"]["Ae"] is inner_list
    assert "Vendor Name" in source  # the dictionary passed in is unchanged


def test_dict_matlab_replace_collisions_keep_first_position_and_last_value():
    result = T._dictMatlabReplace({"a b": 1, "z": 0, "a_b": 2, "a-b": 3})
    assert list(result.items()) == [("a_b", 3), ("z", 0)]


def test_dict_matlab_replace_takes_dict_subclasses_and_refuses_non_dicts():
    class D(dict):
        pass

    assert T._dictMatlabReplace(D({"a.b": D({"c d": 1})}), dot=True) == {"a.b": {"c_d": 1}}
    with pytest.raises(AttributeError):
        T._dictMatlabReplace(None)


def test_dict_matlab_replace_of_a_dict_holding_itself_ends_in_recursion_error():
    d = {}
    d["x"] = d
    with pytest.raises(RecursionError):
        T._dictMatlabReplace(d)


# --- matlabConvert -------------------------------------------------------------

def test_matlab_convert_tuple_converts_top_level_and_first_level_items():
    inner = [3.5, "a", [4.5]]
    result = T.matlabConvert((1.0, 2.7, inner, "b", 4, -2.7, True))
    assert result == (1, 2, [3, "a", [4.5]], "b", 4, -2, True)
    assert result[2] is inner  # changed in place, one level deep only
    assert type(result[0]) is int


def test_matlab_convert_changes_a_list_in_place_and_returns_a_tuple():
    args = [1.9, -1.9]
    assert T.matlabConvert(args) == (1, -1)
    assert args == [1, -1]
    assert T.matlabConvert([]) == ()


def test_matlab_convert_returns_an_untouched_tuple_itself():
    args = (1, "x", [2, True], None, {"a": 1.5}, range(3))
    assert T.matlabConvert(args) is args


def test_matlab_convert_tuple_with_float_only_inside_a_list():
    inner = [1, 2.5]
    args = (0, inner)
    result = T.matlabConvert(args)
    assert result is not args and result == (0, [1, 2]) and result[1] is inner


def test_matlab_convert_turns_typed_arrays_into_lists():
    assert T.matlabConvert((array.array("d", [1.5, 2.0]),)) == ([1, 2],)
    ints = array.array("i", [1, 2])
    result = T.matlabConvert((ints,))
    assert result == ([1, 2],) and type(result[0]) is list


@pytest.mark.parametrize("bad, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_matlab_convert_keeps_earlier_conversions_when_a_value_fails(bad, error):
    args = [1.5, bad]
    with pytest.raises(error):
        T.matlabConvert(args)
    assert args[0] == 1


def test_matlab_convert_refuses_a_float_inside_an_immutable_element():
    with pytest.raises(TypeError):
        T.matlabConvert((1, (2.5,)))
    with pytest.raises(TypeError):
        T.matlabConvert(5)


# --- dictRename, dictRenameCapitals, dictReplace --------------------------------

@pytest.mark.parametrize("adict, old, new, expected", [
    ({"a": 1, "b": 2, "c": 3}, ["b", "x"], ["B", "X"], {"a": 1, "B": 2, "c": 3}),
    ({"a": 1, "b": 2}, ["a"], ["b"], {"b": 2}),
    ({"a": 1}, [], [], {"a": 1}),
    ({"a": 1}, ("a", "a"), ("first", "second"), {"first": 1}),
])
def test_dict_rename(adict, old, new, expected):
    result = T.dictRename(adict, old, new)
    assert result == expected and list(result) == list(expected)
    assert result is not adict


@pytest.mark.parametrize("old, new, error", [
    (["a"], [], IndexError), (None, [], AttributeError), (5, [], AttributeError),
])
def test_dict_rename_failures(old, new, error):
    with pytest.raises(error):
        T.dictRename({"a": 1}, old, new)


@pytest.mark.parametrize("key, expected", [
    ("vendorName", "Vendor Name"), ("macAddress", "Mac Address"),
    ("firmwareRevision", "Firmware Revision"), ("productID", "Product ID"),
    ("ipV4Address", "Ip V4 Address"), ("ABCD", "AB CD"), ("aBc", "ABc"), ("x", "X"),
    ("abcdEfgHij", "Abcd Efg Hij"), ("ßeta", "SSeta"), ("a\nBc", "A\nBc"), ("xa\nBcD", "Xa\nBc D"),
])
def test_dict_rename_capitals(key, expected):
    assert T.dictRenameCapitals({key: 1}) == {expected: 1}


def test_dict_rename_capitals_matches_the_host_pattern():
    pattern = re.compile("(.)([A-Z])")
    keys = ["aBCDEfG", "éÄbC", "x\nY\nZz", "ab  CdEEEf", "0A1B", "日本Ab"]
    result = T.dictRenameCapitals({k: i for i, k in enumerate(keys)})
    assert list(result) == [k[0].upper() + pattern.sub(r"\1 \2", k[1:]) for k in keys]


@pytest.mark.parametrize("key, error", [("", IndexError), (5, TypeError), (b"ab", AttributeError)])
def test_dict_rename_capitals_refuses_bad_keys(key, error):
    with pytest.raises(error):
        T.dictRenameCapitals({key: 1})


@pytest.mark.parametrize("key, strip, expected", [
    ("/iolinkmaster/port[1]/mode/", "/", "iolinkmaster_port[1]_mode"),
    ("/a/b/", None, "_a_b_"),
    ("/a/b/", "", "_a_b_"),
    ("///", "/", ""),
    ("x/a/y", "xy", "_a_"),
])
def test_dict_replace(key, strip, expected):
    assert T.dictReplace({key: 1}, "/", "_", strip) == {expected: 1}


def test_dict_replace_defaults_and_failures():
    assert T.dictReplace({"a-b": 1}, old="-", new="+") == {"a+b": 1}
    with pytest.raises(TypeError):
        T.dictReplace({"a": 1}, "a", "b", True)
    with pytest.raises(TypeError):
        T.dictReplace({"a": 1}, 1, "b")
    with pytest.raises(AttributeError):
        T.dictReplace(None, "a", "b")


# --- the interface ----------------------------------------------------------------

@pytest.mark.parametrize("name, doc", [
    ("matlabConvert", "Convert Float to Int arguments for Matlab"),
    ("isMatlabNaming", "Check record field naming setup and return if is Matlab naming"),
    ("dictRename", "Rename matching dict keys"),
    ("dictRenameCapitals", 'Rename "abcdEfgHij" to "Abcd Efg Hij"'),
    ("dictReplace", "Rename dict key sub strings"),
    ("_convertToAscii", "Convert UTF8 to ASCII, i.e. replace ö with oe ..."),
    ("_dictMatlabReplace", "Dict field Matlab style replacing"),
    ("_convertMatlabFieldName", "Convert field name to Matlab style"),
])
def test_documentation_texts(name, doc):
    assert getattr(T, name).__doc__ == doc


def test_argument_errors():
    with pytest.raises(TypeError):
        T._convertMatlabFieldName()
    with pytest.raises(TypeError):
        T._convertMatlabFieldName("a", index=True, flag=1)
    with pytest.raises(TypeError):
        T.dictRename({}, [], [], [])
    assert T._convertMatlabFieldName(aName="a b", subIdx=3, index=False, dot=False) == "a_b"
