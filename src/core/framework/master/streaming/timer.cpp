// The stream timer: a Toolkin RepeatTimer whose thread runs the sample clock
// engine.  Ticks are due at absolute deadlines (start + k x period on the
// monotonic clock), each waited for by one timed wait with the GIL released;
// a tick that overran its slot is followed at once, on the GIL the thread
// holds, and the schedule re-anchors there.  `cancel` ends a wait at once.
// A timer made with a stream's engine runs the engine's tick instead of
// calling its function.  It carries the end of its stream (`_end`), which its
// ticks check and the stop sets.  The thread keeps the timer's name,
// `interval`, `cancelled` and `is_alive` as any RepeatTimer.  Its waits go
// through the exit gate: at interpreter exit the thread stays in its wait
// instead of taking the GIL back.
//
// Timed streams whose ticks wait for nothing outside the process and call
// no code of the program's share their ticks' thread, in groups of up to 32
// streams: one timer thread of a group at a time leads, waits for the
// earliest deadline of the group and runs every tick then due under one take
// of the GIL; the others wait for their cancel (or for the lead) without
// waking per tick.  Whether a tick calls code of the program's (a device's
// value function, a stand-in device, a replaced read, the front-end's
// logger) can change at any time: the lead judges it before every tick
// (tick_runs_no_program_code), and a stream whose tick would, or whose bus
// lock another thread holds, goes back to ticking on its own thread, which
// takes over the tick then due; so does one whose ticks hold the lead too
// long several times in a row.  An error of a shared tick is reported by
// its stream's own thread.  A stream ticking on its own thread joins a group
// again once a few of its ticks in a row would call no code of the
// program's.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/master/streaming/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"
#include "proto/seconds.hpp"
#include "transport/gui_claim.hpp"
#include "transport/sample_clock.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::transport::SampleClock;

namespace {

constexpr const char *kCapsule = "velkor.SampleClock";
constexpr const char *kRunCapsule = "velkor.StreamRun";
constexpr const char *kEndCapsule = "velkor.StreamEnd";
constexpr const char *kOverrunWarning =
    "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs";

constexpr std::chrono::nanoseconds kSlackLimit = std::chrono::microseconds(50);
constexpr int kKeptLateTicks = 2;

nb::handle g_timer_class;

// Keeps `value` on the timer as the attribute `attr`: a capsule named `name`
// that owns a shared pointer.
template <typename T>
void put_shared(nb::handle timer, nb::handle attr, const char *name, std::shared_ptr<T> value) {
    auto *p = new std::shared_ptr<T>(std::move(value));
    PyObject *capsule = PyCapsule_New(p, name, [](PyObject *c) {
        delete static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
    });
    if (!capsule) {
        delete p;
        throw nb::python_error();
    }
    put(timer, attr, nb::steal(capsule));
}

// What put_shared kept on the timer under `attr`, or null.
template <typename T>
std::shared_ptr<T> shared_of(nb::handle timer, nb::handle attr, const char *name) {
    nb::object capsule = get_attr_opt(timer, attr);
    if (!capsule.is_valid() || !PyCapsule_IsValid(capsule.ptr(), name)) return nullptr;
    return *static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(capsule.ptr(), name));
}

std::shared_ptr<SampleClock> clock_of(nb::handle self) {
    nb::object capsule = get(self, ID("_clock"));
    auto *p = static_cast<std::shared_ptr<SampleClock> *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
    if (!p) throw nb::python_error();
    return *p;
}

// The stream engine the timer was made with, or null.
std::shared_ptr<StreamRun> run_of(nb::handle self) { return shared_of<StreamRun>(self, ID("_run"), kRunCapsule); }

void timer_init(nb::handle self, nb::handle name, nb::handle interval, nb::handle function,
                nb::handle logger) {
    nb::getattr(velkor::toolkin::types().RepeatTimer, "__init__")(self, name, interval, function, logger);
    auto period = velkor::proto::span_of(velkor::host::as_seconds(interval));
    put_shared(self, ID("_clock"), kCapsule, std::make_shared<SampleClock>(period));
}

void run_ticks(nb::handle self);

