// RepeatTimer from C++: the periodic worker thread that event polling,
// streaming, keep-alive and the simulator run on.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace velkor::toolkin {

namespace nb = nanobind;

// A new, not yet started RepeatTimer: calls function(*args, **kwargs) every
// `interval` seconds, the first call one period after start.  `name` may be
// empty (the thread keeps its default name); `logger` (or None) receives the
// overrun warning.  `args` is a tuple and `kwargs` a dict; either may be empty
// handles for "none".
nb::object make_repeat_timer(nb::handle name, nb::handle interval, nb::handle function,
                             nb::handle logger, nb::handle args = nb::handle(),
                             nb::handle kwargs = nb::handle());

// The same with positional arguments for `function` given in place.
template <typename... Args>
nb::object make_repeat_timer_with(nb::handle name, nb::handle interval, nb::handle function,
                                  nb::handle logger, Args &&...args) {
    return make_repeat_timer(name, interval, function, logger,
                             nb::make_tuple(std::forward<Args>(args)...));
}

// timer.start() and timer.cancel(), called through the object.  cancel does
// not wait for the thread; is_alive tells when it has ended.
void start_timer(nb::handle timer);
void cancel_timer(nb::handle timer);
bool timer_alive(nb::handle timer);

}  // namespace velkor::toolkin
