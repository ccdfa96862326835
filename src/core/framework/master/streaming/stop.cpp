// PortmastDriver streaming: the stream stop, its target and time estimate,
// and the stream table accessor.
//
// The stop waits (without the master's lock, keeping plot windows alive)
// until the stream has recorded the requested samples, gives the running
// tick of a timed stream its bounded time to end and then ends the stream
// for any tick still running, then under `_threadLock` stops the timer and
// the master, reads what a hardware stream still holds, closes the file,
// stops the plot refresh, lowers the counters and resumes event checking.
// Nothing of the stream is read, recorded, written or called back once its
// end is marked (see StreamEnd): a tick that outlasts the wait drops its
// sample.  A stop that finds the stream already ended by an overlapping stop
// returns the table without repeating the ending; a stream whose samples
// stop coming is ended and reported as stalled instead of being waited for
// without end.
#include <chrono>

#include "framework/master/streaming/internal.hpp"
#include "host/format.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

// Seconds the final read of a hardware stream waits for a tick still
// reading, in steps of kTickPoll.
constexpr double kRunningTickWait = 10.0;
constexpr double kTickPoll = 0.05;
// The wait for the timer thread: at most this many waits of a tenth of a
// second, then the stop goes on.
constexpr int kThreadWaits = 10;
constexpr double kThreadWaitStep = 0.1;
// How long the marking of a stream's end waits for a tick's step in progress.
constexpr std::chrono::milliseconds kStepWait{100};

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

nb::object stop_time(nb::handle self, nb::handle port, nb::handle maxNumber, nb::handle maxDurationSecs) {
    if (!truthy(get(self, ID("_pdTimer"))))
        raise(velkor::toolkin::types().LinquoException, "Process data streaming not started. Please start first.");
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::object sampleMs = get(self, ID("_pdSampleTimeMs"));
    nb::object byDuration = zero;
    if (compare(maxDurationSecs, zero, Py_GT)) {
        nb::object ms = mul(maxDurationSecs, nb::int_(1000));
        byDuration = check(PyNumber_FloorDivide(ms.ptr(), sampleMs.ptr()));
        if (compare(one, byDuration, Py_GT)) byDuration = one;
    }
    nb::object count;
    if (compare(maxNumber, zero, Py_GT)) {
        count = compare(byDuration, zero, Py_GT) && compare(byDuration, maxNumber, Py_LT) ? byDuration
                                                                                          : nb::borrow(maxNumber);
    } else {
        count = byDuration;
    }
    if (compare(count, zero, Py_LE) ||
        compare(nb::int_(table_rows(get(self, ID("_pdTable")))), count, Py_GE))
        return nb::make_tuple(zero, zero);
    return nb::make_tuple(count, div(mul(count, sampleMs), nb::int_(1000)));
}

nb::object estimated_time(nb::handle self, nb::handle port, nb::handle maxNumber, nb::handle maxDurationSecs) {
    nb::object target = self.attr(ID("_streamProcessDataStopTime"))(port, maxNumber, maxDurationSecs);
    return item(target, 1);
}

Py_ssize_t rows_now(nb::handle self) { return table_rows(get(self, ID("_pdTable"))); }

// The last steps of a stop, in this order also when the timer stop fails.
void end_stream(nb::handle self) {
    nb::object pending;  // the timer stop's failure, raised after the rest
    try {
        self.attr(ID("_stopPdStreamTimer"))();
    } catch (nb::python_error &err) {
        pending = nb::borrow(err.value());
    }
    self.attr(ID("_pdStreamStopped"))();
    clear_plot_queues(self);
    self.attr(ID("enableEventChecking"))();
    if (pending.is_valid()) raise_object(pending);
}

bool is_current_thread(nb::handle thread) {
    return host_class("threading", "current_thread")().ptr() == thread.ptr();
}

