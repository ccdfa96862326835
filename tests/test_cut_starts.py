"""Thread starts cut short in calls of every family (each family's call in a
child interpreter with a time limit): the thread raises once it runs, Ctrl-C
comes after the spawn while the host still waits for the thread to begin,
or the spawn is refused.  Whatever the call started does not outlive
close()."""
import pytest

from family_masters import FAMILIES
from in_child import run_child

# keep-alive (Turck connected without events; aerwin), event timer (connect,
# a new period: the simulator's starts with an event callback only, its
# connect covers it), the stream timer and what a stream start needs
EVENTS = [f for f in FAMILIES if not f.startswith("aerwin") and f != "Sim"]
STARTS = ([(f, "connect") for f in FAMILIES if f != "aerwin-BLE"] + [("Turck-IP", "connect quietly")]
          + [(f, "period") for f in EVENTS] + [(f, "stream") for f in FAMILIES])


@pytest.mark.parametrize("family, action", STARTS)
def test_a_thread_start_cut_short_leaves_no_thread_after_close(family, action):
    assert run_child("import cut_calls; cut_calls.main(%r, 'start', %r)" % (family, action), timeout=240) == ""
