"""getMaster's options in the two forms a user writes them, in every family:
the options themselves ({"eventCheckPeriod": 0.2}) and option sets (the
"general" section and the family's own, as a DriverOptions holds them).
Each form reaches the master; none is dropped without a word."""
import pytest

from family_masters import FAMILIES, opened

EVENTS = {"eventCheckPeriod": 1.5, "eventCollectionSize": 3, "activatePorts": "off"}   # ports left as they are
FORMS = {
    "options": lambda family, o: dict(o),
    "general section": lambda family, o: {"general": dict(o)},
    "own section": lambda family, o: {family: dict(o)},
    "own section, lower case": lambda family, o: {family.lower(): dict(o)},
    # a front-end's whole option set: another family's section is not read
    "sections of several families": lambda family, o: {
        "general": {"eventCollectionSize": 7}, family: dict(o),
        ("Sim" if family != "Sim" else "TMG-IP"): {"eventCheckPeriod": 9.0}},
}


def read_back(family, master):
    """What the master made of the options."""
    if family == "Sim":   # the simulated master reads the port configuration only
        return sorted({m.name for m in master.getPortModes()})
    sizes = master._eventCollectionSizes   # the size every port's collection keeps
    if family.startswith("aerwin"):   # Aerwin masters are not polled
        return sizes
    return master.eventCheckPeriod, sizes


def wanted(family):
    if family == "Sim":
        return {"portMode": "inactive"}, ["INACTIVE"]
    if family.startswith("aerwin"):
        return EVENTS, 3
    return EVENTS, (1.5, 3)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("family", FAMILIES)
def test_every_family_reads_both_forms(monkeypatch, family, form):
    options, result = wanted(family)
    with opened(monkeypatch, family, FORMS[form](family, options)) as (base, master):
        assert read_back(family, master) == result


@pytest.mark.parametrize("family", ["Turck-IP", "TMG-USB"])
def test_options_beside_sections_rank_below_every_section(monkeypatch, family):
    options = {"eventCheckPeriod": 0, "eventCollectionSize": 2, "general": {"eventCollectionSize": 4},
               family: {"eventCheckPeriod": 1.5, "activatePorts": "off"}}
    with opened(monkeypatch, family, options) as (base, master):
        assert read_back(family, master) == (1.5, 4)


@pytest.mark.parametrize("family", FAMILIES)
def test_every_family_opens_without_options(monkeypatch, family):
    with opened(monkeypatch, family, None) as (base, master):
        assert master.connected()
