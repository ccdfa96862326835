// PortmastDriver streaming: the stream stop, its target and time estimate,
// and the stream table accessor.
//
// One stop for timed and hardware streams.  The stop waits (without the
// master's lock, keeping plot windows alive) until the stream has recorded
// the requested samples, then cancels the timer and gives its thread the
// stop's bound (1 s) to end: the running tick finishes its read and the
// callback calls of what it read.  Then it ends the stream, so that a tick
// still calling back starts no further call, and under `_threadLock` stops
// the timer and the master, reads what a hardware stream still holds,
// closes the file, stops the plot refresh, lowers the counters and resumes
// event checking.  The callback calls of the final samples are made on the
// stopping thread after the lock, once no earlier sample's call still runs
// (they are dropped when one does): calls never overlap and keep sample
// order, none starts after the stop returns; a stop that fails under the
// lock (its recording's target refused the last lines) makes them before
// it raises, one cut by Ctrl-C makes none.  The final read takes what the
// master sampled before its stop; a master that streams on is sent the stop
// again as often as its exchanges make attempts, then the stop fails naming
// the unconfirmed stop.  A stop that finds the stream already ended by an
// overlapping stop returns the table without repeating the ending; a stream
// whose samples stop coming is ended and reported as stalled instead of
// being waited for without end; one whose thread is busy in a tick (a read
// making its exchange's attempts, a long callback) is waited for.  A forked child's stop of a hardware stream
// it inherited leaves the master's stream to the parent.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "framework/master/streaming/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "proto/seconds.hpp"
#include "transport/interrupt.hpp"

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
// second (the stop's bound), then the stop goes on.
constexpr int kThreadWaits = 10;
constexpr double kThreadWaitStep = 0.1;
constexpr double kThreadBound = kThreadWaits * kThreadWaitStep;
// How long the marking of a stream's end waits for a tick's step in progress.
constexpr std::chrono::milliseconds kStepWait{100};
// The most stop commands a stop sends to a master that streams on.
constexpr long kMostStopAttempts = 10;
// The longest one tick may run before a stop waiting for samples takes its
// stream for stalled: the time a tick still reading is waited for, and the
// bound of its callback calls.
constexpr double kLongestTick = kRunningTickWait + kThreadBound;
// The longest step of the wait for samples.
constexpr double kSignalLook = 0.05;

double monotonic() { return monotonic_seconds(); }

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

// Whether a stream's samples stopped coming: no new row for `bound`
// seconds, less the time its thread has spent since in ticks that recorded
// rows and in the tick it is running (a read making its exchange's
// attempts, callback calls within their bound): such a stream is busy, not
// stalled, until one tick has run for kLongestTick.  A tick that ended
// without a row (a read that failed after all its attempts) excuses
// nothing.  And the stream's own ticks must have looked for samples and
// found none for `bound` (from the first such tick's beginning to the
// latest one's end): a thread that a loaded machine keeps from ticking has
// not found its stream stalled, unless it starts no tick for kLongestTick.
// A thread that has left its ticks (ended by an error, or by another stop)
// is not waited for.  The thread's ticks are looked at before the rows are
// counted: a tick seen running may have added a row since, one seen ended
// has.  A forked child's copy of its parent's stream is judged by the time
// alone: the thread whose tick the copy saw running is not the child's.
class StallWatch {
public:
    struct Look {
        std::int64_t at = 0, began = 0, busy = 0, emptyFrom = 0, emptyTo = 0, lastTick = 0;
        bool ticking = false;  // the stream's ticks are watched
        bool left = false;     // its thread has left its ticks
    };

    StallWatch(std::shared_ptr<StreamEnd> end, double bound) : end_(std::move(end)), bound_(bound) {
        progressed(look());
    }

    Look look() const {
        Look l;
        l.at = StreamEnd::now_ns();
        if (!end_ || end_->inherited()) return l;
        l.ticking = true;
        l.began = end_->tickBegan.load();
        l.busy = end_->busy.load();
        l.emptyFrom = end_->emptyFrom.load();
        l.emptyTo = end_->emptyTo.load();
        l.lastTick = end_->lastTick.load();
        l.left = end_->over.load() || end_->died.load() || end_->ended.load();
        return l;
    }

    // A new row seen at `l`: the watch starts over.
    void progressed(const Look &l) {
        since_ = l.at;
        busyAt_ = excusable(l);
    }

