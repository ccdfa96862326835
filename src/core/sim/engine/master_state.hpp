// The typed state of one simulated master: per-port configuration and
// IO-Link state, process data out and pin-2 outputs, the event flags, the
// bounded per-port event queues with their counters, and the stream sample
// queue.  No Python inside; the host classes of the simulator keep one per
// master and show its columns as per-port lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/fork_child.hpp"

namespace velkor::sim {

// Per-port integer settings, in the order in which a port count change
// handles them (the order of the master's per-port lists).
enum class Column : int {
    iolMode,        // -1 none established, 0 none, 1 preoperate, 2 operate
    cfgPortMode,    // PortmastDriver.Mode
    cfgDioMode,     // PortmastDriver.DioMode
    cfgDsMode,      // PortmastDriver.DataStorageCfg
    cfgIolRev,      // PortmastDriver.IolVersion
    cfgInspLevel,   // PortmastDriver.InspectionLevel
    cfgVid,
    cfgDid,
    cfgPdInBytes,
    cfgPdOutBytes,
    digitalOutput,  // pin-2 output last written
    eventAvailable, // evPdOutStatus element 0
    pdOutValid,     // evPdOutStatus element 1
    count
};

// The value a new port starts with.
std::int64_t new_port_value(Column c);

// Process data out of one port: bytes, and whether they were given as a
// mutable byte string.
struct PdOut {
    std::string data = std::string(1, '\0');
    bool mutableBytes = true;
};

// One queued event; the host turns the enumeration values back into members.
struct EventRecord {
    std::int64_t code = 0;
    int type = 0, mode = 0, source = 0;
    std::int64_t counter = 0;
    double time = 0.0;
};

class MasterState {
public:
    static constexpr std::size_t kMaxPorts = 1024;
    static constexpr std::size_t kEventQueueSize = 10;

    std::size_t numPorts() const { return ports_; }
    // Grows with new-port values or drops the last ports; nothing changes
    // when the count is above kMaxPorts (returns false).
    bool resize(std::size_t n);

    // Throw std::out_of_range for a port at or beyond numPorts.
    std::int64_t get(Column c, std::size_t port) const;
    void set(Column c, std::size_t port, std::int64_t v);
    void fill(Column c, std::int64_t v);

    const PdOut &pdOut(std::size_t port) const;
    void setPdOut(std::size_t port, PdOut v);

    // Events.  A port has no queue until its first event.
    bool hasQueue(std::size_t port) const;
    const std::deque<EventRecord> &queue(std::size_t port) const;
    std::int64_t counter(std::size_t port) const;
    void setCounter(std::size_t port, std::int64_t v);
    // Counts the event, queues it (a full queue drops its oldest record) and
    // raises the port's event flag.  Returns the record as queued.
    EventRecord trigger(std::size_t port, std::int64_t code, int type, int mode, int source,
                        double time);
    // Takes the oldest record; the flag follows what is left.  Nothing when
    // the port has no record.
    std::optional<EventRecord> pop(std::size_t port);
    // Replaces a port's queue (empty: no queue).
    void setQueue(std::size_t port, std::optional<std::deque<EventRecord>> q);

private:
    void check(std::size_t port) const;

    std::size_t ports_ = 0;
    std::vector<std::int64_t> columns_[static_cast<int>(Column::count)];
    std::vector<PdOut> pdOut_;
    std::vector<std::optional<std::deque<EventRecord>>> events_;
    std::vector<std::int64_t> counters_;
};

// The stream buffer: samples appended by the stream timer, taken by the
// stream reader; an empty optional is the end marker.  Thread-safe.
class SampleQueue {
public:
    void put(std::optional<std::string> sample);
    // The oldest item, without waiting; false when the queue is empty.
    bool take(std::optional<std::string> &out);
    std::size_t size() const;
    void clear();

private:
    // Made anew in a forked child: a stream timer of the parent may hold it.
    mutable velkor::transport::ForkSafeLock<std::mutex> m_;
    std::deque<std::optional<std::string>> items_;
};

}  // namespace velkor::sim
