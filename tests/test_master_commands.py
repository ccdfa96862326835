import pytest

import velkor.base.Toolkin as T


class Master:
    @staticmethod
    def driverName():
        return "TMG-IP"


class AbstractMaster:
    @staticmethod
    def driverName():
        raise T.NotImplementedAbstract()


class IpCommands(T.MasterCommands):
    def discoveryBlink(self):
        return "blink"


class VendorCommands(IpCommands):
    mode = "v2"

    def __init__(self, master):
        self.before = 1
        super().__init__(master)
        self.after = 2
        self._stat = "kept privately"

    def setRTC(self):
        pass

    def factoryReset(self):
        pass

    def Zeta(self):
        pass

    def clearLog(self):
        pass

    def configNames(self):
        pass

    def _private(self):
        pass


def test_plain_set_has_no_commands():
    plain = T.MasterCommands()
    assert plain._master is None
    assert plain.getNames() == ()
    assert not plain.has("getNames")
    assert repr(plain) == "<master commands>"
    assert T.MasterCommands.__doc__.startswith("Base master commands.")


def test_commands_are_public_attributes_in_character_code_order():
    cmds = VendorCommands(Master())
    assert cmds.getNames() == ("Zeta", "before", "clearLog", "configNames", "discoveryBlink",
                               "factoryReset", "mode", "setRTC")
    assert cmds.getNames() is cmds.getNames()
    assert cmds._master.driverName() == "TMG-IP"


@pytest.mark.parametrize("cmd, present", [
    ("setRTC", True),
    ("discoveryBlink", True),
    ("has", False),
    ("getNames", False),
    ("_master", False),
    ("_private", False),
    ("after", False),
    ("setrtc", False),
    (5, False),
    (None, False),
])
def test_has(cmd, present):
    assert VendorCommands(Master()).has(cmd) is present


def test_repr_names_the_master():
    assert repr(VendorCommands(Master())) == "<TMG-IP master commands>"
    assert repr(T.MasterCommands(master=Master())) == "<TMG-IP master commands>"
    with pytest.raises(T.NotImplementedAbstract):
        repr(T.MasterCommands(AbstractMaster()))
