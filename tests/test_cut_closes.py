"""A close of every family cut short by Ctrl-C at points spread over the
whole call, while a stream and the event timer run (each family in a child
interpreter with a time limit): the next close() returns with nothing of
the family connected, streaming, registered or running."""
import pytest

from cut_calls import shared_loop_gap
from family_masters import FAMILIES
from in_child import run_child


@pytest.mark.parametrize("family", shared_loop_gap(FAMILIES))
def test_a_close_cut_short_is_finished_by_the_next(family):
    assert run_child("import cut_calls; cut_calls.main(%r, 'close')" % family, timeout=240) == ""
