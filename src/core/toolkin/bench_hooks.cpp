// Hidden module functions that let the benchmarks drive C++ call paths that
// only the drivers use (underscore names; not part of the interface), and the
// machine's own limits the benchmarks compare against.
#include <time.h>

#include <cstdint>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "proto/seconds.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

std::int64_t ns_of(const timespec &ts) { return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// A bare thread that sleeps to absolute deadlines (start + k x period on the
// monotonic clock, `clock_nanosleep` with TIMER_ABSTIME, timer slack 1 ns)
// for `count` wake-ups and does nothing else: the wake-up cost and lateness
// of the machine.  Gives (the wake-up times in monotonic ns, thread CPU
// seconds over all wake-ups, the start: deadline k is start + (k + 1) x period).
nb::object deadline_sleeper(double period, long count) {
    std::vector<std::int64_t> wakes(count > 0 ? count : 0);
    const std::int64_t step = velkor::proto::span_of(velkor::host::checked_seconds(period)).count();
    double cpu = 0;
    std::int64_t start = 0;
    {
        velkor::host::ReleasedGil release;
        std::thread t([&] {
#ifdef __linux__
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
            timespec now{}, c0{}, c1{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            start = ns_of(now);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
            for (std::size_t k = 0; k < wakes.size(); ++k) {
                std::int64_t due = start + std::int64_t(k + 1) * step;
                timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
                }
                clock_gettime(CLOCK_MONOTONIC, &now);
                wakes[k] = ns_of(now);
            }
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
            cpu = double(ns_of(c1) - ns_of(c0)) * 1e-9;
        });
        t.join();
    }
    nb::list out;
    for (std::int64_t w : wakes) out.append(nb::int_(w));
    return nb::make_tuple(out, nb::float_(cpu), nb::int_(start));
}

}  // namespace

void define_bench_hooks(nb::module_ &m) {
    // n suppressed-or-not debug calls from C++, the way a driver logs a trace.
    def_function(m, "_benchLog", [](nb::handle logger, long n) {
        for (long i = 0; i < n; ++i) log(logger, LogOp::debugSendRecv, "TMG-IP %s: send %s", i, i);
    }, nb::arg("logger"), nb::arg("n"));
    def_function(m, "_benchDeadlineSleeper", &deadline_sleeper, nb::arg("period"), nb::arg("count"));
}

}  // namespace velkor::toolkin
