"""A read that waits for a held answer on a thread other than the main one
waits in one wait, to its answer, deadline or close: the turns for the
interrupt check belong to the main thread, whose waits run the signal
handlers.  Counted by the waiting worker's voluntary context switches
(tests/worker_wakes.py), one child per family: the HTTP answer wait and the
serial-line wait."""
import json

import pytest

from in_child import run_child

SECONDS = 1.0
# Turns of the interrupt check would wake the worker 20 times a second;
# one wait wakes it not at all (a few allowed for the machine's own doings).
MOST = 3


@pytest.mark.parametrize("family", ["REST-IP", "TMG-USB", "IQ2-USB"])
def test_a_worker_waiting_for_a_held_answer_is_not_woken(family):
    out = run_child("import worker_wakes\nworker_wakes.main(%r, 1, %r)" % (family, SECONDS), timeout=120)
    got = json.loads(out.strip().splitlines()[-1])
    assert got["workers"] == 1, got
    assert got["wakes"] * SECONDS <= MOST, got
