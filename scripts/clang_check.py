"""Compiles the library's own sources with clang, syntax only, side by side:
a construct that one of the two compilers refuses fails the test run, not a
user's build.  Reads the compile commands of a build folder configured with
clang++ (CMAKE_EXPORT_COMPILE_COMMANDS), builds the precompiled headers
those commands include (the binding library's templates and the host glue
are then parsed once, not once a file), skips the binding library's own
sources, and prints the first errors of each file that fails.

    python scripts/clang_check.py BUILD_FOLDER [CLANG_BUILD_FOLDER]

CLANG_BUILD_FOLDER: another folder built with clang (the fuzz targets'):
a source that it compiled, its object newer than the source, has been
through clang already and is not passed again.
"""
import concurrent.futures
import cpus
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


def precompiled_headers(entries):
    """The precompiled headers the compile commands include, as build
    targets of the folder (paths relative to it)."""
    found = set()
    for e in entries:
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        for i, a in enumerate(args[:-3]):
            if a == "-Xclang" and args[i + 1] == "-include-pch" and args[i + 2] == "-Xclang":
                pch = os.path.join(e["directory"], args[i + 3])
                found.add(os.path.abspath(pch))
    return sorted(found)


def compiled_by_clang(folder):
    """The sources FOLDER's compile commands compiled with clang into an
    object newer than the source."""
    try:
        with open(os.path.join(folder, "compile_commands.json")) as f:
            entries = json.load(f)
    except FileNotFoundError:
        return set()
    done = set()
    for e in entries:
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        compiler = args[1] if os.path.basename(args[0]) == "ccache" else args[0]
        if "clang" not in os.path.basename(compiler) or "output" not in e:
            continue
        source = os.path.abspath(os.path.join(e["directory"], e["file"]))
        obj = os.path.join(e["directory"], e["output"])
        try:
            if os.stat(obj).st_mtime >= os.stat(source).st_mtime:
                done.add(os.path.realpath(source))
        except FileNotFoundError:
            pass
    return done


def main(build, clang_build=None):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    own = os.path.join(root, "src") + os.sep
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if os.path.abspath(e["file"]).startswith(own)]
    done = compiled_by_clang(clang_build) if clang_build else set()
    checked_before = [e for e in entries if os.path.realpath(e["file"]) in done]
    entries = [e for e in entries if os.path.realpath(e["file"]) not in done]
    pchs = precompiled_headers(entries)
    if pchs:
        targets = [os.path.relpath(p, os.path.abspath(build)) for p in pchs]
        r = subprocess.run(["cmake", "--build", build, "-j", str(cpus.usable() + 1), "--target", *targets],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-3000:] + r.stderr[-3000:])
            print("clang refuses the precompiled headers")
            return 1
    failed = 0
    # As many at once as this process may use processors (taskset, CPU sets
    # and CPU quotas give fewer than the machine has).
    with concurrent.futures.ThreadPoolExecutor(cpus.usable()) as pool:
        for name, status, err in pool.map(syntax_only, entries):
            if status != 0:
                failed += 1
                print(f"{os.path.relpath(name, root)}:")
                print("\n".join(l for l in err.splitlines() if "error:" in l)[:3000])
    if failed:
        print(f"clang refuses {failed} of {len(entries)} source files")
        return 1
    before = f" (and {len(checked_before)} that {clang_build} compiled with clang)" if checked_before else ""
    print(f"clang accepts all {len(entries)} source files{before}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