// The rows of the stream's table (its `_table`), or -1 for a timer made
// without one.
Py_ssize_t rows_in(nb::handle table) {
    if (!table.is_valid() || table.is_none()) return -1;
    return table_rows(table);
}

// The thread's run: an error that ends it (one the tick does not report,
// such as a BaseException of the callback) marks the stream's end as dead,
// so that the master no longer reports the stream as active and its stop
// reports the error.
void timer_run(nb::handle self) {
    std::shared_ptr<StreamEnd> end = stream_end_of(self);
    // However the thread leaves its ticks, a stop waits for none after.
    struct Over {
        StreamEnd *end;
        ~Over() {
            if (end) end->over.store(true);
        }
    } over{end.get()};
    try {
        run_ticks(self);
    } catch (nb::python_error &err) {
        if (end && !end->died.load()) {
            try {
                end->death = velkor::host::text_bytes(
                    to_str(percent_format(nb::str("%s: %s"), nb::make_tuple(
                        get(nb::handle((PyObject *) Py_TYPE(err.value().ptr())), ID("__name__")), err.value()))));
            } catch (nb::python_error &) {
                end->death = "an error";
            }
            end->died.store(true);
        }
        throw;
    }
}

using steady = std::chrono::steady_clock;

// The end of the stream whose tick the calling thread runs, if any.
thread_local const std::shared_ptr<StreamEnd> *t_tick_end = nullptr;

// Marks the calling thread as running a tick of `end`'s stream.
class TickOf {
public:
    explicit TickOf(const std::shared_ptr<StreamEnd> &end) : outer_(t_tick_end) { t_tick_end = &end; }
    ~TickOf() { t_tick_end = outer_; }
    TickOf(const TickOf &) = delete;
    TickOf &operator=(const TickOf &) = delete;

private:
    const std::shared_ptr<StreamEnd> *outer_;
};

// One tick of the timer `self` on the calling thread, which holds the GIL:
// the engine's tick, or the timer's function for a timer made without one.
// The seconds it took; one longer than the period is logged.  With `ran`, a
// busy bus-access lock is not waited for: the tick then does nothing and
// sets *ran false.
double tick_once(nb::handle self, StreamRun *run, const std::shared_ptr<StreamEnd> &end, nb::handle function,
                 nb::handle table, double period, bool *ran = nullptr) {
    steady::time_point begin = steady::now();
    {
        TickOf current(end);
        Py_ssize_t before = rows_in(table);
        StreamEnd::Tick busy(end.get());
        if (run) {
            bool done = run_tick(*run, end.get(), ran == nullptr);
            if (ran) *ran = done;
        } else {
            PyObject *r = velkor::host::host_call([&] { return PyObject_CallNoArgs(function.ptr()); });
            if (!r) throw nb::python_error();
            Py_DECREF(r);
        }
        if (rows_in(table) != before) busy.recorded();
    }
    double took = std::chrono::duration<double>(steady::now() - begin).count();
    if (took > period) {
        nb::object logger = get(self, ID("_logger"));
        if (velkor::toolkin::log_wanted(logger, velkor::toolkin::LogOp::debugPeriodic))
            velkor::toolkin::log(logger, velkor::toolkin::LogOp::debugPeriodic, kOverrunWarning,
                                 get(self, ID("name")), get(self, ID("interval")), took);
    }
    return took;
}

// ---- the shared ticks

// Ticks on the shared thread longer than this, several in a row, send
// their stream back to its own thread: the others' deadlines wait for them.
// One alone may be the machine's load.
constexpr double kSharedTickLimit = 0.002;
constexpr int kSlowTicksInARow = 3;
// Ticks in a row on a stream's own thread that would call no code of the
// program's before it joins a group; the pause after it was sent back for
// slow ticks.
constexpr int kPlainTicksToJoin = 2;
constexpr std::chrono::seconds kRejoinPause{1};

