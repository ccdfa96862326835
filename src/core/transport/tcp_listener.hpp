// The listener side of pushed TCP connections: the stop connection that ends
// a listener thread, and the test its thread body makes of what a connection
// delivered.  A stop connection leaves from the listen IP itself, and a body
// takes ";" as the stop command only from a peer with that IP: no other host
// can end a listener by reaching its port.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transport/tcp_socket.hpp"

namespace velkor::transport {

// The single byte of the stop command.
inline constexpr char kStopCommand = ';';

// A connection to (listenIp, port) bound to listenIp first.
std::unique_ptr<TcpSocket> open_stop_connection(const std::string &listenIp, unsigned short port);

// True when `received` (the text of one receive on a connection), split into lines
// at CR LF, holds a line that is exactly ";", and the connection's peer IP
// is the listen IP.
bool is_stop_command(std::string_view received, std::string_view peerIp, std::string_view listenIp);

}  // namespace velkor::transport
