"""The child script of tests/test_stream_stop.py: one family's master
against its peer streams with a callback, timed or by the master itself,
and is stopped in each way in turn; what each stop left is printed as one
JSON line.

    python stream_stop_cases.py FAMILY KIND STOP...

KIND is `timed` or `hardware`.  Each STOP starts a stream of 200 ms samples
whose callback records the samples it was given, and ends it:

- count: `streamProcessDataStop(maxNumber=N)` from the main thread, the
  callback taking a fifth of a second a call;
- duration: `streamProcessDataStop(maxDurationSecs=...)` the same way;
- beside: the callback's second call takes LONG seconds; the main thread
  stops the stream (no limit) while that call runs.

The callback notes a call that starts while another runs (an overlap) and
one that starts after the stop returned.  A hang dumps every thread's stack
and ends the child."""
import faulthandler
import json
import sys
import threading
import time

from callback_calls import FAMILIES, close_family

SAMPLE_MS = 200  # a stop reports a stall after six sample times without a row
COUNT = 12
SHORT = 0.2      # one call of the count and duration stops
LONG = 12.0      # the call the stop comes beside: far beyond the stop's bound
HANG = 150


def run(fam, kind, stop):
    m = fam.master
    state = {"running": False, "returned": False}
    delivered, overlaps, late, long_started = [], [], [], threading.Event()
    calls = []

    def callback(series):
        if state["returned"]:
            late.append(series["index"])
        if state["running"]:
            overlaps.append(series["index"])
        state["running"] = True
        calls.append(series["index"])
        try:
            if stop == "beside" and len(calls) == 2:
                long_started.set()
                time.sleep(LONG)
            elif stop != "beside":
                time.sleep(SHORT)
            delivered.extend(series["index"])
        finally:
            state["running"] = False

    m.streamProcessDataStart(fam.port, sampleTimeMs=SAMPLE_MS, timedSampling=kind == "timed", callback=callback)
    t0 = time.monotonic()
    error = None
    try:
        if stop == "count":
            table = m.streamProcessDataStop(maxNumber=COUNT)
        elif stop == "duration":
            table = m.streamProcessDataStop(maxDurationSecs=COUNT * SAMPLE_MS / 1000)
        else:
            assert long_started.wait(60), "no long call"
            t0 = time.monotonic()
            table = m.streamProcessDataStop()
    except Exception as e:  # noqa: BLE001  (reported)
        error, table = "%s: %s" % (type(e).__name__, e), m.getStreamTable()
    took = time.monotonic() - t0
    state["returned"] = True
    at_return = {"delivered": list(delivered), "rows": len(table), "running": state["running"]}
    # the long call ends; nothing starts after it
    deadline = time.monotonic() + LONG + 10
    while state["running"] and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)
    return dict(at_return, stop=stop, error=error, took=round(took, 2), after=list(delivered),
                rows_after=len(table), overlaps=overlaps, late=late, active=bool(m.isStreamingActive()))


def main(family, kind, stops):
    faulthandler.dump_traceback_later(HANG, exit=True)
    fam = FAMILIES[family]()
    try:
        for stop in stops:
            print(json.dumps(run(fam, kind, stop)), flush=True)
    finally:
        close_family(fam)
    print("closed", flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
