# Shared set-up of scripts/demo and scripts/test: system packages, a virtual
# environment with the package's dependencies, and an incremental build and
# install of the package.  Sourced, not run:
#
#     source scripts/setup.sh demo    # what building and running needs
#     source scripts/setup.sh test    # also the test tools (the default)
#
# A missing system package is installed with apt-get (as root, or through
# sudo); where neither is available the script names the one command to run
# as root and stops.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck disable=SC1091
source scripts/packages.sh

# What to set up: "demo" (build and run) or "test" (also the test tools).
purpose="${1:-test}"

PY="${PYTHON:-python3}"
if ! command -v "$PY" >/dev/null 2>&1; then
    echo "velkor.base: no Python interpreter '$PY'; name one with PYTHON=/path/to/python3.X" >&2
    exit 1
fi
# The oldest Python the package supports (requires-python in pyproject.toml).
oldest=$(sed -n 's/^requires-python = ">=\([0-9.]*\)"$/\1/p' pyproject.toml)
if ! "$PY" -c "import sys; sys.exit(sys.version_info < tuple(map(int, '$oldest'.split('.'))))" 2>/dev/null; then
    echo "velkor.base needs Python $oldest or later; $PY is $("$PY" -V 2>&1)." \
        "Name another interpreter: PYTHON=/path/to/python3.X" >&2
    exit 1
fi

# Under a CPU quota that pays for fewer cores than the affinity allows, this
# command keeps to as many cores as it pays for (scripts/cpus.py --pin),
# and so does everything it starts: more cores would only spend the quota
# together and then all stand still until the quota's next period.
"$PY" scripts/cpus.py --pin $$

# The virtual environment: the one VELKOR_VENV names, else .venv; one
# environment per interpreter (the build folder, build/<wheel tag>, is per
# interpreter already): when .venv belongs to another Python version than
# $PY, .venv-X.Y is used for this one instead, and said so.  A VELKOR_VENV
# of another version is refused.
want=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv_version() { "$1/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo "unusable"; }
if [ -n "${VELKOR_VENV:-}" ]; then
    venv=$VELKOR_VENV
    if [ -e "$venv/bin/python" ] && [ "$(venv_version "$venv")" != "$want" ]; then
        echo "velkor.base: $venv is an environment of Python $(venv_version "$venv"), not of $PY" \
            "(Python $want); name another with VELKOR_VENV=.venv-$want, or remove $venv" >&2
        exit 1
    fi
else
    venv=.venv
    if [ -e .venv/bin/python ] && [ "$(venv_version .venv)" != "$want" ]; then
        venv=.venv-$want
        echo "== .venv is an environment of Python $(venv_version .venv): using $venv for $PY (Python $want)"
    fi
fi

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -x "$venv/bin/python" ] || "$PY" -c "import ensurepip, venv" 2>/dev/null || missing+=(python3-venv)
if [ "$purpose" = test ]; then
    command -v ccache >/dev/null 2>&1 || missing+=(ccache)   # fast rebuilds
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    command -v Xvfb >/dev/null 2>&1 || missing+=(xvfb)   # live-plot tests on a virtual screen
    # the locale tests generate their locales (localedef, the locale sources
    # and character maps) and read the C library's translated messages
    { command -v localedef >/dev/null 2>&1 && [ -d /usr/share/i18n/locales ] && [ -d /usr/share/i18n/charmaps ]; } ||
        missing+=(locales)
    [ -f /usr/share/locale/ja/LC_MESSAGES/libc.mo ] || missing+=(libc-l10n)
    # private network namespaces of the tests (scripts/netns)
    PATH="$PATH:/usr/sbin:/sbin" command -v ip >/dev/null 2>&1 || missing+=(iproute2)
    missing_fuzz_packages   # scripts/test runs every fuzz target briefly
fi
install_missing "${missing[@]}"

# Runs side by side in one checkout share the environment and what is
# installed in it: each run holds the environment's set-up lock
# (build/.setup-<environment>.lock) shared for as long as it runs (the descriptor stays open in the script that sourced this one, and
# in what it execs), and takes it exclusively only to change the
# environment.  So an install waits for every running run, whose tests load
# the installed modules, and a run starts only on a whole install.  A run
# that finds nothing to change installs nothing.
mkdir -p build
exec 9>"build/.setup-${venv##*/}.lock"
flock -s 9
setup_exclusive() {
    flock -x -n 9 || {
        echo "== waiting for the other runs in this checkout to end: they load what is to be installed"
        flock -x 9
    }
}
setup_shared() { flock -s 9; }

# Dependencies are installed again only when pyproject.toml changes or the
# purpose asks for more: the demo takes the build and runtime requirements
# and what it draws with (the "demo" extra), the tests the test tools besides
# (the "test" extra), added to the same environment.
hash=$(sha256sum pyproject.toml | cut -c1-16)
stamp="$venv/.deps-$purpose-$hash"
deps_missing() {
    [ ! -x "$venv/bin/python" ] ||
        { [ ! -f "$stamp" ] && ! { [ "$purpose" = demo ] && [ -f "$venv/.deps-test-$hash" ]; }; }
}
if deps_missing; then
    setup_exclusive
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv"
        "$PY" -m venv "$venv"
    fi
    # shellcheck disable=SC1091
    . "$venv/bin/activate"
    if deps_missing; then
        echo "== installing Python packages"
        python -m pip install -q --disable-pip-version-check --upgrade pip
        python - "$purpose" <<'PYEOF' > "$venv/requirements.txt"
