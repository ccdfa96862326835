"""A connect of every family cut short by Ctrl-C at points spread over the
whole call, or refused its event thread (each family in a child interpreter
with a time limit): close() leaves nothing behind, a new base driver
connects at the same address, and a serial line is closed."""
import pytest

from cut_calls import shared_loop_gap
from family_masters import FAMILIES
from in_child import run_child


@pytest.mark.parametrize("family", shared_loop_gap(FAMILIES))
def test_a_connect_cut_short_is_undone(family):
    assert run_child("import cut_calls; cut_calls.main(%r, 'connect')" % family, timeout=240) == ""