// A stream on the shared road.  Its fields are the scheduler's, under its
// mutex; `failure` is written and read with the GIL.
struct Shared {
    nb::handle timer;  // held by its own thread's run
    StreamRun *run = nullptr;
    std::shared_ptr<StreamEnd> end;
    SampleClock *clock = nullptr;
    nb::handle table;
    std::chrono::nanoseconds period{}, slack{};
    double seconds = 0;
    steady::time_point anchor{};
    std::int64_t k = 0;
    std::condition_variable cv;  // its own thread's wait
    bool running = false;        // in the batch being run
    bool waitsForTick = false;   // its thread waits for that batch's end
    bool own = false;            // ticks on its own thread from now on
    bool failed = false;         // a tick ended by an error its thread raises
    bool owed = false;           // its own thread takes the tick now due
    bool wasSlow = false;        // sent away for its slow ticks
    int slow = 0;                // ticks in a row over kSharedTickLimit (the leader's)
    nb::object failure;
    nb::object report;           // an error of a shared tick, reported by its own thread

    // Ready to join a group (again); with the GIL held.
    void reset() {
        running = waitsForTick = own = failed = owed = wasSlow = false;
        slow = 0;
        k = 0;
        failure = nb::object();
        report = nb::object();
    }

    steady::time_point due() const { return anchor + period * (k + 1); }
    bool waiting() const { return !own && !failed && !clock->cancelled(); }
};

struct Scheduler {
    std::mutex m;
    std::vector<Shared *> streams;
    Shared *leader = nullptr;
    velkor::transport::ProcessLocks process;

    // A forked child starts with no thread of the parent's: none leads.
    void adopt() noexcept {
        process.adopt([this] {
            new (&m) std::mutex;
            new (&streams) std::vector<Shared *>;
            leader = nullptr;
        });
    }
    // With m held: the lead goes to another stream's thread.
    void hand_lead(Shared *from) {
        if (leader == from) leader = nullptr;
        if (leader) return;
        for (Shared *e : streams)
            if (e != from) {
                e->cv.notify_one();
                return;
            }
    }
};

// The streams that share a thread, in groups of at most kGroupSize: a
// group's batch of due ticks stays short, and a machine that runs many
// other threads gives each group's thread its turn.
constexpr std::size_t kGroupSize = 32;

struct Groups {
    std::mutex m;
    std::vector<Scheduler *> all;  // kept for the process's life
    velkor::transport::ProcessLocks process;

    static Groups &get() {
        static auto *g = new Groups;
        g->process.adopt([] {
            new (&g->m) std::mutex;
            new (&g->all) std::vector<Scheduler *>;
        });
        return *g;
    }
};

// The group a new stream joins: the first with room, or a new one.
Scheduler &join_group() {
    Groups &g = Groups::get();
    std::lock_guard<std::mutex> lk(g.m);
    for (Scheduler *s : g.all) {
        s->adopt();
        std::lock_guard<std::mutex> held(s->m);
        if (s->streams.size() < kGroupSize) return *s;
    }
    g.all.push_back(new Scheduler);
    return *g.all.back();
}

// Calls `step` with each group's mutex held, until it returns true.
template <typename Step>
void each_group(Step step) {
    Groups &g = Groups::get();
    std::lock_guard<std::mutex> lk(g.m);
    for (Scheduler *s : g.all) {
        s->adopt();
        std::lock_guard<std::mutex> held(s->m);
        if (step(*s)) return;
    }
}

enum class Turn { run, ended, own, failed };

// With the scheduler's mutex held: waits until `me`'s thread has something
// to do.  As the leader it fills `batch` with the streams due now (their
// schedules advanced) and returns `run`.
Turn next_turn(Scheduler &s, Shared &me, std::unique_lock<std::mutex> &lk, std::vector<Shared *> &batch) {
    for (;;) {
        bool cancelled = me.clock->cancelled();
        if (cancelled || me.own || me.failed) {
            // A tick of this stream that the leader runs ends first.
            me.waitsForTick = true;
            me.cv.wait(lk, [&] { return !me.running; });
            s.streams.erase(std::find(s.streams.begin(), s.streams.end(), &me));
            s.hand_lead(&me);
            return me.failed ? Turn::failed : cancelled ? Turn::ended : Turn::own;
        }
        if (!s.leader) s.leader = &me;
        if (s.leader != &me) {
            me.cv.wait(lk);
            continue;
        }
        steady::time_point now = steady::now(), first = steady::time_point::max();
        for (Shared *e : s.streams)
            if (e->waiting()) first = std::min(first, e->due() - e->slack);
        if (first > now) {
            me.cv.wait_until(lk, first);
            continue;
        }
        for (Shared *e : s.streams) {
            if (!e->waiting() || e->due() - e->slack > now) continue;
            e->running = true;
            batch.push_back(e);
            // A stream that missed its next slot too re-anchors now.
            ++e->k;
            if (e->due() <= now) {
                e->anchor = now;
                e->k = 0;
            }
        }
        return Turn::run;
    }
}

