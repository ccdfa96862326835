# Shared set-up of scripts/demo and scripts/test: system packages, a virtual
# environment with the package's dependencies, and an incremental build and
# install of the package.  Sourced, not run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

missing=()
command -v ccache >/dev/null 2>&1 || missing+=(ccache)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v Xvfb >/dev/null 2>&1 || missing+=(xvfb)   # live-plot tests on a virtual screen
# private network namespaces of the tests (scripts/netns)
PATH="$PATH:/usr/sbin:/sbin" command -v ip >/dev/null 2>&1 || missing+=(iproute2)
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing system packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
# The oldest Python the package supports (requires-python in pyproject.toml).
oldest=$(sed -n 's/^requires-python = ">=\([0-9.]*\)"$/\1/p' pyproject.toml)
if ! "$PY" -c "import sys; sys.exit(sys.version_info < tuple(map(int, '$oldest'.split('.'))))"; then
    echo "velkor.base needs Python $oldest or later; $PY is $("$PY" -V 2>&1)." \
        "Name another interpreter: PYTHON=/path/to/python3.X bash $0" >&2
    exit 1
fi
if [ ! -x .venv/bin/python ]; then
    echo "== creating .venv"
    "$PY" -m venv .venv
fi
# shellcheck disable=SC1091
. .venv/bin/activate

# Runs side by side in one checkout take turns to install and build (the
# lock is released at the end of this script).
mkdir -p build
exec 9>build/.setup.lock
flock 9

# Dependencies are installed again only when pyproject.toml changes.
stamp=".venv/.deps-$(sha256sum pyproject.toml | cut -c1-16)"
if [ ! -f "$stamp" ]; then
    echo "== installing Python packages"
    python -m pip install -q --disable-pip-version-check --upgrade pip
    python - <<'PYEOF' > .venv/requirements.txt
import tomllib
p = tomllib.load(open("pyproject.toml", "rb"))
reqs = list(p["build-system"]["requires"]) + list(p["project"]["dependencies"])
reqs += p["project"]["optional-dependencies"]["test"]
print("\n".join(reqs + ["ninja", "cmake>=3.18"]))
PYEOF
    python -m pip install -q --disable-pip-version-check -r .venv/requirements.txt
    rm -f .venv/.deps-*
    touch "$stamp"
fi

echo "== building velkor.base"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
    2> >(grep -v -E "^\s*$|WARNING: Running pip as the 'root' user" >&2)
flock -u 9
