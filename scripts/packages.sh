# install_missing PACKAGE...: installs Debian packages with apt-get, as root
# or through sudo.  Where neither is available it names the one command to
# run as root and exits.  Sourced by the other scripts.
install_missing() {
    [ $# -gt 0 ] || return 0
    local sudo=()
    if [ "$(id -u)" != 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "velkor.base: system packages missing: $*." >&2
            echo "Neither root nor sudo is available here; as root, run:" >&2
            echo "    apt-get install -y $*" >&2
            exit 1
        fi
    fi
    # One install at a time on the machine: the runs of .ci/run start side
    # by side, and apt refuses a second one while the first holds its lock.
    (
        flock 7
        echo "== installing system packages: $*"
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$@" >/dev/null
    ) 7>"${TMPDIR:-/tmp}/velkor-system-packages.lock"
}

# The fuzz targets' compiler and runtime (scripts/fuzz), added to `missing`.
missing_fuzz_packages() {
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer*.a" >/dev/null ||
        missing+=(libfuzzer-14-dev libclang-rt-14-dev)
}