// True when the next tick of `e` calls no code of the program's, the
// timer's report of a tick longer than its period included.
bool runs_no_program_code(Shared &e) {
    nb::object logger = get(e.timer, ID("_logger"));
    if (!logger.is_none() &&
        (Py_TYPE(logger.ptr()) != (PyTypeObject *) velkor::toolkin::types().Logger.ptr() ||
         velkor::toolkin::log_wanted(logger, velkor::toolkin::LogOp::debugPeriodic)))
        return false;
    return tick_runs_no_program_code(*e.run);
}

// Ticks `me` on the shared road until its timer is cancelled (true) or the
// stream is to tick on its own thread (false; its clock then continues the
// schedule).  An error that a tick of `me` raises is raised here, on its
// own thread.
bool run_shared(Shared &me) {
    Scheduler *group = nullptr;
    me.reset();  // with the GIL: it lets go of what the last round kept
    {
        velkor::host::ReleasedGil release;
        group = &join_group();
        std::unique_lock<std::mutex> lk(group->m);
        me.anchor = steady::now();
        group->streams.push_back(&me);
        if (group->leader) group->leader->cv.notify_one();
    }
    Scheduler &s = *group;
    std::vector<Shared *> batch, slow, busy;
    std::vector<std::pair<Shared *, nb::object>> failures, reports;
    Turn turn;
    // Whatever else ends the thread here leaves the scheduler first.
    struct Leave {
        Scheduler &s;
        Shared &me;
        std::vector<Shared *> &batch;
        bool left = false;
        ~Leave() {
            if (left) return;
            std::lock_guard<std::mutex> lk(s.m);
            for (Shared *e : batch) {
                e->running = false;
                e->cv.notify_one();
            }
            s.streams.erase(std::find(s.streams.begin(), s.streams.end(), &me));
            s.hand_lead(&me);
        }
    } leave{s, me, batch};
    for (;;) {
        {
            velkor::host::ReleasedGil release;
            std::unique_lock<std::mutex> lk(s.m);
            for (Shared *e : slow) e->own = e->wasSlow = true;
            for (Shared *e : busy) e->own = e->owed = true;
            for (auto &f : failures) {
                f.first->failure = std::move(f.second);
                f.first->failed = true;
            }
            for (auto &r : reports) {
                r.first->report = std::move(r.second);
                r.first->own = true;
            }
            for (Shared *e : batch) {
                e->running = false;
                if (e != &me && (e->waitsForTick || e->own || e->failed)) e->cv.notify_one();
            }
            batch.clear();
            slow.clear();
            busy.clear();
            failures.clear();
            reports.clear();
            turn = next_turn(s, me, lk, batch);
            leave.left = turn != Turn::run;
            lk.unlock();
            // A GUI wait whose time is up has the interpreter lock first; a
            // stop of a stream in the batch (which waits for the batch) no.
            if (turn == Turn::run)
                velkor::transport::hold_for_gui([&] {
                    return std::any_of(batch.begin(), batch.end(), [](Shared *e) { return e->clock->cancelled(); });
                });
        }
        if (turn != Turn::run) break;
        for (Shared *e : batch) {
            if (e->clock->cancelled()) continue;
            try {
                // A tick that would call code of the program's, and one whose
                // bus lock another thread holds, is taken over by the
                // stream's own thread.
                if (!runs_no_program_code(*e)) {
                    busy.push_back(e);
                    continue;
                }
                bool ran = true;
                HeldTickError held;
                double took = tick_once(e->timer, e->run, e->end, nb::handle(), e->table, e->seconds, &ran);
                if (held.error.is_valid())
                    reports.emplace_back(e, std::move(held.error));
                else if (!ran)
                    busy.push_back(e);
                else if (took <= kSharedTickLimit)
                    e->slow = 0;
                else if (++e->slow >= kSlowTicksInARow)
                    slow.push_back(e);
            } catch (nb::python_error &err) {
                // Raised by the thread of the stream whose tick it was.
                failures.emplace_back(e, nb::borrow(err.value()));
            }
        }
    }
    if (turn == Turn::failed) raise_object(me.failure);
    // The own thread goes on with the schedule; a tick it takes over is late.
    if (turn == Turn::own) me.clock->start(me.owed ? steady::now() - me.period : me.due() - me.period);
    return turn == Turn::ended;
}