    bool stalled(const Look &l) const {
        if (l.began && seconds(l.at - l.began) >= kLongestTick) return true;
        std::int64_t excused = std::max<std::int64_t>(0, excusable(l) - busyAt_);
        if (seconds(l.at - since_ - excused) < bound_) return false;
        if (!l.ticking || l.left) return true;
        // Empty ticks of this watch only: one that began before it started
        // counts from then.
        std::int64_t from = std::max(l.emptyFrom, since_);
        if (l.emptyFrom && seconds(l.emptyTo - from) >= bound_) return true;
        return !l.began && seconds(l.at - std::max(l.lastTick, since_)) >= kLongestTick;
    }

private:
    static double seconds(std::int64_t ns) { return double(ns) / 1e9; }
    // The ended ticks that recorded rows, and the running one.
    static std::int64_t excusable(const Look &l) { return l.busy + (l.began ? l.at - l.began : 0); }

    std::shared_ptr<StreamEnd> end_;
    double bound_;
    std::int64_t since_ = 0, busyAt_ = 0;
};

// The error that cut a stop of `master` in its wait for the ticks (Ctrl-C),
// while the timer stop that follows runs on this thread: that timer stop is
// a failing stop's too (see stop_pd_stream_timer).
struct StopCut {
    PyObject *master = nullptr, *error = nullptr;
};
thread_local StopCut t_stopCut;

class StopCutScope {
public:
    StopCutScope(nb::handle master, nb::handle error) : outer_(t_stopCut) {
        t_stopCut = {master.ptr(), error.is_valid() ? error.ptr() : nullptr};
    }
    ~StopCutScope() { t_stopCut = outer_; }
    StopCutScope(const StopCutScope &) = delete;
    StopCutScope &operator=(const StopCutScope &) = delete;

private:
    StopCut outer_;
};

nb::handle stop_cut_of(nb::handle master) {
    return t_stopCut.master == master.ptr() ? nb::handle(t_stopCut.error) : nb::handle();
}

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

// Gives the thread of a cancelled stream timer the stop's bound to end: its
// running tick finishes its read and the callback calls of what it read.  A
// hardware stream's tick still reading after the bound is waited for longer
// (within kRunningTickWait), so that its rows come before the final read's;
// one still calling back is not.  Nothing is waited for by the timer's own
// thread (a stop made from the stream's callback), nor once the stream has
// ended.
void wait_for_ticks(nb::handle timer, bool timed) {
    // The running tick's drain ends at its next pass.
    std::shared_ptr<StreamEnd> end = stream_end_of(timer);
    if (end) end->stopping.store(true);
    nb::object join = get_attr_opt(timer, ID("join"));
    nb::object alive = get_attr_opt(timer, ID("is_alive"));
    if (!join.is_valid() || !alive.is_valid() || is_current_thread(timer) || on_stream_thread(timer)) return;
    // A signal handler inside a call that holds locks waits for no tick that
    // may wait for one of them: the end mark that follows stops the ticks.
    if (velkor::transport::must_not_wait()) return;
    auto running = [&] { return !stream_ended(timer) && truthy(alive()); };
    for (int i = 0; i < kThreadWaits && running(); ++i) join(kThreadWaitStep);
    if (timed) return;
    for (double waited = 0; waited < kRunningTickWait && running() && !(end && end->delivering.load());
         waited += kTickPoll)
        join(kTickPoll);
}

// Ends the ticks of a stream before the stop takes `_threadLock`: a family
// whose reads take that lock whatever `noLock` says (one link, one telegram
// at a time), or a callback that calls an operation taking it, would
// otherwise leave the tick waiting for the stop, and the stop waiting for
// the tick.  The timer is cancelled (no new tick starts), its thread given
// the stop's bound to end, then the stream is marked ended, so that a tick
// still running (a read or a callback that waits for a lock the stopping
// thread holds, or a long callback) starts no further step and call.  A
// wait cut short (Ctrl-C) ends the stream all the same before its error
// goes on: the timer stop that follows finds it ended and waits for no
// tick again.
void finish_ticks(nb::handle self) {
    nb::object timer = get(self, ID("_pdTimer"));
    if (timer.is_none()) return;
    nb::object cancel = get_attr_opt(timer, ID("cancel"));
    if (!cancel.is_valid()) return;
    std::shared_ptr<StreamEnd> end = stream_end_of(timer);
    cancel();
    try {
        wait_for_ticks(timer, truthy(get(self, ID("_pdTimedReading"))));
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (end) mark_stream_ended(*end, kStepWait);
        throw;
    }
    if (end) mark_stream_ended(*end, kStepWait);
}

