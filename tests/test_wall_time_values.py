"""The wall-clock values the drivers keep (when a master was last heard,
when its events were last polled) are plain floats of the time they were
taken: the standard library's and PyYAML's consumers take them as they take
`time.time()`.  (That the idle gates measured from them keep their time
across wall-clock steps is tests/test_wall_clock_steps.py.)"""
import copy
import json
import marshal
import pickle
import statistics
import time

import pytest
import yaml

from family_masters import opened

GENERAL = {"general": {"activatePorts": "off", "eventCheckPeriod": 0}}
NAMES = ("_lastEventCheckTime", "lastConnTime")


def kept_values(base, master):
    """(where, value) of each wall-clock value the base driver and the
    master keep for the master."""
    found = []
    for owner, obj in (("base", base), ("master", master)):
        for name in NAMES:
            value = getattr(obj, name, None)
            if isinstance(value, dict):
                value = value.get(master.address)
            if value is not None:
                found.append(("%s.%s" % (owner, name), value))
    return found


CONSUMERS = {
    "exact type": lambda t: type(t) is float and t,
    "made again by its type": lambda t: type(t)(t),
    "float.__new__": lambda t: float.__new__(type(t), t),
    "statistics.mean": lambda t: statistics.mean([t, t]),
    "statistics.fmean": lambda t: statistics.fmean([t, t]),
    "yaml safe round trip": lambda t: yaml.safe_load(yaml.safe_dump({"t": t}))["t"],
    "yaml round trip": lambda t: yaml.safe_load(yaml.dump({"t": t}))["t"],
    "marshal": lambda t: marshal.loads(marshal.dumps(t)),
    "pickle": lambda t: pickle.loads(pickle.dumps(t)),
    "json": lambda t: json.loads(json.dumps(t)),
    "copy": lambda t: copy.deepcopy(t),
}


@pytest.mark.parametrize("family", ["TMG-IP", "TMG-USB", "ifm-IP", "ifm-USB", "aerwin-IP", "Turck-IP", "REST-IP"])
def test_wall_clock_values_are_plain_floats(monkeypatch, family):
    before = time.time()
    with opened(monkeypatch, family, GENERAL) as (base, master):
        master.getMasterInfo()
        after = time.time()
        found = kept_values(base, master)
    assert found, "no wall-clock value kept"
    failed = []
    for where, value in found:
        assert before - 1 <= value <= after + 1, (where, value, before, after)
        for name, consume in CONSUMERS.items():
            try:
                got = consume(value)
            except Exception as e:  # noqa: BLE001  (reported)
                got = "%s: %s" % (type(e).__name__, e)
            if type(got) is not float or got != value:
                failed.append((where, name, got))
    assert not failed, failed