// Ends a timed stream before the stop takes `_threadLock`: a family whose
// reads take that lock whatever `noLock` says (one link, one telegram at a
// time) would otherwise leave the tick waiting for the stop, and the stop
// waiting for the tick.  The timer is cancelled (no new tick starts) and its
// thread given the stop's bounded wait to end; then the stream is marked
// ended, so that a tick still running (a read or a callback that waits for
// a lock the stopping thread holds) drops its sample and calls nobody.  A
// stop made by the tick itself does not wait for itself.  A hardware stream
// keeps its order: its last tick follows the master's stop command.
void finish_timed_tick(nb::handle self) {
    nb::object timer = get(self, ID("_pdTimer"));
    if (timer.is_none() || !truthy(get(self, ID("_pdTimedReading")))) return;
    nb::object cancel = get_attr_opt(timer, ID("cancel"));
    nb::object join = get_attr_opt(timer, ID("join"));
    nb::object alive = get_attr_opt(timer, ID("is_alive"));
    if (!cancel.is_valid() || !join.is_valid() || !alive.is_valid()) return;
    cancel();
    if (!is_current_thread(timer))
        for (int i = 0; i < kThreadWaits && truthy(alive()); ++i) join(kThreadWaitStep);
    mark_stream_ended(timer, kStepWait);
}

nb::object stream_stop(nb::handle self, nb::handle port, nb::handle maxNumber, nb::handle maxDurationSecs) {
    nb::object target = self.attr(ID("_streamProcessDataStopTime"))(port, maxNumber, maxDurationSecs);
    nb::object n = item(target, 0);
    put(self, ID("_pdMaxNum"), n);
    double wanted = as_double(n);

    double t0 = monotonic();
    double d = as_double(get(self, ID("_pdSampleTimeMs"))) / 500;
    nb::object step = nb::float_(d < 0.2 ? d : 0.2);
    double firstTimeout = 3 * d > 0.45 ? 3 * d : 0.45;
    nb::object sleep = get(types().IoddBaseDriver, ID("sleep"));

    bool stalled = false;
    if (wanted != 0) {
        while (rows_now(self) == 0) {
            sleep(step);
            if (monotonic() - t0 >= firstTimeout) break;
        }
        if (rows_now(self) == 0) raise(velkor::toolkin::types().LinquoException, "No stream data found");

        // Samples that stop coming end the wait: the larger of the first-sample
        // time-out and three timer periods without a new row.
        nb::object timer = get(self, ID("_pdTimer"));
        double periods = timer.is_none() ? 0 : 3 * as_double(get(timer, ID("interval")));
        double stallAfter = firstTimeout > periods ? firstTimeout : periods;
        Py_ssize_t last = rows_now(self);
        double lastChange = monotonic();
        while ((double) last < wanted) {
            sleep(step);
            Py_ssize_t rows = rows_now(self);
            if (rows != last) {
                last = rows;
                lastChange = monotonic();
            } else if (monotonic() - lastChange >= stallAfter) {
                stalled = true;
                break;
            }
        }
    }

    std::string death;
    bool died = master_core::stream_died(get(self, ID("_pdTimer")), &death);
    finish_timed_tick(self);
    // An overlapping stop may have ended the stream while this one waited.
    if (!master_core::end_running_stream(self)) return get(self, ID("_pdTable"));
    if (died)
        raise(velkor::toolkin::types().LinquoException,
              percent_format(nb::str("Process data stream ended by an error of its thread: %s (%s samples)"),
                             nb::make_tuple(nb::str(death.c_str()), rows_now(self))));
    if (stalled)
        raise(velkor::toolkin::types().LinquoException,
              percent_format(nb::str("Process data stream stalled: %s of %s samples"),
                             nb::make_tuple(rows_now(self), n)));
    return get(self, ID("_pdTable"));
}

