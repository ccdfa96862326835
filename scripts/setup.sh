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

# The virtual environment: .venv, or the one VELKOR_VENV names (CI keeps one
# per interpreter; the build folder, build/<wheel tag>, is per interpreter
# already).
venv="${VELKOR_VENV:-.venv}"

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -x "$venv/bin/python" ] || "$PY" -c "import ensurepip, venv" 2>/dev/null || missing+=(python3-venv)
if [ "$purpose" = test ]; then
    command -v ccache >/dev/null 2>&1 || missing+=(ccache)   # fast rebuilds
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    command -v Xvfb >/dev/null 2>&1 || missing+=(xvfb)   # live-plot tests on a virtual screen
    # private network namespaces of the tests (scripts/netns)
    PATH="$PATH:/usr/sbin:/sbin" command -v ip >/dev/null 2>&1 || missing+=(iproute2)
    missing_fuzz_packages   # scripts/test runs every fuzz target briefly
fi
install_missing "${missing[@]}"

if [ ! -x "$venv/bin/python" ]; then
    echo "== creating $venv"
    "$PY" -m venv "$venv"
fi
# shellcheck disable=SC1091
. "$venv/bin/activate"

# Runs side by side in one checkout take turns to install and build (the
# lock is released at the end of this script).
mkdir -p build
exec 9>build/.setup.lock
flock 9

# Dependencies are installed again only when pyproject.toml changes or the
# purpose asks for more: the demo takes the build and runtime requirements
# and what it draws with (the "demo" extra), the tests the test tools besides
# (the "test" extra), added to the same environment.
hash=$(sha256sum pyproject.toml | cut -c1-16)
stamp="$venv/.deps-$purpose-$hash"
if [ ! -f "$stamp" ] && ! { [ "$purpose" = demo ] && [ -f "$venv/.deps-test-$hash" ]; }; then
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
    python -m pip install -q --disable-pip-version-check -r "$venv/requirements.txt"
    # A stamp of another pyproject.toml is stale; the demo's stays beside the tests'.
    find "$venv" -maxdepth 1 -name ".deps-*" ! -name ".deps-*-$hash" -delete
    touch "$stamp"
fi

echo "== building velkor.base"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths inside the checkout are hashed relative to it, so clones in other
# folders share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
    2> >(grep -v -E "^\s*$|WARNING: Running pip as the 'root' user" >&2)
flock -u 9
