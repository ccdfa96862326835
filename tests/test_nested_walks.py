"""Walks over a caller's nested values (dictionaries, trees of entries) stay
within the host's recursion limit: a value that holds itself ends in
RecursionError, also in a thread whose stack is small, and a walk deeper
than sys.getrecursionlimit() allows is refused as Python would refuse it.
Each runs in a child interpreter: a stack overflow ends the child, not the run."""
import os

import pytest

from in_child import run_child

# The sanitized build (scripts/sanitize) takes several times the stack per level.
STACK_SCALE = 8 if "ASAN_OPTIONS" in os.environ else 1

SETUP = """
import sys, threading
import velkor.base.Toolkin as T
import velkor.base._Portdev as P

def nested(depth):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value

def tree(depth):
    node = {"identifier": "a"}
    for _ in range(depth):
        node = {"identifier": "a", "subs": [node]}
    return {"subs": [node]}

cycle = {}
cycle["a"] = cycle
looped = {"identifier": "a"}
looped["subs"] = [looped]
"""

# Each walk: its call on a value holding itself, and on a value `depth` levels deep.
WALKS = {
    "_dictMatlabReplace": ("T._dictMatlabReplace(cycle)", "T._dictMatlabReplace(nested({depth}))"),
    "dict_depth": ("T.dict_depth(cycle)", "T.dict_depth(nested({depth}))"),
    "Statistics._clearStat": ("T.Statistics._clearStat(cycle)", "T.Statistics._clearStat(nested({depth}))"),
    "IfmCommDriver._getTreeSub": ("P.IfmCommDriver._getTreeSub({'subs': [looped]}, ['a'] * 100000)",
                                  "P.IfmCommDriver._getTreeSub(tree({depth}), ['a'] * {depth})"),
}

OUTCOME = """
def outcome(call):
    try:
        call()
    except BaseException as e:
        return type(e).__name__
    return "returned"
"""


@pytest.mark.parametrize("stack_kib", [256, 1024])
@pytest.mark.parametrize("walk", sorted(WALKS))
def test_a_value_holding_itself_ends_in_recursion_error_in_a_thread_with_a_small_stack(walk, stack_kib):
    code = SETUP + OUTCOME + f"""
threading.stack_size({stack_kib * STACK_SCALE} * 1024)
seen = []
t = threading.Thread(target=lambda: seen.append(outcome(lambda: {WALKS[walk][0]})))
t.start()
t.join()
print(*seen)
"""
    assert run_child(code).split() == ["RecursionError"]


@pytest.mark.parametrize("walk", sorted(WALKS))
def test_the_walk_is_bounded_by_the_recursion_limit(walk):
    deep = WALKS[walk][1]
    code = SETUP + OUTCOME + f"""
sys.setrecursionlimit(200)
print(outcome(lambda: {deep.format(depth=120)}), outcome(lambda: {deep.format(depth=400)}))
sys.setrecursionlimit(3000)
print(outcome(lambda: {deep.format(depth=1200)}))
"""
    assert run_child(code).split() == ["returned", "RecursionError", "returned"]
