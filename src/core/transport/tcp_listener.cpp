/*
 * Ends a listener thread by a stop command sent over a connection, or by a flag found by key in a
 * map. The map and the ListenerStopFlag share the flag, and one lock guards the map. A request
 * made before the flag is entered has no effect.
 */
#include "transport/tcp_listener.hpp"
#include "transport/fork_child.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace velkor::transport {

std::unique_ptr<TcpSocket> open_stop_connection(const std::string &listenIp, unsigned short port) {
    auto s = std::make_unique<TcpSocket>();
    // Port 0 leaves the source port to the system; only the address matters to is_stop_command.
    s->bind(listenIp, 0);
    s->connect(listenIp, port);
    return s;
}

void send_stop_command(const std::string &listenIp, unsigned short port) {
    auto s = open_stop_connection(listenIp, port);
    const std::uint8_t command[1] = {std::uint8_t(kStopCommand)};
    s->send_all(command);
    s->close();
}

namespace {

struct StopsLock;
std::mutex &stops_lock() { return process_lock<StopsLock>(); }
std::map<std::string, std::shared_ptr<std::atomic<bool>>> stops;

}  // namespace

ListenerStopFlag::ListenerStopFlag(std::string key)
    : key_(std::move(key)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard<std::mutex> g(stops_lock());
    stops[key_] = flag_;
}

ListenerStopFlag::~ListenerStopFlag() {
    std::lock_guard<std::mutex> g(stops_lock());
    auto it = stops.find(key_);
    // A newer flag may have taken this key over; its entry must stay.
    if (it != stops.end() && it->second == flag_) stops.erase(it);
}

void request_listener_stop(const std::string &key) {
    std::lock_guard<std::mutex> g(stops_lock());
    auto it = stops.find(key);
    if (it != stops.end()) it->second->store(true);
}

bool is_stop_command(std::string_view received, std::string_view peerIp, std::string_view listenIp) {
    if (peerIp != listenIp) return false;
    std::size_t start = 0;
    for (;;) {
        // A last line without CR LF counts too: "ab\r\n;" gives "ab", then ";" from offset 4,
        // which matches.
        std::size_t end = received.find("\r\n", start);
        std::string_view line = received.substr(start, end == std::string_view::npos ? received.npos : end - start);
        if (line.size() == 1 && line[0] == kStopCommand) return true;
        if (end == std::string_view::npos) return false;
        start = end + 2;
    }
}

}  // namespace velkor::transport
