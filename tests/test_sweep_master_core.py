"""The live master core with attributes replaced by wrong types
(tests/sweep_support.py)."""
import pytest

import sweep_support


@pytest.mark.parametrize("group", ["replaced-master-core"])
def test_wrong_values_never_crash(group, tmp_path):
    sweep_support.check(group, tmp_path)
