"""The time a loaded machine keeps a thread from running.

A test's bound about "at once" is a bound on the driver's own time: on a
busy machine the same call takes longer only because its threads wait for
a core.  The kernel counts that wait per thread (the second field of
/proc/thread-self/schedstat); a bound checks the time taken less what the
machine added to the calling thread meanwhile.  Only the calling thread's
wait is taken out (not that of the peers' or the driver's threads), so the
bound is never looser than the machine made it."""
import time


def waited_for_a_core():
    """Seconds the calling thread has waited for a core so far (0 where the
    kernel does not count it)."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, ValueError, IndexError):
        return 0.0


class Span:
    """A span of time as `time.monotonic` measures it, begun now in the
    calling thread; `own()` is the time elapsed less the thread's wait for
    a core over the span.  Read it in the thread that made the span."""

    def __init__(self):
        self.start = time.monotonic()
        self.waited = waited_for_a_core()

    def elapsed(self):
        return time.monotonic() - self.start

    def own(self):
        return max(0.0, self.elapsed() - (waited_for_a_core() - self.waited))
