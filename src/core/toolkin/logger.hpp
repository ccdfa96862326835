// Logging from C++ through a front-end Logger (or any object with the same
// level operations).  A suppressed message costs the level comparison only:
// arguments are converted and the text formatted only when the line prints.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace velkor::toolkin {

namespace nb = nanobind;

enum class LogOp : int {
    deprecated, error, warning, info, rw, rwr, rwv, rwd, debug, debugExecute, debugPeriodic,
    debugSendRecv
};

// The level each operation logs at.
int log_level_of(LogOp op);

// False only when `logger` is a plain Logger that would drop a message of
// `op` (a subclass or another object may log differently: always true).
bool log_wanted(nb::handle logger, LogOp op);

// Calls the level operation on `logger` with the format and arguments.
void log_call(nb::handle logger, LogOp op, nb::handle fmt, nb::handle args);

template <typename... Args>
void log(nb::handle logger, LogOp op, const char *fmt, Args &&...args) {
    if (logger.is_none() || !log_wanted(logger, op)) return;
    log_call(logger, op, nb::str(fmt), nb::make_tuple(std::forward<Args>(args)...));
}

// The unlock key of the debug levels (setting VELKOR_DEBUG_KEY, read once at load).
nb::handle debug_key();

}  // namespace velkor::toolkin