void run_ticks(nb::handle self) {
    std::shared_ptr<SampleClock> clock = clock_of(self);
    std::shared_ptr<StreamRun> run = run_of(self);
    std::shared_ptr<StreamEnd> end = stream_end_of(self);
    nb::object function = get(self, ID("function"));
    nb::object interval = get(self, ID("interval"));
    nb::object table = get_attr_opt(self, ID("_table"));
    double period = nb::cast<double>(nb::float_(interval));
    velkor::host::WorkerScope worker;
    std::chrono::nanoseconds slack = std::min(clock->period() / 20, kSlackLimit);
    {
        velkor::host::ReleasedGil release;
        // Wake-ups within a twentieth of the period (at most the system's
        // default 50 us): close to the deadline, yet many stream threads
        // due at nearly the same moment are woken together.
        SampleClock::tune_current_thread(slack);
        clock->start();
    }
    // A stream whose ticks may share a thread ticks here until a few ticks
    // in a row would call no code of the program's, then joins a group; it
    // comes back when one would, and joins again when none would.  One sent
    // back for its slow ticks waits a while first.
    bool sharable = run && end && shares_thread(*run);
    Shared me;
    if (sharable) {
        me.timer = self;
        me.run = run.get();
        me.end = end;
        me.clock = clock.get();
        me.table = table;
        me.period = clock->period();
        me.slack = slack;
        me.seconds = period;
    }
    int plainTicks = 0;
    steady::time_point notBefore{};
    // Ticks run in a row without leaving the GIL (see below).
    int kept = 0;
    for (;;) {
        if (sharable && plainTicks >= kPlainTicksToJoin && steady::now() >= notBefore) {
            plainTicks = 0;
            if (run_shared(me)) return;
            if (me.report.is_valid()) {
                nb::object error = std::move(me.report);
                report_held_tick_error(*run, error);
            }
            if (me.wasSlow) notBefore = steady::now() + kRejoinPause;
            kept = 0;
        }
        // A tick already late runs at once: leaving the GIL for it would only
        // hand the GIL to another thread and queue for it again.  A few such
        // ticks in a row at most, so that others get their turn.
        // (not while a GUI wait's claim is in force: see below)
        int late = kept < kKeptLateTicks && !velkor::transport::gui_claimed() ? clock->next_if_late() : -1;
        bool due = late == 1;
        if (late < 0) {
            velkor::host::ReleasedGil release;
            due = clock->wait_next();
            // A GUI wait whose time is up has the interpreter lock first.
            if (due) velkor::transport::hold_for_gui([&] { return clock->cancelled(); });
            kept = 0;
        } else {
            ++kept;
        }
        if (!due || truthy(get(self, ID("cancelled")))) return;
        tick_once(self, run.get(), end, function, table, period);
        if (sharable) plainTicks = runs_no_program_code(me) ? plainTicks + 1 : 0;
    }
}

void timer_cancel(nb::handle self) {
    nb::getattr(velkor::toolkin::types().RepeatTimer, "cancel")(self);
    std::shared_ptr<SampleClock> clock = clock_of(self);
    clock->cancel();
    // A thread on the shared road waits on the scheduler, not on the clock.
    velkor::host::ReleasedGil release;
    each_group([&](Scheduler &s) {
        for (Shared *e : s.streams)
            if (e->clock == clock.get()) {
                e->cv.notify_one();
                return true;
            }
        return false;
    });
}

}  // namespace

