"""The child script of the family table in tests/test_event_timer.py: one
family's master against its peer, its event ticks counted through a tick
that wraps the master's own.

    python event_timer_families.py FAMILY

- writes: the period (the family's least, at least 0.2 s) is written eight
  times a period, in turn with a period a quarter longer, for four periods;
  the ticks of that time are counted;
- off and on: each of a few ticks takes 0.3 s, and checking is switched
  off and on during it, by the tick itself on every other tick and by
  another thread on each; the ticks that run beside another and the most
  event timer threads seen at once are counted;
- then checking stays on for two periods more.

Prints one JSON line, then "closed".  A hang dumps every thread's stack and
ends the child."""
import faulthandler
import json
import sys
import threading
import time

from callback_calls import FAMILIES, close_family

HANG = 100
BUSY = 0.3        # one tick of the off-and-on part
TICKS = 4         # ticks of the off-and-on part


def timer_threads():
    return sum(t.name.startswith("EventTimer (") for t in threading.enumerate())


def main(family):
    faulthandler.dump_traceback_later(HANG, exit=True)
    fam = FAMILIES[family]()
    m = fam.master
    period = max(float(m.getMinEventCheckPeriod()), 0.2)
    # The running timer ends, so that the next one calls the counting tick.
    old = m._eventTimer
    m.eventCheckPeriod = 0
    if old is not None:
        old.join(10)
    own_tick = m._eventTimerCallback
    state = {"ticks": 0, "inside": False, "overlaps": 0, "most": 0, "busy": False}
    inside, outside = threading.Event(), threading.Event()

    def off_and_on():
        m.eventCheckPeriod = 0
        m.eventCheckPeriod = period
        state["most"] = max(state["most"], timer_threads())

    def tick():
        if state["inside"]:
            state["overlaps"] += 1
        state["inside"] = True
        try:
            state["ticks"] += 1
            state["most"] = max(state["most"], timer_threads())
            own_tick()
            if state["busy"]:
                outside.clear()
                inside.set()
                if state["ticks"] % 2:
                    off_and_on()
                time.sleep(BUSY)
                inside.clear()
                outside.set()
        finally:
            state["inside"] = False

    m._eventTimerCallback = tick
    m.eventCheckPeriod = period
    start = state["ticks"]
    end = time.monotonic() + 4 * period
    i = 0
    while time.monotonic() < end:
        m.eventCheckPeriod = (period, period * 1.25)[i % 2]
        i += 1
        time.sleep(period / 8)
    written = state["ticks"] - start

    m.eventCheckPeriod = period
    state["busy"] = True
    start = state["ticks"]
    deadline = time.monotonic() + 10 * TICKS * period
    while state["ticks"] - start < TICKS and time.monotonic() < deadline:
        if inside.wait(0.05):
            for _ in range(3):
                off_and_on()
                time.sleep(0.01)
            outside.wait(5)
    state["busy"] = False
    busy = state["ticks"] - start

    start = state["ticks"]
    time.sleep(2.5 * period)
    after = state["ticks"] - start
    print(json.dumps({"written": written, "busy": busy, "after": after, "overlaps": state["overlaps"],
                      "most": state["most"], "left": timer_threads()}), flush=True)
    close_family(fam)
    print("closed", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
