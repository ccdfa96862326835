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
if [ ! -x .venv/bin/python ]; then
    echo "== creating .venv"
    "$PY" -m venv .venv
fi
# shellcheck disable=SC1091
. .venv/bin/activate

# Dependencies are installed again only when pyproject.toml changes.
stamp=".venv/.deps-$(sha256sum pyproject.toml | cut -c1-16)"
if [ ! -f "$stamp" ]; then
    echo "== installing Python packages"
    python -m pip install -q --disable-pip-version-check --upgrade pip
    python - <<'PYEOF' > .venv/requirements.txt
# The build requirements, the dependencies and the test extras.  tomllib
# comes with Python 3.11; before it the three lists are read as what they
# are, arrays of double-quoted strings, which Python reads alike.
import ast, re
try:
    import tomllib
    p = tomllib.load(open("pyproject.toml", "rb"))
    lists = (p["build-system"]["requires"], p["project"]["dependencies"],
             p["project"]["optional-dependencies"]["test"])
except ImportError:
    text = open("pyproject.toml").read()
    def array(table, key):
        body = re.search(r"^\[" + re.escape(table) + r"\]$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
        return ast.literal_eval(re.search(r"^" + key + r"\s*=\s*(\[.*?\])", body, re.M | re.S).group(1))
    lists = (array("build-system", "requires"), array("project", "dependencies"),
             array("project.optional-dependencies", "test"))
print("\n".join([r for group in lists for r in group] + ["ninja", "cmake>=3.18"]))
PYEOF
    python -m pip install -q --disable-pip-version-check -r .venv/requirements.txt
    rm -f .venv/.deps-*
    touch "$stamp"
fi

echo "== building velkor.base"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
    2> >(grep -v -E "^\s*$|WARNING: Running pip as the 'root' user" >&2)