std::shared_ptr<StreamEnd> stream_end_of(nb::handle timer) {
    // Only a stream timer carries an end: no other object is asked for one.
    if (!PyObject_TypeCheck(timer.ptr(), (PyTypeObject *) g_timer_class.ptr())) return nullptr;
    return shared_of<StreamEnd>(timer, ID("_end"), kEndCapsule);
}

std::shared_ptr<StreamEnd> current_stream_end(nb::handle master) {
    // A thread running a tick runs it for that tick's stream only.
    std::shared_ptr<StreamEnd> end =
        t_tick_end ? *t_tick_end : stream_end_of(host_class("threading", "current_thread")());
    return end && end->master == master.ptr() ? end : nullptr;
}

bool on_stream_thread(nb::handle timer) {
    if (t_tick_end) return t_tick_end->get() == stream_end_of(timer).get();
    return host_class("threading", "current_thread")().ptr() == timer.ptr();
}

void mark_stream_ended(StreamEnd &end, std::chrono::milliseconds wait) {
    if (end.ended.load()) return;
    // The lock is held only without the GIL, and for no more than setting
    // the mark.
    velkor::host::ReleasedGil release;
    bool held = end.steps.try_lock_for(wait);
    end.ended.store(true);
    if (held) end.steps.unlock();
}

void mark_stream_ended(nb::handle timer, std::chrono::milliseconds wait) {
    std::shared_ptr<StreamEnd> end = stream_end_of(timer);
    if (end) mark_stream_ended(*end, wait);
}

}  // namespace velkor::framework::streaming

namespace velkor::framework::master_core {

bool stream_died(nb::handle timer, std::string *why) {
    std::shared_ptr<streaming::StreamEnd> end = streaming::stream_end_of(timer);
    if (!end || !end->died.load()) return false;
    if (why) *why = end->death;
    return true;
}

}  // namespace velkor::framework::master_core

namespace velkor::framework::streaming {

bool stream_ended(nb::handle timer) {
    std::shared_ptr<StreamEnd> end = stream_end_of(timer);
    return end && end->ended.load();
}

nb::object make_stream_timer(nb::handle name, nb::handle interval, nb::handle function, nb::handle logger,
                             nb::handle master, std::shared_ptr<StreamRun> run) {
    nb::object timer = nb::borrow(g_timer_class)(name, interval, function, logger);
    auto end = std::make_shared<StreamEnd>();
    end->master = master.ptr();
    // The table the stream records into, whose rows tell a tick that
    // recorded samples from one that did not.
    nb::object table = get_attr_opt(master, ID("_pdTable"));
    if (table.is_valid()) put(timer, ID("_table"), table);
    put_shared(timer, ID("_end"), kEndCapsule, std::move(end));
    if (run) put_shared(timer, ID("_run"), kRunCapsule, std::move(run));
    return timer;
}

void fill_stream_timer() {
    ClassBuilder c(hidden_scope(), "_StreamTimer", {velkor::toolkin::types().RepeatTimer},
                   "Stream timer: ticks at absolute deadlines of the sample clock.");
    c.def("__init__", &timer_init, nb::arg("name"), nb::arg("interval"), nb::arg("function"),
          nb::arg("logger") = nb::none());
    c.def("run", &timer_run);
    c.def("cancel", &timer_cancel);
    // For the benchmarks: n ticks of the timer's stream engine back to back,
    // on the calling thread (no waiting), as ticks of a running stream (the
    // timer's own stream may have ended).
    c.def_static("_benchTicks", [](nb::handle timer, long n) {
        std::shared_ptr<StreamRun> run = run_of(timer);
        if (!run) raise(PyExc_ValueError, "the timer has no stream engine");
        StreamEnd running;
        for (long i = 0; i < n; ++i) run_tick(*run, &running);
    }, nb::arg("timer"), nb::arg("n"));
    // For the tests: the stamp a sample gets for the wall-clock reading
    // (seconds, nanoseconds).
    c.def_static("_stampAt", [](long long secs, long nsec) { return wall_stamp_at(secs, nsec); }, nb::arg("secs"),
                 nb::arg("nsec"));
    g_timer_class = c.type().release();
}

}  // namespace velkor::framework::streaming
