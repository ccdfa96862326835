"""Read time-outs of the USB master tests against peers that answer from a
thread of the test process.

On a loaded machine such a thread waits its turn for seconds, so an exchange
that is to succeed gets GENEROUS; only the exchanges that are to time out
take SHORT, so that they still fail quickly."""
import contextlib

GENEROUS = 5.0
SHORT = 0.3


@contextlib.contextmanager
def short_timeout(master):
    """The master's exchanges inside time out after SHORT (a read time-out of
    its line, `receiveRetries` times)."""
    kept, master.handle.timeout = master.handle.timeout, SHORT
    try:
        yield
    finally:
        master.handle.timeout = kept
