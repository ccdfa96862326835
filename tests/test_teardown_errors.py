"""A teardown (a base driver's close, a forced removal of its family or of
a master from the registry) runs every step whatever one raises, and then
raises the first error with its own text: an error the driver's C++ raised
(one that never passed a Python frame) as well as one of a replaced method.
Nothing of the master is left registered, connected or running, and a new
base driver of the family is accepted."""
import json

import pytest

from in_child import ahead

ORIGINS = {"C++": "NotSupportedError: Not supported by this master",
           "Python": "RuntimeError: replaced step failed"}
FAMILIES = ["Sim", "TMG-IP", "TMG-USB", "Turck-IP", "REST-IP", "ifm-IP", "ifm-USB", "IQ2-IP", "IQ2-USB", "aerwin-IP"]

# The teardown's child's output (the rows run ahead, side by side).
teardown_row = ahead(lambda *args: "import prompt_close; prompt_close.teardown(%r, %r, %r)" % args, timeout=60)


@pytest.mark.parametrize("origin", sorted(ORIGINS))
@pytest.mark.parametrize("teardown", ["close", "forced family removal", "forced master removal"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_teardown_finishes_and_raises_the_first_error(family, teardown, origin):
    out = teardown_row(family, teardown, origin)
    seen = json.loads(out.splitlines()[-1])
    assert seen["raised"] == ORIGINS[origin], seen
    # the teardown went on past the failing step and left nothing of the master
    assert not seen["masterRegistered"] and not seen["masterConnected"] and not seen["masterSocket"], seen
    assert seen["threads"] == [], seen
    if teardown != "forced master removal":
        assert not seen["familyRegistered"] and not seen["baseValid"] and not seen["baseSocket"], seen
        assert seen["reopened"] is True, seen
