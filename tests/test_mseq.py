import pytest

import velkor.base.Toolkin as T


def expected(isdu, operate, preoperate):
    return {
        "IsduSupport": isdu,
        "Operate": {"type": operate[0], "IsduByteLength": operate[1]},
        "Preoperate": {"type": preoperate[0], "IsduByteLength": preoperate[1],
                       "MinRecoveryBitTime": preoperate[2]},
    }


PRE = {0: ("TYPE_0", 1, 100), 1: ("TYPE_1_2", 2, 100), 2: ("TYPE_1_V", 8, 210),
       3: ("TYPE_1_V", 32, 550)}


@pytest.mark.parametrize("cap, pd_in, pd_out, result", [
    (0xC0, 0, 0, expected(False, ("TYPE_0", 1), PRE[0])),
    (0x2B, 4, 0, expected(True, ("TYPE_1_1/1_2", 2), PRE[2])),
    (0xF1, 2, 2, expected(True, ("TYPE_2_7", 1), PRE[3])),
    (0x00, 0, 32, expected(False, ("TYPE_1_1/1_2", 2), PRE[0])),
    (0x10, 3, 3, expected(False, ("TYPE_1_1/1_2", 2), PRE[1])),
])
def test_worked_examples(cap, pd_in, pd_out, result):
    decoded = T.parseMseqCapability(cap, pd_in, pd_out)
    assert decoded == result
    assert list(decoded) == ["IsduSupport", "Operate", "Preoperate"]
    assert list(decoded["Operate"]) == ["type", "IsduByteLength"]
    assert list(decoded["Preoperate"]) == ["type", "IsduByteLength", "MinRecoveryBitTime"]


@pytest.mark.parametrize("pd_in, pd_out, n", [
    (1, 0, 1), (2, 0, 2), (0, 1, 3), (0, 2, 4), (1, 1, 5), (1, 2, 6), (2, 1, 6), (2, 2, 7),
])
def test_type_2_group(pd_in, pd_out, n):
    # the OPERATE code in bits 1 to 3 does not change this group
    for cap in (0x00, 0x0E):
        assert T.parseMseqCapability(cap, pd_in, pd_out)["Operate"] == \
            {"type": f"TYPE_2_{n}", "IsduByteLength": 1}


@pytest.mark.parametrize("code, operate", [
    (0, ("TYPE_0", 1)), (1, ("TYPE_1_2", 2)), (2, (None, 0)), (3, (None, 0)),
    (4, ("TYPE_0", 1)), (5, ("TYPE_1_2", 2)), (6, (None, 8)), (7, (None, 32)),
])
def test_operate_without_process_data_follows_the_operate_code(code, operate):
    result = T.parseMseqCapability(code << 1, 0, 0)["Operate"]
    assert result == {"type": operate[0], "IsduByteLength": operate[1]}


def test_every_byte_decodes_isdu_and_preoperate_independently_of_lengths():
    for cap in range(256):
        results = [T.parseMseqCapability(cap, i, o) for i, o in ((0, 0), (1, 0), (2, 2), (32, 0))]
        for r in results:
            assert r["IsduSupport"] is bool(cap & 1)
            assert r["Preoperate"] == expected(False, ("", 0), PRE[(cap >> 4) & 3])["Preoperate"]


def test_each_call_builds_a_new_dictionary():
    a = T.parseMseqCapability(0x2B, 4, 0)
    b = T.parseMseqCapability(0x2B, 4, 0)
    assert a == b and a is not b and a["Operate"] is not b["Operate"]


def test_non_integer_byte_and_argument_errors():
    with pytest.raises(TypeError):
        T.parseMseqCapability(1.0, 0, 0)
    with pytest.raises(TypeError):
        T.parseMseqCapability(1, None, 0)
    with pytest.raises(TypeError):
        T.parseMseqCapability(1, 0)
    with pytest.raises(TypeError):
        T.parseMseqCapability(1, 0, 0, pdLen=1)
    assert T.parseMseqCapability(pdOut=0, pdIn=0, mSeqCap=1)["IsduSupport"] is True
