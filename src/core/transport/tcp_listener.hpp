// The listener side of pushed TCP connections: the stop connection that ends
// a listener thread, and the test its thread body makes of what a connection
// delivered.  A stop connection leaves from the listen IP itself, and a body
// takes ";" as the stop command only from a peer with that IP: no other host
// can end a listener by reaching its port.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "transport/tcp_socket.hpp"

namespace velkor::transport {

// The single byte of the stop command.
inline constexpr char kStopCommand = ';';

// A connection to (listenIp, port) bound to listenIp first.
std::unique_ptr<TcpSocket> open_stop_connection(const std::string &listenIp, unsigned short port);

// Opens a stop connection, sends the stop command once and closes it: wakes
// a listener thread that waits for a connection.
void send_stop_command(const std::string &listenIp, unsigned short port);

// The stop request of one running listener thread, found by a key its owner
// makes from itself and the listen address.  The thread holds its flag while
// it runs and looks at it before each accept and in every receive slice, so
// a stop request ends it promptly whatever its connection does, and a stop
// connection that comes after the request is never read.
class ListenerStopFlag {
public:
    explicit ListenerStopFlag(std::string key);
    ~ListenerStopFlag();
    ListenerStopFlag(const ListenerStopFlag &) = delete;
    ListenerStopFlag &operator=(const ListenerStopFlag &) = delete;
    bool requested() const { return flag_->load(); }

private:
    std::string key_;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Sets the flag of the thread running under `key`, if one runs.
void request_listener_stop(const std::string &key);

// True when `received` (the text of one receive on a connection), split into lines
// at CR LF, holds a line that is exactly ";", and the connection's peer IP
// is the listen IP.
bool is_stop_command(std::string_view received, std::string_view peerIp, std::string_view listenIp);

}  // namespace velkor::transport