void stop_pd_stream_timer(nb::handle self) {
    self.attr(ID("_checkLock"))();
    nb::object timer = get(self, ID("_pdTimer"));
    bool timed = truthy(get(self, ID("_pdTimedReading")));
    if (timer.is_none()) {
        if (!timed) self.attr(ID("streamProcessDataStopCmd"))();
        return;
    }
    nb::object logger = frontend_logger();
    nb::object pending;
    try {
        log(logger, LogOp::debug, "Stopping PD stream timer...");
        timer.attr(ID("cancel"))();
        if (!timed) self.attr(ID("streamProcessDataStopCmd"))();
        // A stream already ended has no tick left to wait for: whatever
        // still runs drops its sample.  A tick calling back has read all it
        // reads.  A stop made by the tick itself does not wait for itself.
        std::shared_ptr<StreamEnd> end = stream_end_of(timer);
        auto waiting = [&] {
            return !stream_ended(timer) && !(end && end->delivering.load()) && truthy(timer.attr(ID("is_alive"))());
        };
        bool own = is_current_thread(timer);
        nb::handle sleep = host_class("time", "sleep");
        for (int i = 0; !own && i < kThreadWaits && waiting(); ++i) sleep(kThreadWaitStep);
        if (!timed) {
            // The final read follows the running tick's read (the thread ends
            // with its tick once cancelled): rows stay in order, none after
            // the stop.  The wait is bounded; the final samples' calls back
            // follow the tick's.
            nb::object join = timer.attr(ID("join"));
            for (double waited = 0; !own && waited < kRunningTickWait && waiting(); waited += kTickPoll)
                join(kTickPoll);
            DeferredCallbacks::follow(end);
            self.attr(ID("readStreamProcessData"))(true);
        }
    } catch (nb::python_error &err) {
        pending = nb::borrow(err.value());
    }
    // The clean-up begins: no tick of the stream goes on past this point,
    // and the timer ends however the steps above were cut short (Ctrl-C
    // before its cancel).
    if (pending.is_valid()) call_quietly(timer, ID("cancel"));
    mark_stream_ended(timer, kStepWait);
    put(self, ID("_pdTimer"), nb::none());
    put(self, ID("_pdIodd"), nb::none());
    nb::object file = get(self, ID("_pdFile"));
    if (!file.is_none()) {
        put(self, ID("_pdFile"), nb::none());
        put(self, ID("_pdWriter"), nb::none());
        try {
            file.attr(ID("close"))();
        } catch (nb::python_error &err) {
            if (!pending.is_valid()) pending = nb::borrow(err.value());
        }
    }
    if (pending.is_valid()) raise_object(pending);
    log(logger, LogOp::info, "Stopped PD stream timer: %s (read %s values)", get(self, ID("address")),
        rows_now(self));
}

void pd_stream_stopped(nb::handle self) {
    self.attr(ID("_stopPlotUpdateTimer"))();
    bump_counter(ID("_numStreamingActive"), -1);
    if (truthy(get(self, ID("_pdPlot")))) bump_counter(ID("_numStreamPlottingActive"), -1);
}

}  // namespace

void fill_stream_stop(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("getStreamTable", [](nb::handle self) { return get(self, ID("_pdTable")); });
    c.def("_streamProcessDataStopTime", &stop_time, nb::arg("port") = none, nb::arg("maxNumber") = 0,
          nb::arg("maxDurationSecs") = 0);
    c.def("streamProcessDataEstimatedTime", &estimated_time, nb::arg("port") = none, nb::arg("maxNumber") = 0,
          nb::arg("maxDurationSecs") = 0);
    c.def("streamProcessDataStop", &stream_stop, nb::arg("port") = none, nb::arg("maxNumber") = 0,
          nb::arg("maxDurationSecs") = 0);
    c.def("_stopPdStreamTimer", &stop_pd_stream_timer);
    c.def("_pdStreamStopped", &pd_stream_stopped);
}

}  // namespace velkor::framework::streaming

namespace velkor::framework::master_core {

bool end_running_stream(nb::handle self, const std::function<void()> &also) {
    streaming::DeferredCallbacks calls;
    bool ran;
    {
        streaming::ThreadLockHeld held(self);
        ran = velkor::host::truthy(streaming::get(self, ID("_pdTimer")));
        if (ran) streaming::end_stream(self);
        if (also) also();
    }
    calls.run();
    return ran;
}

}  // namespace velkor::framework::master_core
