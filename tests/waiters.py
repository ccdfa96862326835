"""Closing something while a call waits on it, from another thread."""
import threading
import time


def ended_by_close(call, close, settle=0.3, limit=5.0):
    """Starts `call` on a thread, runs `close` `settle` seconds later (the
    call waits by then) and returns the exception the call ended with (None
    when it returned).  The call must end within `limit` seconds of the close
    (far less than the waits of the scenarios): one that still waits fails
    the test, its thread left behind as a daemon."""
    ended = []

    def run():
        try:
            call()
            ended.append(None)
        except BaseException as e:  # noqa: BLE001  (handed to the test)
            ended.append(e)
    th = threading.Thread(target=run, daemon=True)
    th.start()
    time.sleep(settle)
    close()
    th.join(limit)
    assert not th.is_alive(), "the call still waits after the close"
    return ended[0]
