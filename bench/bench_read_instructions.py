"""Instructions per read of each family (tests/interrupt_cases.py: reads of
two keys against the family's peer, in turn), counted by callgrind as the
difference of two runs of 40 and 240 reads, for each build given (its
environment's interpreter).  The machine's load does not move the counts.

Run: scripts/netns python bench/bench_read_instructions.py PYTHON [PYTHON ...] [--families A,B]
"""
import argparse
import os
import re
import subprocess

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
FAMILIES = ("TMG-USB", "ifm-USB", "IQ2-USB", "IQ2-IP", "Turck-IP", "ifm-IP", "TMG-IP", "aerwin-IP", "REST-IP")

CHILD = r"""
import sys, time
sys.path.insert(0, %(tests)r)
import interrupt_cases as C
with C.opened(%(family)r) as case:
    read_a, read_b = case.reads
    for _ in range(10):
        read_a(), read_b()
    for _ in range(%(reads)d // 2):
        read_a(), read_b()
"""


def count(python, family, reads):
    code = CHILD % {"tests": TESTS, "family": family, "reads": reads}
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, "-c", code],
                         capture_output=True, text=True, cwd=TESTS, timeout=900)
    found = re.search(r"Collected : (\d+)", out.stderr)
    if out.returncode != 0 or not found:
        raise RuntimeError("%s %s: %s" % (python, family, out.stderr.strip().splitlines()[-1:]))
    return int(found.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pythons", nargs="+")
    ap.add_argument("--families", default=",".join(FAMILIES))
    a = ap.parse_args()
    pythons = [os.path.abspath(p) for p in a.pythons]
    for family in a.families.split(","):
        for python in pythons:
            n = (count(python, family, 240) - count(python, family, 40)) / 200
            print("%-10s %-45s %8.0f instructions per read" % (family, python, n), flush=True)


if __name__ == "__main__":
    main()
