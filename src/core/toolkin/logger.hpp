// Logging from C++ through a front-end Logger (or any object with the same
// level operations).  A suppressed message costs the level comparison only:
// arguments are converted and the text formatted only when the line prints.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

namespace velkor::toolkin {

namespace nb = nanobind;

enum class LogOp : int {
    deprecated, error, warning, info, rw, rwr, rwv, rwd, debug, debugExecute, debugPeriodic,
    debugSendRecv
};

// The level each operation logs at.
int log_level_of(LogOp op);

// False when `logger` is None or a plain Logger that would drop a message of
// `op` (a subclass or another object may log differently: always true).
bool log_wanted(nb::handle logger, LogOp op);
// True when that answer follows from plain values that only a write of the
// logger's or the Logger class's attributes changes: None, an object other
// than a plain Logger, or a Logger whose level is an int (and, for a debug
// operation, whose class's `_dev` is None, bytes or str).
bool log_wanted_settled(nb::handle logger, LogOp op);

// Calls the level operation on `logger` with the format and arguments.
void log_call(nb::handle logger, LogOp op, nb::handle fmt, nb::handle args);

template <typename... Args>
void log(nb::handle logger, LogOp op, const char *fmt, Args &&...args) {
    if (!log_wanted(logger, op)) return;
    log_call(logger, op, nb::str(fmt), nb::make_tuple(std::forward<Args>(args)...));
}

// A line logged after a wait (a pause of an exchange), prepared before it:
// whether the line is logged is decided once, its format is made, and the
// level operation of a logger that is not a plain Logger is fetched, so
// little is left to run after the wait.  A level operation that cannot be
// fetched ahead is looked up again when the line is logged, so its failure
// comes where it would come unprepared.
class PreparedLine {
public:
    PreparedLine(nb::handle logger, LogOp op, const char *fmt);
    void operator()(std::initializer_list<nb::handle> args) const {
        if (wanted_) emit(args);
    }

private:
    void emit(std::initializer_list<nb::handle> args) const;
    nb::object logger_, fmt_, method_;
    LogOp op_;
    bool wanted_ = false;
};

// Text that came from the network, fit for a log line: str(value) with every
// character that is not printable (CR, LF, terminal escape codes, lone
// surrogates of undecodable bytes) escaped as the host's repr shows it, and
// cut to kPeerTextShown characters followed by the full length.  A wire trace
// that shows a whole reply body asks for it `whole`: escaped, not cut.  A
// printable text within the bound comes back unchanged.
inline constexpr long kPeerTextShown = 300;
enum class PeerTextLength { cut, whole };
nb::str peer_text(nb::handle value, PeerTextLength length = PeerTextLength::cut);

// The unlock key of the debug levels (setting VELKOR_DEBUG_KEY, read once at load).
nb::handle debug_key();

}  // namespace velkor::toolkin
