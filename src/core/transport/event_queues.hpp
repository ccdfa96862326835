// Host types over the event and stream engines:
//
// * the per-port event queue (`EventRing`): a ring bounded by its capacity
//   that drops its oldest event and allocates only for what it holds, with the deque operations its readers use
//   (append, popleft, len, truth, iteration oldest first, maxlen, clear);
// * the process-data `StreamBuffer`: an unbounded thread-safe FIFO with put,
//   get_nowait (the host's queue.Empty when empty), empty and qsize.  C++
//   receive paths put messages straight into its engine, without the GIL.
//
// Both types are made by define_event_queue_types() while `_PortdevBase`
// loads; they are reached through the objects that hold them, not as names
// of the module.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "transport/stream_queue.hpp"

namespace velkor::transport {

namespace nb = nanobind;

void define_event_queue_types(nb::handle module);

// ---- event queues

// A new empty event queue of the given capacity.
nb::object new_event_ring(Py_ssize_t capacity);
bool is_event_ring(nb::handle obj);
// Appends to an event queue (is_event_ring must hold), dropping the oldest
// event when it is full; true when it dropped one.
bool event_ring_append(nb::handle ring, nb::handle event);
// Takes out the oldest event (IndexError when empty).
nb::object event_ring_popleft(nb::handle ring);

// ---- stream buffers

// One message: a host object put by the host, or bytes put by a C++ receive
// path (then `object` is null).
struct StreamMessage {
    PyObject *object = nullptr;
    std::string bytes;
};
using StreamEngine = StreamQueue<StreamMessage>;

nb::object new_stream_buffer();
bool is_stream_buffer(nb::handle obj);
// The engine of a stream buffer, for C++ producers: they keep a reference
// to the buffer object while they use it and call put() without the GIL.
StreamEngine &stream_engine(nb::handle buffer);
// Removes every pending message under the buffer's own lock; the buffer
// object stays the same.
void clear_stream_buffer(nb::handle buffer);

}  // namespace velkor::transport
