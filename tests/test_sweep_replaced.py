"""The live simulator objects with attributes replaced by wrong types
(tests/sweep_support.py); the longer group of the master core has a file
of its own."""
import pytest

import sweep_support


@pytest.mark.parametrize("group", [g for g in sorted(sweep_support.REPLACED_ROLES) if g != "replaced-master-core"])
def test_wrong_values_never_crash(group, tmp_path):
    sweep_support.check(group, tmp_path)
