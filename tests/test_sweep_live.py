"""The methods of the live simulator objects with wrong values
(tests/sweep_support.py)."""
import pytest

import sweep_support


@pytest.mark.parametrize("group", sorted(sweep_support.LIVE_ROLES))
def test_wrong_values_never_crash(group, tmp_path):
    sweep_support.check(group, tmp_path)
