import pytest

import velkor.base._PortdevBase as B

Bridge = B.PortmastBridge

VALUES = dict(address="127.0.0.7", mac="00:02:01:0a:0b:0c", vendorId=310, deviceId=1234,
              name="Mühle-Süd", vendor="Acme", productName="IOL Master 8", productCode="AM-8",
              fwVersion="1.4.2", serialNumber="SN0042")

GOLDEN = """{
    "PortmastBridge": {
        "address": "127.0.0.7",
        "MAC address": "00:02:01:0a:0b:0c",
        "vendor ID": 310,
        "device ID": 1234,
        "name": "Mühle-Süd",
        "vendor": "Acme",
        "product name": "IOL Master 8",
        "product code": "AM-8",
        "firmware version": "1.4.2",
        "serial number": "SN0042",
        "special": {
            "rssi": -61,
            "tx": [
                1,
                2
            ]
        }
    }
}"""


def test_golden_rendering_with_nested_special_and_non_ascii():
    b = Bridge(None, *VALUES.values(), special={"rssi": -61, "tx": [1, 2]})
    assert repr(b) == str(b) == GOLDEN


def test_record_of_none_values_renders_every_key_as_null():
    text = repr(Bridge(*[None] * 11))
    keys = ["address", "MAC address", "vendor ID", "device ID", "name", "vendor", "product name",
            "product code", "firmware version", "serial number", "special"]
    assert text == '{\n    "PortmastBridge": {\n' + ",\n".join(
        '        "%s": null' % k for k in keys) + "\n    }\n}"


def test_fields_accessors_and_defaults():
    base, master = object(), object()
    b = Bridge(base, **VALUES, masterDrv=master)
    assert list(vars(b)) == ["_base", "_address", "_mac", "_vendorId", "_deviceId", "_name", "_vendor",
                             "_productName", "_productCode", "_fwVersion", "_serialNumber", "_special",
                             "_master"]
    assert b._base is base and b._master is master and b.special is None
    assert b.serial == "SN0042" and not hasattr(b, "serialNumber")
    for name in ("address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode",
                 "fwVersion"):
        assert getattr(b, name) == VALUES[name]
    assert Bridge.address.__doc__ == "Master address." and Bridge.serial.__doc__ == "Master serial number."
    assert Bridge.special.__doc__ == "Master special informations."
    assert Bridge.__repr__.__doc__.endswith("Returns the object data in JSON format")


def test_record_is_read_only_and_compared_by_identity():
    b = Bridge(None, **VALUES)
    with pytest.raises(AttributeError):
        b.address = "127.0.0.8"
    assert b.address == "127.0.0.7"
    other = Bridge(None, **VALUES)
    assert b != other and b == b


@pytest.mark.parametrize("args, kwargs", [
    ([None] * 10, {}),
    ([None] * 14, {}),
    ([None] * 11, {"serial": "x"}),
])
def test_wrong_arguments_make_no_record(args, kwargs):
    with pytest.raises(TypeError):
        Bridge(*args, **kwargs)


def test_value_without_json_form_fails_rendering_only():
    b = Bridge(None, *VALUES.values(), special=b"\x01")
    with pytest.raises(TypeError):
        repr(b)
    assert b.special == b"\x01"