import sys, tomllib
p = tomllib.load(open("pyproject.toml", "rb"))
reqs = list(p["build-system"]["requires"]) + list(p["project"]["dependencies"])
extras = p["project"]["optional-dependencies"]
reqs += extras["demo"] + (extras["test"] if sys.argv[1] == "test" else [])
print("\n".join(reqs + ["ninja", "cmake>=3.18"]))
PYEOF
        # --no-compile: the install does not compile the packages' modules
        # to bytecode (nearly half its time); an import does it where
        # PYTHONDONTWRITEBYTECODE is unset, and the test runner before its
        # shards start (scripts/pytest_shards.py), where hundreds of
        # processes import them.
        python -m pip install -q --no-compile --disable-pip-version-check -r "$venv/requirements.txt"
        # A stamp of another pyproject.toml is stale; the demo's stays beside the tests'.
        find "$venv" -maxdepth 1 -name ".deps-*" ! -name ".deps-*-$hash" -delete
        touch "$stamp"
    fi
    setup_shared
fi
# shellcheck disable=SC1091
. "$venv/bin/activate"

# The inputs of a build of the package: its sources, the files that
# describe the build, the interpreter, the build settings read from the
# environment and the words given (further build options).
build_hash() {
    python - "$@" <<'PYEOF'
import hashlib, os, sys
h = hashlib.sha256()
paths = ["CMakeLists.txt", "pyproject.toml", "README.md"]
for top in ("src", "cmake"):
    for root, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        paths += [os.path.join(root, f) for f in sorted(files)]
for path in paths:
    try:
        with open(path, "rb") as f:
            h.update(path.encode() + b"\0" + hashlib.sha256(f.read()).digest())
    except FileNotFoundError:
        pass
for key in sorted(os.environ):
    if key == "CMAKE_BUILD_PARALLEL_LEVEL":   # how many compile at once, not what
        continue
    if key in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS") or key.startswith(("CMAKE_", "SKBUILD_")):
        h.update(f"{key}={os.environ[key]}\0".encode())
h.update(f"{sys.executable}\0{sys.version}\0{sys.argv[1:]}".encode())
print(h.hexdigest())
PYEOF
}

# Runs the install command "$@" unless the stamp file says the place it
# installs to holds a build of these inputs (build_hash of `build_words`)
# already; the install runs with the set-up lock held exclusively, and its
# stamp is written only once it succeeded.
build_words=()
install_build() {  # stamp-file command...
    local stamp_file=$1 want_hash
    shift
    want_hash=$(build_hash "${build_words[@]}")
    [ "$(cat "$stamp_file" 2>/dev/null)" = "$want_hash" ] && return 0
    setup_exclusive
    if [ "$(cat "$stamp_file" 2>/dev/null)" != "$want_hash" ]; then
        rm -f "$stamp_file"
        "$@"
        echo "$want_hash" > "$stamp_file"
    fi
    setup_shared
}

# The processors this run may use (its affinity's cores, its CPU quota or
# the CPU measured, the fewest: scripts/cpus.py): what the builds and test
# runs are sized by.
# The package builds compile one more at once than that
# (CMAKE_BUILD_PARALLEL_LEVEL, read by the build's `cmake --build`; ninja's
# own default is the cores it sees plus two, whatever the quota).
# A virtual machine whose host limits its CPU shows that only as stolen
# time: the run measures it once (VELKOR_CPU_CAPACITY, kept for every
# command it starts; .ci/run measures it before its lanes start).
if [ -z "${VELKOR_CPU_CAPACITY:-}" ]; then
    VELKOR_CPU_CAPACITY=$(python scripts/cpus.py --measure) || VELKOR_CPU_CAPACITY=""
    export VELKOR_CPU_CAPACITY
fi
usable_cpus=$(python scripts/cpus.py)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(( usable_cpus + 1 ))}"
compiler_cache_settings   # scripts/packages.sh
# VELKOR_BUILD_NICE: the priority the build runs at (.ci/run builds the
# other interpreters' packages at a low one, beside the first one's tests).
# The builds of one checkout take turns (a lock on build/.package-build.lock;
# .ci/run starts one per interpreter at once): the plain C++ engines and
# codecs, compiled alike for every interpreter (cmake/engines.cmake), then
# come from the compiler cache after the first build, where builds side by
# side would each compile them.  VELKOR_BUILD_TURN=held: the caller took
# the turn for this run, on descriptor 6 (.ci/run, so that the default
# interpreter builds first); it is let go once the build is done or found
# done.
# g++ making a precompiled header finds the one it made last time beside it
# and takes that instead of the headers, so a change to one of them would be
# built from their old text (and the compiler cache would keep that).  A
# build that has anything to compile makes it anew: this drops those of the
# build folders named, before their build (with no other build of them
# running).
drop_precompiled_headers() {  # folder...
    local d
    for d in "$@"; do
        [ -d "$d" ] && find "$d" -path '*/CMakeFiles/*' -name 'cmake_pch.hxx.gch' -delete
    done
    return 0
}
build_package() {
    echo "== building velkor.base"
    local low=()
    [ -n "${VELKOR_BUILD_NICE:-}" ] && low=(nice -n "$VELKOR_BUILD_NICE")
    if [ "${VELKOR_BUILD_TURN:-}" != held ]; then
        exec 6>build/.package-build.lock
        flock 6
    fi
    drop_precompiled_headers build/cp3*
    "${low[@]}" python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
        2> >(grep -v -E "^\s*$|WARNING: Running pip as the 'root' user" >&2) 6>&-
    exec 6>&-
}
install_build "$venv/.velkor-build" build_package
exec 6>&-
unset VELKOR_BUILD_TURN
