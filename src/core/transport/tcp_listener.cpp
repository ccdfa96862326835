#include "transport/tcp_listener.hpp"

namespace velkor::transport {

std::unique_ptr<TcpSocket> open_stop_connection(const std::string &listenIp, unsigned short port) {
    auto s = std::make_unique<TcpSocket>();
    s->bind(listenIp, 0);
    s->connect(listenIp, port);
    return s;
}

bool is_stop_command(std::string_view received, std::string_view peerIp, std::string_view listenIp) {
    if (peerIp != listenIp) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = received.find("\r\n", start);
        std::string_view line = received.substr(start, end == std::string_view::npos ? received.npos : end - start);
        if (line.size() == 1 && line[0] == kStopCommand) return true;
        if (end == std::string_view::npos) return false;
        start = end + 2;
    }
}

}  // namespace velkor::transport
