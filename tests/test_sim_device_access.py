"""Simulated device: ISDU read and write, system and data-storage commands,
block parameterisation, the data-storage checksum and upload request, and
write callbacks."""
import struct
import zlib

import pytest

from simdev import D, M, T, DsCfg, base, device, frontend, master, receive_count, sim  # noqa: F401


@pytest.fixture
def core(base):
    """The core of a content-only described device (no master, no plug checks)."""
    return M.Sim(None, None, D.described(), base, content=True).core


# ---- read

@pytest.mark.parametrize("index, sub, check, text, code", [
    (999, 0, True, "Index not available", 0x8011),
    (65, 1, True, "Subindex not available", 0x8012),
    (91, 5, True, "Subindex not available", 0x8012),
    (79, 0, True, "Access denied", 0x8023),   # write-only variable
    (81, 3, True, "Access denied", 0x8023),   # write-only item of a read-write record
    (85, 1, False, None, None),               # write-only record, check off
    (84, 1, True, None, None),                # items of a read-only record pass
])
def test_read_refusals_leave_no_statistics(core, index, sub, check, text, code):
    core.data[91] = b"\x0a\x0b\x0c\x0d"
    before = receive_count(core)
    if text is None:
        core.read(index, sub, check)
        assert receive_count(core) == before + 1
        return
    with pytest.raises(T.IOLinkException) as e:
        core.read(index, sub, check)
    assert (e.value.message, e.value.code) == (text, code)
    assert receive_count(core) == before


def test_index_missing_from_the_description_fails_even_when_stored(core):
    core.data[999] = b"\x01"
    with pytest.raises(T.IOLinkException, match="Index not available"):
        core.read(999)


@pytest.mark.parametrize("index, stored, sub, expected", [
    (82, b"\x12\x34", 1, b"\x23"),   # bitOffs 4, 8 bits
    (82, b"\x12\x34", 2, b"\x04"),   # bitOffs 0, 4 bits
    (82, b"\x12\x34", 3, b"\x01"),   # bitOffs 12, 4 bits: zero bits in front
    (82, b"\x12\x34", 4, b"\x00"),   # bitOffs 15, 1 bit
    (91, b"\x0a\x0b\x0c\x0d", 1, b"\x0a"),
    (91, b"\x0a\x0b\x0c\x0d", 4, b"\x0d"),
    (90, b"\x80", 1, b"\x01"),       # 1-bit elements, element 1 in front
    (90, b"\x80", 8, b"\x00"),
    (80, b"\x01\x02\x03\x04", 3, b"\x03\x04"),
    (80, b"\x01\x02\x03\x04\x05", 0, b"\x01\x02\x03\x04\x05"),  # subindex 0: stored bytes unchanged
])
def test_item_windows(core, index, stored, sub, expected):
    core.data[index] = stored
    assert core.read(index, sub) == expected
    assert core.read(index, sub, data=stored) == expected  # given bytes are cut the same way


def test_per_subindex_values_and_given_data(core):
    assert core.read(80, 0, data={80: {1: b"\x05"}}) == b"\x05"
    assert core.read(80, 1, data={80: {1: b"\x05"}}) == b"\x05"
    assert core.read(80, 0, data={80: {1: b"\x05", 2: b"\x06"}}) == b"\0\0\0\0"  # no entry 0: default
    assert core.read(16, data={16: b"given"}) == b"given"


def test_empty_parameters_read_as_defaults_or_none(core):
    assert core.read(66) == b"\x03\xe8"          # description default 1000
    assert core.read(67) == b"\0\0\0\0"          # no default: zero
    assert core.read(18).rstrip(b"\0") == b"Sample Sensor"  # first device variant
    assert core.read(19).rstrip(b"\0") == b"SS-100"
    core.readDefaultIfEmpty = core.readZeroIfEmpty = False
    before = receive_count(core)
    assert core.read(66) is None
    assert receive_count(core) == before + 1


