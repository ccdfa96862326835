"""Closing something while calls wait on it, from another thread."""
import threading
import time


def ended_by_close(call, close, settle=0.3, limit=5.0, callers=1):
    """Starts `call` on `callers` threads, runs `close` `settle` seconds
    later (the calls wait by then) and returns the exception the call ended
    with (None when it returned); with several callers, the list of them.
    Every call must end within `limit` seconds of the close (far less than
    the waits of the scenarios): one that still waits fails the test, its
    thread left behind as a daemon."""
    ended = []

    def run():
        try:
            call()
            ended.append(None)
        except BaseException as e:  # noqa: BLE001  (handed to the test)
            ended.append(e)
    threads = [threading.Thread(target=run, daemon=True) for _ in range(callers)]
    for th in threads:
        th.start()
    time.sleep(settle)
    close()
    for th in threads:
        th.join(limit)
        assert not th.is_alive(), "a call still waits after the close"
    return ended if callers > 1 else ended[0]
