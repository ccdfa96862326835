"""Compiles the library's own sources with clang, syntax only, side by side:
a construct that one of the two compilers refuses fails the test run, not a
user's build.  Reads the compile commands of a build folder configured with
clang++ (CMAKE_EXPORT_COMPILE_COMMANDS), skips the binding library's own
sources, and prints the first errors of each file that fails.

    python scripts/clang_check.py BUILD_FOLDER
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def syntax_only(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD"):
            out.append(a)
    r = subprocess.run(out + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


def main(build):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    own = os.path.join(root, "src") + os.sep
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if os.path.abspath(e["file"]).startswith(own)]
    failed = 0
    # As many at once as this process may use cores (taskset and CPU sets
    # give fewer than the machine has).
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0)) or 1) as pool:
        for name, status, err in pool.map(syntax_only, entries):
            if status != 0:
                failed += 1
                print(f"{os.path.relpath(name, root)}:")
                print("\n".join(l for l in err.splitlines() if "error:" in l)[:3000])
    if failed:
        print(f"clang refuses {failed} of {len(entries)} source files")
        return 1
    print(f"clang accepts all {len(entries)} source files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
