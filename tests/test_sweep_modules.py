"""Every callable of the four modules on uninitialised objects, and the
classes reached only through live objects (tests/sweep_support.py)."""
import pytest

import sweep_support


@pytest.mark.parametrize("group", sweep_support.MODULE_GROUPS + ["reachable"])
def test_wrong_values_never_crash(group, tmp_path):
    sweep_support.check(group, tmp_path)
