import datetime as dt

import prettytable
import pytest

import velkor.base.Toolkin as T

STAMP = dt.datetime(2024, 1, 2, 3, 4, 5, 6)


def table(*headers, rows=()):
    t = T.ProcessDataStreamTable(["time", *headers])
    for row in rows:
        t.add_row(list(row))
    return t


@pytest.mark.parametrize("header, type_, name", [
    ("PD (bytes)", "bytes", "PD"),
    ("a (b) (c)", "c", "a (b)"),
    ("x (y) z", "y", "x"),
    ("Temperature (Float32T)", "Float32T", "Temperature"),
    ("Grüße (StringT)", "StringT", "Grüße"),
])
def test_header_gives_column_name_and_type(header, type_, name):
    t = table(header)
    assert (t.types, t.names) == ([type_], [name])
    assert t.headerNames == ["time", header]


@pytest.mark.parametrize("header", ["PD(bytes)", "PD bytes", "PD (bytes", "PD bytes)"])
def test_malformed_header_is_refused(header):
    with pytest.raises(ValueError, match="Invalid stream table header"):
        T.ProcessDataStreamTable(["time", header])


@pytest.mark.parametrize("headers, is_raw, is_dict", [
    (["PD (bytes)"], True, False),
    (["PD (Bytes)"], False, False),
    (["Temp (Float32T)"], False, False),
    (["a (bytes)", "b (UIntegerT)"], False, True),
    (["a (IntegerT)", "b (BooleanT)", "c (StringT)"], False, True),
])
def test_raw_and_record_data_by_header(headers, is_raw, is_dict):
    t = table(*headers)
    assert (t.isRaw, t.isDict) == (is_raw, is_dict)


def test_values_per_kind_of_stream():
    raw = table("PD (bytes)", rows=[(STAMP, b"\x01\x02"), (STAMP, b"")])
    assert raw.values == [b"\x01\x02", b""]
    single = table("Temp (Float32T)", rows=[(STAMP, 21.5), (STAMP, -3.0)])
    assert single.values == [21.5, -3.0]
    record = table("a (IntegerT)", "b (BooleanT)", rows=[(STAMP, 1, True), (STAMP, 2, False)])
    assert record.values == [{"a": 1, "b": True}, {"a": 2, "b": False}]
    assert list(record.values[0]) == ["a", "b"]


def test_record_columns_of_the_same_name_keep_the_later_cell():
    t = table("v (IntegerT)", "v (Float32T)", "w (BooleanT)", rows=[(STAMP, 1, 2.5, True)])
    assert t.values == [{"v": 2.5, "w": True}]


def test_empty_table():
    t = table("a (IntegerT)", "b (IntegerT)")
    for prop in ("datetimes", "times", "timesStr", "values"):
        assert getattr(t, prop) == []
    assert t.count == 0 and len(t) == 0


@pytest.mark.parametrize("stamp, time_of_day, text", [
    (STAMP, dt.time(3, 4, 5, 6), "2024-01-02 03:04:05.000006"),
    (dt.datetime(2024, 1, 2, 3, 4, 5), dt.time(3, 4, 5), "2024-01-02 03:04:05"),
    (dt.time(23, 59, 58, 120000), dt.time(23, 59, 58, 120000), "23:59:58.120000"),
    (dt.time(7, 0), dt.time(7, 0), "07:00:00"),
    ("12:00:01.5 after startup", "12:00:01.5 after startup", "12:00:01.5 after startup"),
])
def test_time_stamps_in_three_forms(stamp, time_of_day, text):
    t = table("PD (bytes)", rows=[(stamp, b"\x00")])
    assert t.datetimes == [stamp] and t.datetimes[0] is stamp
    assert t.times == [time_of_day]
    assert t.timesStr == [text]


def test_rows_keep_their_order_and_lists_are_new():
    stamps = [STAMP + dt.timedelta(milliseconds=10 * i) for i in range(5)]
    t = table("n (IntegerT)", rows=[(s, i) for i, s in enumerate(stamps)])
    assert t.datetimes == stamps
    assert t.values == list(range(5))
    assert len(t) == t.count == 5
    t.values.append(99)
    t.datetimes.clear()
    assert len(t.values) == 5 and len(t.datetimes) == 5
    assert t.types is t.types and t.names is t.names


def test_without_data_column():
    t = table(rows=[("a",)])
    assert (t.types, t.names, t.isDict) == ([], [], False)
    assert t.timesStr == ["a"] and t.headerNames == ["time"]
    with pytest.raises(IndexError):
        t.isRaw
    with pytest.raises(IndexError):
        t.values


def test_is_a_table_of_the_table_printer():
    t = table("PD (bytes)", rows=[(STAMP, b"\x2a")])
    assert isinstance(t, prettytable.PrettyTable)
    assert T.ProcessDataStreamTable.__bases__ == (prettytable.PrettyTable,)
    text = str(t)
    assert "PD (bytes)" in text and "2024-01-02 03:04:05.000006" in text
    assert t.field_names == ["time", "PD (bytes)"]
    t2 = T.ProcessDataStreamTable(fieldNames=["time", "PD (bytes)"])
    assert t2.names == ["PD"]


def test_properties_are_read_only():
    t = table("PD (bytes)")
    with pytest.raises(AttributeError):
        t.values = []