def test_data_storage_checksum_is_refreshed_for_subindexes_0_and_4(core):
    core.write(65, 0, b"\x09")
    assert core.read(3, 5) == core.data[3][10:]
    assert core.data[3][6:10] == b"\0\0\0\0"  # subindex 5 does not refresh
    crc = zlib.crc32(core.read(65) + core.read(66) + core.read(80))
    assert core.read(3, 4) == struct.pack(">I", crc)
    core.write(66, 0, b"\x00\x02")
    assert core.read(3)[6:10] == struct.pack(">I", zlib.crc32(b"\x09\x00\x02" + core.read(80)))


def test_blob_id_is_read_at_index_49(base):
    blob = M.Sim(None, None, D.blob_device(), base, content=True).core
    assert blob.read(49) == b"\0\0"
    blob.write(50, 0, D.pack_blob_request("start", -1))
    assert blob.read(49) == b"\xff\xff"
    plain = M.Sim(None, None, D.described(), base, content=True).core
    plain.data[49] = b"\x12\x34"
    plain.iodd._variables[49] = D.simple("X", "UIntegerT", 16)
    assert plain.read(49) == b"\x12\x34"  # without a BLOB channel index 49 is a parameter


# ---- write

@pytest.mark.parametrize("index, sub, data, text", [
    (999, 0, b"\0", "Index not available"),
    (65, 1, b"\0", "Subindex not available"),
    (92, 4, b"\0\0", "Subindex not available"),
    (78, 0, b"S", "Access denied"),              # read-only
    (81, 2, b"\0", "Access denied"),             # read-only item of a read-write record
    (66, 0, b"\0", "Parameter length underrun"),
    (66, 0, b"\0\0\0", "Parameter length overrun"),
    (80, 2, b"\0\0", "Parameter length overrun"),  # compared with the item, not the record
    (76, 0, b"x" * 17, "Parameter length overrun"),
])
def test_write_refusals_store_nothing(core, index, sub, data, text):
    before = dict(core.data)
    with pytest.raises(T.IOLinkException, match="^%s$" % text):
        core.write(index, sub, data)
    assert core.data == before


def test_strings_are_filled_up_with_zero_bytes(core):
    assert core.write(76, 0, b"ab") == 0
    assert core.data[76] == b"ab" + b"\0" * 14


@pytest.mark.parametrize("index, sub, start, data, stored", [
    (80, 2, b"\x11\x22\x33\x44", b"\xab", b"\x11\xab\x33\x44"),
    (92, 3, b"\0\1\0\2\0\3", b"\xbe\xef", b"\0\1\0\2\xbe\xef"),
    (80, 1, None, b"\x07", b"\x07\0\0\0"),  # empty record starts from zero bits
    # partial record write: only items with their own "rw"/"wo" take the new bits
    (81, 0, b"\x01\x02\x03\x04", b"\xa1\xa2\xa3\xa4", b"\xa1\x02\xa3\x04"),
    (80, 0, b"\x01\x02\x03\x04", b"\xa1\xa2\xa3\xa4", b"\xa1\xa2\xa3\xa4"),
])
def test_merges(core, index, sub, start, data, stored):
    if start is not None:
        core.data[index] = start
    seen = []
    core.setWriteCallback(index, 0, lambda *a: seen.append(a[4]))
    assert core.write(index, sub, data, simWriteValueCheck=False) == 0
    assert core.data[index] == stored
    assert seen == []  # no master: the callback step is logged instead


def test_subindex_write_into_empty_record_without_zero_start(core):
    core.readZeroIfEmpty = False
    with pytest.raises(T.DriverException, match="^Cannot write sub index of empty record or array$"):
        core.write(80, 1, b"\x01")