nb::object stream_stop(nb::handle self, nb::handle port, nb::handle maxNumber, nb::handle maxDurationSecs) {
    nb::object target = self.attr(ID("_streamProcessDataStopTime"))(port, maxNumber, maxDurationSecs);
    nb::object n = item(target, 0);
    put(self, ID("_pdMaxNum"), n);
    double wanted = as_double(n);

    // The wait looks at the rows every two sample periods, and, on the
    // thread that runs the signal handlers, at pending signals at least
    // every kSignalLook: one whose handler has not run yet (another thread
    // took it, or it came while this thread waited for the GIL) ends the
    // wait at the next look, as a signal ends a wait of the host's own.
    double d = as_double(get(self, ID("_pdSampleTimeMs"))) / 500;
    nb::object step = nb::float_(d < kSignalLook || !velkor::transport::interrupt_turns_here() ? d : kSignalLook);
    double firstTimeout = 3 * d > 0.45 ? 3 * d : 0.45;
    nb::object sleep = get(types().IoddBaseDriver, ID("sleep"));

    bool stalled = false;
    nb::object timer = get(self, ID("_pdTimer"));
    // A stop made from the stream's callback runs on the thread that would
    // record the rows it waits for: it waits for none, and ends the stream
    // with the rows it has (the final read of a hardware stream still takes
    // what the master holds, up to the target).
    bool own = wanted != 0 && on_stream_thread(timer);
    // A wait cut short (Ctrl-C, any handler's error) ends the stream all the
    // same, its recording closed, before its error goes on: the program that
    // stopped the stream has it stopped.  Only a stream that gave no sample
    // keeps running ("No stream data found").
    std::optional<nb::python_error> waitCut;
    bool noData = false;
    if (wanted != 0) try {
        // Both waits count only the time the stream's thread is between
        // ticks (see StallWatch).
        std::shared_ptr<StreamEnd> end = stream_end_of(timer);
        StallWatch first(end, firstTimeout);
        while (!own && rows_now(self) == 0) {
            sleep(step);
            velkor::transport::check_interrupt();
            StallWatch::Look seen = first.look();
            if (rows_now(self) == 0 && first.stalled(seen)) break;
        }
        noData = rows_now(self) == 0;
        if (!noData) {
            // Samples that stop coming end the wait: the larger of the first-sample
            // time-out and three timer periods without a new row.
            double periods = timer.is_none() ? 0 : 3 * as_double(get(timer, ID("interval")));
            StallWatch watch(end, firstTimeout > periods ? firstTimeout : periods);
            Py_ssize_t last = rows_now(self);
            while (!own && (double) last < wanted) {
                sleep(step);
                velkor::transport::check_interrupt();
                StallWatch::Look seen = watch.look();
                Py_ssize_t rows = rows_now(self);
                if (rows != last) {
                    last = rows;
                    watch.progressed(seen);
                } else if (watch.stalled(seen)) {
                    stalled = true;
                    break;
                }
            }
        }
    } catch (nb::python_error &err) {
        waitCut.emplace(std::move(err));
    }
    if (noData) raise(velkor::toolkin::types().LinquoException, "No stream data found");

    std::string death;
    bool died = master_core::stream_died(get(self, ID("_pdTimer")), &death);
    // The wait for the ticks is the timer stop's first step: whatever cuts
    // it short (Ctrl-C), the stream is ended all the same, then the cut is
    // raised.
    FirstError errors;
    nb::object cut;
    if (waitCut) {
        cut = nb::borrow(waitCut->value());
        errors.run([&] { throw std::move(*waitCut); });
    }
    errors.run([&] {
        try {
            finish_ticks(self);
        } catch (nb::python_error &err) {
            if (!cut.is_valid()) cut = nb::borrow(err.value());
            throw;
        }
    });
    bool ran = false;
    {
        StopCutScope scope(self, cut);
        errors.run([&] { ran = master_core::end_running_stream(self); });
    }
    errors.finish();
    // An overlapping stop may have ended the stream while this one waited.
    if (!ran) return get(self, ID("_pdTable"));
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

// How many times a stop sends the stop command to a master that streams
// on: as many as the master's exchanges make attempts (the send retries of
// the master or of its base driver), once where a request is sent once.
long stop_attempts(nb::handle self) {
    nb::object base = get_attr_opt(self, ID("baseDrv"));
    for (nb::handle owner : {nb::handle(self), base.is_valid() ? nb::handle(base) : nb::handle()}) {
        if (!owner.is_valid()) continue;
        nb::object n = get_attr_opt(owner, ID("_sendRetries"));
        if (!n.is_valid() || !PyLong_Check(n.ptr())) continue;
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0 || v > kMostStopAttempts) return kMostStopAttempts;
        return v < 1 ? 1 : v;
    }
    return 1;
}

