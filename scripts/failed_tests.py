"""The failing tests of a ctest run, from its JUnit file: each test's name
and its own output, once; then the path of the whole log.

    python scripts/failed_tests.py JUNIT_XML LOG
"""
import sys
import xml.etree.ElementTree as ET


def main(junit, log):
    try:
        cases = ET.parse(junit).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"engine tests failed; no result file ({e}); whole output: {log}")
        return
    failed = [c for c in cases if c.get("status") == "fail" or c.find("failure") is not None]
    for case in failed:
        out = case.findtext("system-out") or ""
        lines = [line for line in out.splitlines()
                 if line.strip() and not line.startswith(("[ RUN", "[==========", "[----------", "[  PASSED", "Note:", "Running main()"))]
        print(f"--- {case.get('name')}")
        print("\n".join(lines[-40:]))
    print(f"{len(failed)} engine test(s) failed; whole output: {log}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