def test_checks_can_be_switched_off(core):
    with pytest.raises(D.ValueRefused):
        core.write(70, 0, b"\x7f")  # 127 outside -100..100
    assert 70 not in core.data
    core.write(70, 0, b"\x7f", True, False)
    core.write(78, 0, b"abcdefgh", False)
    assert core.data[70] == b"\x7f" and core.data[78] == b"abcdefgh"


def test_write_of_none_stores_none(core):
    assert core.write(65, 0, None) == 0
    assert 65 in core.data and core.data[65] is None


def test_process_data_selection(core):
    core.write(100, 0, b"\x07")
    assert core.iodd.selectCalls == 0
    assert core.iodd._logger.lines[-1] == "WARNING: Simulator process data selection variable set to invalid value: 7"
    core.write(100, 0, b"\x01")
    assert core.iodd.selectCalls == 1


# ---- commands and block parameterisation

PS = M.SimCore.ParamState


def test_block_download_commits_at_its_end(core):
    with pytest.raises(T.IOLinkException, match="Function temporarily unavailable"):
        core.write(2, 0, b"\x04")
    core.write(2, 0, b"\x03")
    core.write(65, 0, b"\x11")
    core.write(80, 2, b"\x22")
    assert core.read(65) == b"\x07" and 80 not in core.data  # old values until the end
    core.write(2, 0, b"\x04")
    assert core.data[65] == b"\x11" and core.data[80] == b"\0\x22\0\0"
    assert core._blockparamState == PS.INACTIVE and core._blockWriteData == {}


def test_block_check_decides_and_sees_the_held_back_values(core):
    views = []

    def check(view):
        views.append((view, dict(view._blockdata), view.readRaw(65), view.read(65)))
        return None

    core.setBlockParamWriteCheckDataCallback(check)
    core.write(2, 0, b"\x03")
    core.write(65, 0, b"\x11")
    core.write(2, 0, b"\x04")
    view, held, raw, value = views[0]
    assert held == {65: b"\x11"} and raw == b"\x11" and value == 0x11
    assert view._blockdata is core._blockWriteData and view._blockdata == {}
    assert 65 not in core.data  # refused: dropped silently
    assert view.help("x") == "help on x/0"


def test_raising_block_check_leaves_nothing_to_commit_later(core):
    """A check that raises empties the held-back values: a later
    ParamDownloadStore without a check commits nothing."""
    def check(view):
        raise RuntimeError("refused")

    core.setBlockParamWriteCheckDataCallback(check)
    core.write(2, 0, b"\x03")
    core.write(65, 0, b"\x11")
    with pytest.raises(RuntimeError, match="refused"):
        core.write(2, 0, b"\x04")
    assert core._blockWriteData == {} and core._blockparamState == PS.INACTIVE
    core.setBlockParamWriteCheckDataCallback(None)
    core.write(2, 0, b"\x05")
    assert 65 not in core.data


@pytest.mark.parametrize("commands, state, committed, checks", [
    ([3, 2], PS.INACTIVE, False, 0),      # ParamUploadEnd drops a download without the check
    ([3, 6], PS.INACTIVE, False, 0),      # ParamBreak
    ([1, 4], PS.INACTIVE, True, 1),       # an upload holds nothing back; ParamDownloadEnd runs the check
    ([3, 1], PS.UPLOAD, False, 0),        # a start restarts with nothing held back
    ([5], PS.INACTIVE, True, 1),          # ParamDownloadStore outside a block: empty view
    ([3, 130], PS.DOWNLOAD, False, 0),    # allowed value without a row: nothing
])
def test_system_command_sequences(core, commands, state, committed, checks):
    seen = []
    core.setBlockParamWriteCheckDataCallback(lambda v: seen.append(dict(v._blockdata)) or True)
    core.write(2, 0, bytes([commands[0]]))
    core.write(65, 0, b"\x11")
    for c in commands[1:]:
        core.write(2, 0, bytes([c]))
    assert core._blockparamState == state
    assert (core.data.get(65) == b"\x11") == committed
    assert len(seen) == checks
    if commands == [5]:
        assert seen == [{}]


