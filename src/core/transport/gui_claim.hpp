// A GUI wait's claim on the interpreter lock once its time is up.
//
// Beside many streams whose ticks each take the interpreter lock every
// millisecond, the GUI thread gets a small share of it: a redraw begun well
// before a wait's end ran three or four times its own length and ended the
// wait late by most of a redraw.  So once a GUI wait's time is up, and until
// it returns, the streams' timer threads hold off taking the lock for their
// next tick: the GUI thread ends the round it is in at its own pace and
// returns.  A tick holds off at most kClaimHold (a GUI thread that waits in
// a callback for something a stream gives still gets it, only slowly), and
// never once its clock is cancelled, so a stop waits for no claim.  Before
// a wait's time is up, and outside GUI waits, streams tick as ever.
//
// The claims nest as the waits do (a callback of a round may wait again):
// the innermost wait's time is the one in force.  Plain C++: the GUI wait
// makes its claim with the GIL held, a timer thread looks without it.
#pragma once

#include <chrono>
#include <functional>

namespace velkor::transport {

// How long a tick holds off at most, and how often it looks again.
constexpr std::chrono::milliseconds kClaimHold{50};
constexpr std::chrono::milliseconds kClaimLook{1};

// Made by a GUI wait on its own thread for its whole run: from `due` (the
// wait's time) on, ticks hold off until the claim ends.
class GuiClaim {
public:
    explicit GuiClaim(std::chrono::steady_clock::time_point due) noexcept;
    ~GuiClaim();
    GuiClaim(const GuiClaim &) = delete;
    GuiClaim &operator=(const GuiClaim &) = delete;

private:
    long long outer_;       // the claim of a wait around this one
    unsigned generation_;   // the process that made it (fork_generation)
};

// Whether a GUI wait's claim is in force now.  Cheap without a claim.
bool gui_claimed() noexcept;

// How a hold ended: no claim was in force, the claim ended, `cancelled()`
// said so, or kClaimHold passed.
enum class Hold { none, ended, cancelled, bounded };

// For a timer thread without the GIL, before it takes it for a tick: waits
// while a claim is in force, for kClaimHold at most, until `cancelled()`.
Hold hold_for_gui(const std::function<bool()> &cancelled);

}  // namespace velkor::transport
