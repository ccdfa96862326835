"""A wall clock that a test steps: a library preloaded into a child
(LD_PRELOAD) that adds an offset to every wall-clock reading
(clock_gettime of the real-time clocks, gettimeofday, time), built here
with the C compiler once per machine.  The monotonic clock is left alone.

    env = clock_shim.child_env(**more)   # the child's environment
    clock_shim.step(seconds)             # in the child: the wall clock jumps
    clock_shim.set_wall(epoch)           # in the child: the wall clock jumps there"""
import ctypes
import hashlib
import os
import shutil
import subprocess
import tempfile
import time

SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <sys/time.h>
#include <time.h>

static _Atomic long long offset_ns;
static int (*real_clock_gettime)(clockid_t, struct timespec *);

static int real_now(clockid_t clock, struct timespec *ts) {
    if (!real_clock_gettime) real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
    return real_clock_gettime(clock, ts);
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
    int r = real_now(clock, ts);
    if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        long long ns = (long long) ts->tv_sec * 1000000000LL + ts->tv_nsec + offset_ns;
        ts->tv_sec = ns / 1000000000LL;
        ts->tv_nsec = ns % 1000000000LL;
        if (ts->tv_nsec < 0) { ts->tv_nsec += 1000000000LL; ts->tv_sec -= 1; }
    }
    return r;
}

int gettimeofday(struct timeval *tv, void *tz) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) { tv->tv_sec = ts.tv_sec; tv->tv_usec = ts.tv_nsec / 1000; }
    return 0;
}

time_t time(time_t *t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

void velkor_wall_step(long long ns) { offset_ns += ns; }
"""


def library():
    """The shim's path, built on first use (skips without a C compiler)."""
    cc = shutil.which("gcc") or shutil.which("cc")
    if not cc:
        import pytest
        pytest.skip("no C compiler for the clock shim")
    tag = hashlib.sha256(SOURCE.encode()).hexdigest()[:16]
    path = os.path.join(tempfile.gettempdir(), f"velkor-clock-shim-{os.getuid()}-{tag}.so")
    if not os.path.exists(path):
        with tempfile.TemporaryDirectory() as tmp:
            src, out = os.path.join(tmp, "shim.c"), os.path.join(tmp, "shim.so")
            with open(src, "w") as f:
                f.write(SOURCE)
            subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", out, src, "-ldl"], check=True)
            os.replace(out, path)   # whole or not at all, beside runs that build it too
    return path


def shim_env(**extra):
    """What a child with the stepped wall clock has in its environment
    beside this process's: the shim after whatever is preloaded already (a
    sanitizer's runtime stays first)."""
    return dict(extra, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), library()])),
                VELKOR_CLOCK_SHIM=library())


def child_env(**extra):
    """The environment of a child with the stepped wall clock."""
    return dict(os.environ, **shim_env(**extra))


def step(seconds):
    """In the child: the wall clock jumps by `seconds` (either sign)."""
    ctypes.CDLL(os.environ["VELKOR_CLOCK_SHIM"]).velkor_wall_step(ctypes.c_longlong(round(seconds * 1e9)))


def set_wall(epoch):
    """In the child: the wall clock jumps to `epoch` (seconds since the epoch)."""
    step(epoch - time.time())