def test_refused_commands(core):
    with pytest.raises(D.ValueRefused):  # the value check refuses it first
        core.write(2, 0, b"\x07")
    with pytest.raises(T.IOLinkException) as e:
        core.write(2, 0, b"\x07", True, False)
    assert e.value.code == 0x8035
    with pytest.raises(T.IOLinkException, match="Function temporarily unavailable"):
        core.write(2, 0, b"\x06")


@pytest.mark.parametrize("commands, state", [
    ([1], PS.UPLOAD), ([3], PS.DOWNLOAD), ([1, 5], PS.INACTIVE), ([1, 2], PS.INACTIVE), ([3, 4], PS.INACTIVE),
])
def test_data_storage_commands(core, commands, state):
    for c in commands:
        core.write(3, 1, bytes([c]))
    assert core._dsState == state


def test_data_storage_command_refusals_and_other_subindexes(core, base):
    with pytest.raises(T.IOLinkException, match="Function temporarily unavailable"):
        core.write(3, 1, b"\x02")
    with pytest.raises(T.IOLinkException, match="Function not available"):
        core.write(3, 1, b"\x09", True, False)
    plain = M.Sim(None, None, D.described(dsIndexes=()), base, content=True).core
    plain.write(3, 1, b"\x09", True, False)  # no data-storage indexes: no command
    assert plain._dsState == PS.INACTIVE


def test_write_callback_registry(core):
    core.setWriteCallback(16, 1, None)  # never registered: nothing
    f = lambda *a: None  # noqa: E731
    core.setWriteCallback(80, 1, f)
    assert core._writeCallback == {(80, 1): f}
    core.setWriteCallback(80, 1, 0)
    assert core._writeCallback == {}


# ---- through a master: callbacks, upload requests

def test_write_callbacks_run_in_order_and_errors_are_logged(device, master):
    calls = []
    core = device.core
    core.setWriteCallback(80, 1, lambda *a: calls.append(("item",) + a))
    device.setWriteCallback(80, 0, lambda *a: calls.append(("index",) + a))
    core.setWriteCallback(-1, 0, lambda *a: calls.append(("all",) + a))
    assert master.write(2, 80, 1, b"\x05", None) == 0
    assert [c[0] for c in calls] == ["item", "index", "all"]
    assert calls[0][1:] == ("sim", 2, 80, 1, b"\x05\0\0\0")
    calls.clear()
    device.write(80, 0, b"\0\0\0\0")
    assert [c[0] for c in calls] == ["index", "all"]

    def boom(*a):
        raise ValueError("boom")

    core.setWriteCallback(80, 1, boom)
    calls.clear()
    assert device.write(80, 1, b"\x01") == 0
    assert calls == []
    assert device.iodd._logger.lines[-1] == "ERROR: Simulator write callback error: boom"


@pytest.mark.parametrize("cfg, uploads", [
    (DsCfg.DISABLED, 0), (DsCfg.ENABLED, 0), (DsCfg.UPLOAD, 2), (DsCfg.UPLOAD_DOWNLOAD, 2), (DsCfg.DOWNLOAD, 1),
])
def test_upload_request_by_data_storage_configuration(master, cfg, uploads):
    dev = master.createSimDevice(4, D.described())
    dev.connect()
    master.setPortConfig(4, dsCfg=cfg, inBytes=None, outBytes=None)
    calls = dev.iodd.dataStorage.calls
    calls.clear()
    dev.write(2, 0, b"\x81")  # upload request twice; a download port uploads only while it holds no image
    dev.write(2, 0, b"\x81")
    assert [c[0] for c in calls].count("readDevice") == uploads
    assert dev.core._blockparamState == PS.INACTIVE


def test_unattached_device_requests_no_upload(core):
    core.write(2, 0, b"\x81")
    assert core.iodd.dataStorage.calls == []
