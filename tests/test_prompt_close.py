"""A base driver's close is prompt, over UDP, TCP, HTTP and serial links alike: it
ends the waits in flight at once with an error, gives each master that does
not answer one attempt, all within one attempt's time however many there
are, and closes the links."""
import json

import pytest

from in_child import run_child

TIMEOUT = 0.5
# An HTTP request is one attempt bounded as a whole (its retries included): a
# longer time-out, so that the read would outlast the check if it ran to it.
HTTP_TIMEOUT = 2.0
# One attempt's time of each family: its receive reads of one time-out each.
ATTEMPT = {"TMG-IP": 2 * TIMEOUT, "aerwin-IP": 3 * TIMEOUT, "Turck-IP": 2 * TIMEOUT, "IQ2-IP": 2 * TIMEOUT,
           "TMG-USB": 3 * TIMEOUT, "IQ2-USB": 3 * TIMEOUT, "REST-IP": HTTP_TIMEOUT, "ifm-IP": HTTP_TIMEOUT}
# What the waiting read ends with: the socket's error, or the serial line's.
ENDED = {"TMG-USB": "SerialException", "IQ2-USB": "SerialException"}


@pytest.mark.parametrize("family", sorted(ATTEMPT))
@pytest.mark.parametrize("silent", [1, 2, 5])
def test_close_with_silent_masters_and_a_read_waiting(family, silent):
    timeout = HTTP_TIMEOUT if family in ("REST-IP", "ifm-IP") else TIMEOUT
    out = run_child("import prompt_close; prompt_close.main(%r, %d, %r)" % (family, silent, timeout), timeout=90)
    seen = json.loads(out.splitlines()[-1])
    # the read ends at once with an error, not at its time-out
    assert seen["readError"] == ENDED.get(family, "OSError") and 0 <= seen["readEnded"] < 1.0, seen
    # one attempt's time in all (a loaded machine's margin added), where
    # each master used to cost its whole retry cycle, one after another
    assert seen["closeError"] is None and seen["close"] < ATTEMPT[family] + 1.5, seen
    # one request at most to each silent master beside the read's: the close's one attempt
    assert all(n <= 2 for n in seen["sent"][:1]) and all(n <= 1 for n in seen["sent"][1:]), seen
    assert not seen["registered"] and not any(seen["connected"]) and not seen["socket"], seen
