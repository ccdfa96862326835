// Shared steps of the master driver's process-data streaming
// (framework/master/streaming/*.cpp).
//
// The stream and plot state lives in the master's attributes (`_pdTimer`,
// `_pdTable`, `_plotQueues`, ...) so that the families' hooks, a Python
// subclass and the front-end see the same objects.  Start and stop change it
// under the master's `_threadLock`; the stream timer's thread reads it while
// it holds `_commThreadLock` only.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"
#include "transport/fork_child.hpp"
#include "transport/recording_sink.hpp"

namespace velkor::framework::streaming {

using velkor::host::check;
using velkor::host::compare;
using velkor::host::length;
using ClassBuilderRef = velkor::host::ClassBuilder &;
using master_core::frontend_logger;

// Host arithmetic and comparison, with the host's errors.
inline nb::object mul(nb::handle a, nb::handle b) { return check(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object div(nb::handle a, nb::handle b) { return check(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object add(nb::handle a, nb::handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return check(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object item(nb::handle obj, Py_ssize_t i) { return check(PySequence_GetItem(obj.ptr(), i)); }
inline void set_item(nb::handle obj, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}
inline void set_index(nb::handle obj, Py_ssize_t i, nb::handle value) {
    if (PySequence_SetItem(obj.ptr(), i, value.ptr()) != 0) throw nb::python_error();
}

inline nb::object get(nb::handle self, nb::handle name) { return velkor::host::get_attr(self, name); }
inline void put(nb::handle self, nb::handle name, nb::handle value) { velkor::host::set_attr(self, name, value); }

// Holds the master's `_threadLock` for a scope.
class ThreadLockHeld : public master_core::HeldLock {
public:
    explicit ThreadLockHeld(nb::handle master)
        : master_core::HeldLock(velkor::host::get_attr(master, ID("_threadLock"))) {}
};

// obj.name() on a path that already reports another error: a failure of
// its own is dropped.
inline void call_quietly(nb::handle obj, nb::handle name) {
    nb::error_scope keep;
    PyObject *r = velkor::host::host_call([&] { return PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()); });
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

// The unsigned big-endian integer of a byte string (bytes or bytearray);
// any other value unchanged.  The number a raw sample stands for in the
// stream series and on a plot line.
nb::object bytes_number(nb::handle value);

// The monotonic clock in seconds.
inline double monotonic_seconds() { return velkor::toolkin::monotonic_seconds(); }

// The number of rows of a stream table.
Py_ssize_t table_rows(nb::handle table);

// A class-wide stream counter of IoddBaseDriver changed by `delta`, read and
// written in one step under the GIL.
void bump_counter(nb::handle name, long delta);

// Classes the streaming keeps to itself live in this scope: they are not
// part of the module's interface.
nb::handle hidden_scope();
// The end of one stream, shared by its timer's ticks and its stop.  A tick
// holds `steps` from the moment its read has answered to the end of the
// call (recording, plot feed, callback) and finds `ended` before each step;
// the stop sets `ended`, under `steps` unless a tick keeps them longer than
// the stop waits, once its wait for the timer thread is over.  A tick still
// running then drops what it read, records, writes and calls nothing.
// Recursive: a stop made from the tick's own callback ends its own stream.
// `delivering` is set while a tick makes its callback calls (its read is
// over); `died` once the timer's thread has ended by an error, with its
// text in `death`.  `drained` is the monotonic time (ns) at which a tick
// last found nothing more buffered by the master: what a hardware stream's
// final read may still take is what the master sampled since.  `generation`
// is the fork generation of the process that started the stream: a forked
// child's copy of it belongs to the parent.  `tickBegan` is the monotonic
// time (ns) at which the timer thread's running tick began (0 between
// ticks), `busy` the time (ns) its ended ticks that recorded rows took: a
// stop tells a stream whose thread is busy (a read making its attempts, a
// long callback) from one whose samples stopped coming.  `emptyFrom` is the
// beginning (ns) of the first tick that recorded nothing since the last one
// that recorded rows (0: none), `emptyTo` the end of the latest such tick,
// `lastTick` the end of the latest tick, and `over` is set once the timer's
// thread has left its ticks: a stream is stalled only when its own ticks
// looked for samples and found none, not while a loaded machine keeps its
// thread from ticking.  `stopping` is set once a stop has cancelled the
// timer: a tick's drain of a hardware stream leaves its loop at its next
// pass (what is still buffered is the final read's), so that samples that
// come as fast as the tick handles them do not keep it going past the
// stop's bound.  `handed` holds the samples a tick took off the line after
// the stream was ended under it (a step of the tick outlasted the stop's
// wait): the final read records them first.  Both `handed` and
// `handedTaken` (the final read has begun: a later one is dropped, and
// said so) change only under the GIL.
struct StreamEnd {
    // Made anew by a forked child's first take: a tick of the parent may
    // have held it at the fork.
    velkor::transport::ForkSafeLock<std::recursive_timed_mutex> steps;
    std::atomic<bool> ended{false};
    std::atomic<bool> delivering{false};
    std::atomic<bool> died{false};
    std::atomic<std::int64_t> drained{now_ns()};
    std::atomic<std::int64_t> tickBegan{0};
    std::atomic<std::int64_t> busy{0};
    std::atomic<std::int64_t> emptyFrom{0};
    std::atomic<std::int64_t> emptyTo{0};
    std::atomic<std::int64_t> lastTick{now_ns()};
    std::atomic<bool> over{false};
    std::atomic<bool> stopping{false};
    std::vector<nb::object> handed;
    bool handedTaken = false;
    std::string death;  // written once, before `died` is set
    const PyObject *master = nullptr;  // the master whose stream it is (identity only)
    const unsigned generation = velkor::transport::fork_generation();

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    StreamEnd() = default;
    StreamEnd(const StreamEnd &) = delete;
    StreamEnd &operator=(const StreamEnd &) = delete;
    ~StreamEnd() {
        if (handed.empty()) return;
        // The last holder may let go without the GIL.
        velkor::host::HeldGil gil(velkor::host::HeldGil::kSkipAtExit);
        if (!gil.held())
            for (auto &sample : handed) sample.release();  // the exiting interpreter frees them
        handed.clear();
    }

    // True in a forked child of the process that started the stream.
    bool inherited() const { return generation != velkor::transport::fork_generation(); }

    // Marks one tick of the timer's thread from its start to its end, after
    // the rows it recorded; the time of one that recorded rows goes to
    // `busy`, one that recorded none extends the empty ticks, before the
    // tick is marked over.
    class Tick {
    public:
        explicit Tick(StreamEnd *end) : end_(end), began_(now_ns()) {
            if (end_) end_->tickBegan.store(began_);
        }
        void recorded() { recorded_ = true; }
        ~Tick() {
            if (!end_) return;
            std::int64_t now = now_ns();
            if (recorded_) {
                end_->busy.fetch_add(now - began_);
                end_->emptyFrom.store(0);
            } else {
                // One tick of a stream runs at a time: nobody else writes these.
                if (!end_->emptyFrom.load()) end_->emptyFrom.store(began_);
                end_->emptyTo.store(now);
            }
            end_->lastTick.store(now);
            end_->tickBegan.store(0);
        }
        Tick(const Tick &) = delete;
        Tick &operator=(const Tick &) = delete;

    private:
        StreamEnd *end_;
        std::int64_t began_;
        bool recorded_ = false;
    };
};

// The bounds of a stop's final read of a hardware stream, in force on the
// stopping thread while a Scope lives: the read takes at most `samples`
// samples and asks for none once the monotonic clock (seconds) passes
// `until`.  A read that meets either bound leaves the rest unread and sets
// `cut`: the master streams on past its stop.
struct FinalRead {
    StreamEnd *end = nullptr;  // the stream's end, whose handed samples come first
    double until = 0;
    long long samples = 0;
    long long taken = 0;
    bool cut = false;

    // The bounds in force on this thread, or null.
    static FinalRead *current();
    class Scope {
    public:
        explicit Scope(FinalRead &bounds);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        FinalRead *outer_;
    };
};

// The stream callback's calls that a section holding one of the master's
// locks makes (a tick under `_commThreadLock`, a stop under `_threadLock`).
// While a scope is open on a thread, the reader queues its callback call in
// it instead of making it; the scope's owner makes the calls, in order, once
// it has released its lock, so that a callback meets no lock its own thread
// holds and may call any master.  Scopes nest (a stop made from a callback
// opens its own).  Calls not made (the section failed) are dropped.
class DeferredCallbacks {
public:
    DeferredCallbacks();
    ~DeferredCallbacks();
    DeferredCallbacks(const DeferredCallbacks &) = delete;
    DeferredCallbacks &operator=(const DeferredCallbacks &) = delete;

    // Queues callback(*args) in the scope open on this thread; false when
    // none is open (the caller then calls at once).
    static bool defer(nb::handle callback, nb::object args);
    // The calls queued in the open scope follow what `end`'s stream still
    // calls back (a stop's final samples after its last tick's).
    static void follow(std::shared_ptr<StreamEnd> end);
    // Closes the scope, then makes the calls in order.  A tick passes the
    // end of its stream (may be null): each call is made holding the
    // stream's steps and only while the stream has not ended.  Otherwise,
    // with a followed stream, the calls are made only when no tick of that
    // stream still calls back (its steps are free within a short wait):
    // they never run beside an earlier sample's call, and are dropped with
    // a warning when one outlasts the stop's wait.  A call that raises
    // drops the rest.
    void run(StreamEnd *tickEnd = nullptr);
    bool pending() const { return !calls_.empty(); }

private:
    void close();
    DeferredCallbacks *outer_;
    bool open_ = true;
    std::shared_ptr<StreamEnd> follow_;
    std::vector<std::pair<nb::object, nb::object>> calls_;
};

// The stream timer: a RepeatTimer whose run waits for absolute deadlines.
// With a running stream's engine (`run`, may be null) its ticks take the
// engine's road instead of calling `function`.  The timer carries the end of
// `master`'s stream.
struct StreamRun;
nb::object make_stream_timer(nb::handle name, nb::handle interval, nb::handle function, nb::handle logger,
                             nb::handle master, std::shared_ptr<StreamRun> run = nullptr);
// The end carried by a stream timer; null for any other object.
std::shared_ptr<StreamEnd> stream_end_of(nb::handle timer);
// The end of `master`'s stream when the calling thread runs that stream's
// tick, or is its timer's thread between ticks; else null.
std::shared_ptr<StreamEnd> current_stream_end(nb::handle master);
// True when the calling thread runs a tick of the stream of `timer`, or is
// that timer's thread between ticks (a thread running a tick runs it for
// that tick's stream only).
bool on_stream_thread(nb::handle timer);
// Ends the stream of a stream timer (nothing for any other object): waits
// at most `wait` for a tick's step in progress, then marks it ended.  The
// same for the end itself, which asks the host nothing (a path that
// carries an error of its own may end it).
void mark_stream_ended(nb::handle timer, std::chrono::milliseconds wait);
void mark_stream_ended(StreamEnd &end, std::chrono::milliseconds wait);
// True once the stream of a stream timer has been ended.
bool stream_ended(nb::handle timer);

// The engine of a stream that starts now: what its ticks read, captured
// from the master's stream state (table and row adder, port, reading mode,
// file, decoder, plot and callback, address) and the lock time-out of the
// timer period.  Null when the master's class overrides the tick
// (`_pdStreamTimerCallback`): its ticks then take the road by name.
std::shared_ptr<StreamRun> capture_stream(nb::handle self, nb::handle period);
// One tick of a running stream on its engine's road: the same steps as
// `_pdStreamTimerCallback`; operations a class overrides (`_getStat`,
// `readProcessData`, `readStreamProcessData`, ...) are still called by name.
// `end` (may be null) is the end of the running stream.  Without
// `waitForLock` a busy bus-access lock is not waited for: the tick then does
// nothing and returns false.
bool run_tick(StreamRun &run, StreamEnd *end, bool waitForLock = true);
// True when the ticks of a running stream may share a thread at all: a
// timed stream of raw process data (no description object) recorded through
// the table printer, with no recording file, no plot and no callback.
bool shares_thread(const StreamRun &run);
// True when the next tick of such a stream waits for nothing outside the
// process and calls no code of the program's or the front-end's: what the
// tick looks up is kept and unchanged, the master's read, statistics and
// reader are the system's own steps, the family's read of the port calls
// nothing of the program's (master_core::read_runs_no_program_code), and the
// front-end's logger is the system's own and logs no tick line.  Judged
// before every tick on a shared thread, with the GIL held.
bool tick_runs_no_program_code(StreamRun &run);
// While one is in scope, an error that a tick on the calling thread reports
// is kept here instead; report_held_tick_error reports it as the tick would
// have (on the stream's own thread).
struct HeldTickError {
    nb::object error;
    HeldTickError();
    ~HeldTickError();
    HeldTickError(const HeldTickError &) = delete;
    HeldTickError &operator=(const HeldTickError &) = delete;

private:
    HeldTickError *outer_;
};
void report_held_tick_error(StreamRun &run, nb::handle error);
// The time stamp of a sample: `datetime.now()`, read from the wall clock
// here; `wall_stamp_at` gives the stamp of the clock reading `secs`, `nsec`.
nb::object wall_stamp();
nb::object wall_stamp_at(long long secs, long nsec);
// The stamps of samples one delta apart: each made from the epoch time of
// its sample and shown in local time with its fold, as `wall_stamp_at`
// shows it (date arithmetic on the local time would lose the fold of the
// repeated hour when the clocks go back).  A stamp that is not the host's
// own naive datetime, or a delta that is not its timedelta, is added by the
// host's `+`.  The epoch time of the last stamp made is kept, so a run of
// stamps reads the local clock once per stamp only.
class StampStep {
public:
    // The stamp `delta` after `stamp`.
    nb::object after(nb::handle stamp, nb::handle delta);

private:
    nb::object last_;       // the stamp made last (held: its identity names it)
    long long lastUs_ = 0;  // its microseconds since the epoch
};
// A stream's start into a FIFO waits for the FIFO's reader (up to 1 s, a
// Ctrl-C ends it) before it takes the master's lock, and holds the FIFO
// open for writing until its own open of the recording file: the recording
// file's open never waits.  A FIFO still without reader is the system's
// OSError (ENXIO) naming it; any other name is left to that open.
class RecordingReaderHeld {
public:
    explicit RecordingReaderHeld(nb::handle filename);
    ~RecordingReaderHeld();
    RecordingReaderHeld(const RecordingReaderHeld &) = delete;
    RecordingReaderHeld &operator=(const RecordingReaderHeld &) = delete;

private:
    int fd_ = -1;
};
// The row writer of a recording file: `writerow(values)` writes one line.
nb::object make_recording_writer(nb::handle file);
// The line sink of a writer made above (null for any other object), and
// the hand-over of its pending lines to the file (the host lock released).
std::shared_ptr<velkor::transport::RecordingSink> recording_sink(nb::handle writer);
void flush_recording_sink(velkor::transport::RecordingSink &sink);
void flush_recording(nb::handle writer);
// Detaches `_pdFile` and `_pdWriter` and closes both: the writer's last
// lines written, then the file.  The error the caller is to raise (a final
// write refused, with a note naming the lines lost; a failing close; a
// warning of earlier lost lines made an error), or an invalid object.  A
// reader that has not taken the last lines is waited for a bounded time
// when `drain` says so; a Ctrl-C ends that wait (its error is the result).
nb::object close_recording(nb::handle self, bool drain = true);
// The same on a path that already reports another error (no waiting for a
// reader): its own is dropped.
void close_recording_quietly(nb::handle self);
// The text form of one value in the recording file (None: empty).
nb::object field_text(nb::handle value);

// The parameter count of a stream callback, read once per stream: the
// master keeps (callback, count) and reads it anew only for another callback.
Py_ssize_t callback_params(nb::handle self, nb::handle callback);

// The plot feed of one reader call (the live plots' side of the reader).
void feed_plots(nb::handle self, nb::handle series, Py_ssize_t rowsBefore, Py_ssize_t count);
// The plot set-up of a stream start (before the lock), and the refresh
// arming after the stream timer started (under the lock).
nb::object setup_plots(nb::handle self, nb::handle plot, nb::handle iodd, nb::handle matlabFieldNaming,
                       nb::handle maxPlotRows, nb::handle figKwArgs);
void arm_plot_refresh(nb::handle self);
// Empties `_plotQueues` while holding `_plotMutex`.
void clear_plot_queues(nb::handle self);

// Builders, one per topic, called by fill_master_streaming.
void fill_stream_setup(ClassBuilderRef c);
void fill_stream_timer();
void fill_stream_record(ClassBuilderRef c);
void fill_stream_start(ClassBuilderRef c);
void fill_stream_read(ClassBuilderRef c);
void fill_stream_stop(ClassBuilderRef c);
void fill_plot_feed(ClassBuilderRef c);
void fill_plot_setup(ClassBuilderRef c);

}  // namespace velkor::framework::streaming
