/*
 * Keeps the per-port state of a simulated master in parallel vectors that share one port count,
 * and hands stream samples from writer to reader. Only resize changes the length of these vectors,
 * so an index that check accepts is valid in each of them. The event queue and the eventAvailable
 * column describe the same fact twice: trigger and pop update both, while setQueue and set touch
 * just one, so their callers keep the two in step. MasterState takes no lock of its own;
 * SampleQueue holds its mutex in each method.
 */
#include "sim/engine/master_state.hpp"

#include <stdexcept>

namespace velkor::sim {

std::int64_t new_port_value(Column c) {
    switch (c) {
        case Column::iolMode: return -1;
        case Column::cfgDioMode: return 1;     // INPUT
        case Column::cfgIolRev: return 17;     // IOL_11
        case Column::cfgPdInBytes:
        case Column::cfgPdOutBytes: return 32;
        case Column::pdOutValid: return 1;
        default: return 0;                     // INACTIVE, DISABLED, NO_CHECK, ids, flags
    }
}

bool MasterState::resize(std::size_t n) {
    if (n > kMaxPorts) return false;
    // Walks the columns by number, so Column::count has to stay the last enumerator. The value
    // reaches added elements only: growing from 2 to 4 ports leaves ports 0 and 1 alone and gives
    // ports 2 and 3 an iolMode of -1.
    for (int c = 0; c < static_cast<int>(Column::count); ++c)
        columns_[c].resize(n, new_port_value(static_cast<Column>(c)));
    pdOut_.resize(n);
    events_.resize(n);
    counters_.resize(n, 0);
    ports_ = n;
    return true;
}

void MasterState::check(std::size_t port) const {
    if (port >= ports_) throw std::out_of_range("list index out of range");
}

std::int64_t MasterState::get(Column c, std::size_t port) const {
    check(port);
    return columns_[static_cast<int>(c)][port];
}

void MasterState::set(Column c, std::size_t port, std::int64_t v) {
    check(port);
    columns_[static_cast<int>(c)][port] = v;
}

void MasterState::fill(Column c, std::int64_t v) {
    for (auto &x : columns_[static_cast<int>(c)]) x = v;
}

const PdOut &MasterState::pdOut(std::size_t port) const {
    check(port);
    return pdOut_[port];
}

void MasterState::setPdOut(std::size_t port, PdOut v) {
    check(port);
    pdOut_[port] = std::move(v);
}

bool MasterState::hasQueue(std::size_t port) const {
    check(port);
    return events_[port].has_value();
}

const std::deque<EventRecord> &MasterState::queue(std::size_t port) const {
    // Shared empty queue, so that the returned reference outlives the call for a port without a
    // queue.
    static const std::deque<EventRecord> none;
    check(port);
    return events_[port] ? *events_[port] : none;
}

std::int64_t MasterState::counter(std::size_t port) const {
    check(port);
    return counters_[port];
}

void MasterState::setCounter(std::size_t port, std::int64_t v) {
    check(port);
    counters_[port] = v;
}

EventRecord MasterState::trigger(std::size_t port, std::int64_t code, int type, int mode, int source,
                                 double time) {
    check(port);
    // The counter rises before the record is built and ignores dropped records: after 12 events on
    // a new port the queue holds counters 3 to 12.
    EventRecord r{code, type, mode, source, ++counters_[port], time};
    auto &q = events_[port];
    if (!q) q.emplace();
    q->push_back(r);
    while (q->size() > kEventQueueSize) q->pop_front();
    columns_[static_cast<int>(Column::eventAvailable)][port] = 1;
    return r;
}

std::optional<EventRecord> MasterState::pop(std::size_t port) {
    check(port);
    auto &q = events_[port];
    if (!q || q->empty()) return std::nullopt;
    EventRecord r = q->front();
    q->pop_front();
    // The emptied queue stays in place, so hasQueue remains true after the last pop.
    columns_[static_cast<int>(Column::eventAvailable)][port] = q->empty() ? 0 : 1;
    return r;
}

void MasterState::setQueue(std::size_t port, std::optional<std::deque<EventRecord>> q) {
    check(port);
    if (q)
        while (q->size() > kEventQueueSize) q->pop_front();
    events_[port] = std::move(q);
}

void SampleQueue::put(std::optional<std::string> sample) {
    std::lock_guard<velkor::transport::ForkSafeLock<std::mutex>> lock(m_);
    items_.push_back(std::move(sample));
}

bool SampleQueue::take(std::optional<std::string> &out) {
    std::lock_guard<velkor::transport::ForkSafeLock<std::mutex>> lock(m_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}

std::size_t SampleQueue::size() const {
    std::lock_guard<velkor::transport::ForkSafeLock<std::mutex>> lock(m_);
    return items_.size();
}

void SampleQueue::clear() {
    std::lock_guard<velkor::transport::ForkSafeLock<std::mutex>> lock(m_);
    items_.clear();
}

}  // namespace velkor::sim