// The final read of a hardware stream whose stop command went out at
// `sent`: it takes the samples the master took before the stop (those since
// the last tick found the buffer empty, and the stop's bound more for the
// stop to arrive) and asks for none past the time those take.  A master
// that streams on beyond that is sent the stop again, as often as its
// exchanges make attempts; then the stop fails.
void final_read(nb::handle self, StreamEnd *end, double sent) {
    double period = as_double(get(self, ID("_pdSampleTimeMs"))) / 1000;
    if (!std::isfinite(period) || period <= 0) period = kThreadBound;
    double drained = end ? double(end->drained.load()) / 1e9 : sent - kThreadBound;
    long attempts = stop_attempts(self);
    for (long attempt = 1;; ++attempt) {
        double backlog = sent > drained ? sent - drained : 0;
        FinalRead bounds;
        bounds.end = end;
        constexpr double kMostSamples = 1e15;
        double samples = std::min(std::ceil((backlog + kThreadBound) / period) + 2, kMostSamples);
        bounds.samples = velkor::proto::whole_of(samples).value_or(std::int64_t(kMostSamples));
        bounds.until = monotonic() + kThreadBound + double(bounds.samples) * period;
        {
            FinalRead::Scope scope(bounds);
            self.attr(ID("readStreamProcessData"))(true);
        }
        if (!bounds.cut) return;
        nb::object address = get(self, ID("address")), port = get(self, ID("_pdPort"));
        if (attempt >= attempts)
            raise(velkor::toolkin::types().DriverException,
                  percent_format(nb::str("Stream stop not confirmed: master %s still streams port %s "
                                         "(stop requests: %s)"),
                                 nb::make_tuple(address, port, nb::int_(attempt))));
        log(frontend_logger(), LogOp::warning, "PD stream (%s): master streams on after its stop; stopping again",
            address);
        drained = monotonic();
        self.attr(ID("streamProcessDataStopCmd"))();
        sent = monotonic();
    }
}

// The notes of `from` (the recording's count of lost lines) added to `to`.
void carry_notes(nb::handle from, nb::handle to) {
    nb::error_scope keep;
    try {
        nb::object notes = get_attr_opt(from, ID("__notes__"));
        if (notes.is_valid() && PyList_CheckExact(notes.ptr()))
            for (nb::handle note : nb::borrow<nb::list>(notes)) to.attr("add_note")(note);
    } catch (nb::python_error &) {
    }
}

void stop_pd_stream_timer(nb::handle self) {
    self.attr(ID("_checkLock"))();
    nb::object timer = get(self, ID("_pdTimer"));
    bool timed = truthy(get(self, ID("_pdTimedReading")));
    // A forked child's stop of a stream it inherited ends only its own copy:
    // the master streams on for the parent, whose samples the child neither
    // stops nor takes.
    bool inherited = inherited_session(self);
    if (timer.is_none()) {
        if (!timed && !inherited) self.attr(ID("streamProcessDataStopCmd"))();
        return;
    }
    nb::object logger = frontend_logger();
    nb::object pending;
    std::shared_ptr<StreamEnd> end = stream_end_of(timer);
    // A forked child's copy of a hardware stream: the master streams to the
    // parent, which stops it; the child neither stops nor reads it.
    bool master = !timed && !inherited && !(end && end->inherited());
    try {
        log(logger, LogOp::debug, "Stopping PD stream timer...");
        timer.attr(ID("cancel"))();
        double sent = monotonic();
        if (master) {
            self.attr(ID("streamProcessDataStopCmd"))();
            sent = monotonic();
        }
        // The stop's bound for the timer thread, unless a stop has ended the
        // stream already (see wait_for_ticks).
        wait_for_ticks(timer, timed);
        // The final read follows the running tick's read, and no tick goes
        // on beside it: rows stay in order, none after the stop.  Its calls
        // back follow the tick's.
        mark_stream_ended(timer, kStepWait);
        if (master) {
            DeferredCallbacks::follow(end);
            final_read(self, end.get(), sent);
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
    // A stop already failing (Ctrl-C, here or in the stop's wait for the
    // ticks) does not wait for a stalled reader; its error names the lines
    // the recording lost.
    nb::handle cut = stop_cut_of(self);
    nb::handle failing = pending.is_valid() ? nb::handle(pending) : cut;
    nb::object failed = close_recording(self, !failing.is_valid());
    if (failed.is_valid() && !failing.is_valid()) pending = failed;
    else if (failed.is_valid()) carry_notes(failed, failing);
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

// A failure under the lock (a recording whose target refused its last
// lines, a stop the master did not confirm) leaves the final read's samples
// in the table: their calls are made before it is raised.  Ctrl-C here (an
// error that is no Exception), or an error that cut the stop's wait for the
// ticks, makes none.
bool end_running_stream(nb::handle self, const std::function<void()> &also) {
    streaming::DeferredCallbacks calls;
    bool ran = false;
    velkor::host::FirstError errors;
    velkor::host::removal_step(errors, [&] {
        streaming::ThreadLockHeld held(self);
        ran = velkor::host::truthy(streaming::get(self, ID("_pdTimer")));
        if (ran) streaming::end_stream(self);
        if (also) also();
    });
    if (!streaming::stop_cut_of(self).is_valid()) errors.run([&] { calls.run(); });
    errors.finish();
    return ran;
}

}  // namespace velkor::framework::master_core
