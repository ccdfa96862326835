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

# The compiler cache's settings for every compile of a run (scripts/setup.sh,
# scripts/fuzz), exported; one the caller's environment sets is kept.
compiler_cache_settings() {
    export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
    # Paths inside the checkout are hashed relative to it, so clones in other
    # folders share the cache.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
    # The library precompiles its common headers (CMakeLists.txt): ccache
    # caches the compiles that use them only with these.
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
    # Each compile, found in the cache or not, hashes every file it
    # includes, the precompiled headers (about 90 MB) among them: the inode
    # cache keeps those hashes by file (device, inode, size and times), and
    # the depend mode takes a compile's headers from the compiler's
    # dependency output instead of running the preprocessor first.  Without
    # them, a compile of the library that the cache did not hold took half
    # as much processor time again (the one-definition check's), and one it
    # held a tenth of a second each.
    export CCACHE_INODECACHE="${CCACHE_INODECACHE:-1}"
    export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
}
