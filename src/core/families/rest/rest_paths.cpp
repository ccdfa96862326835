/*
 * Builds the resource paths by plain joining, each function extending the result of a shorter one:
 * base, masters, master, port. Nothing is escaped or checked, so the pieces must already be fit
 * for a path. The gateway paths use the default base, while the others accept their own.
 */
#include "families/rest/rest_paths.hpp"

namespace velkor::families::rest::paths {

std::string base(std::optional<std::string_view> b) {
    if (!b) return std::string(kDefaultBase);
    std::string out;
    out.reserve(b->size() + 2);
    // An empty base gets its slash here, so `out` is not empty when back() is called: "" gives
    // "/", "api" gives "/api/".
    if (b->empty() || b->front() != '/') out += '/';
    out += *b;
    if (out.back() != '/') out += '/';
    return out;
}

std::string gateway() { return base(std::nullopt) + "gateway/"; }

std::string gateway_events() { return gateway() + "events"; }

std::string masters(std::optional<std::string_view> b) { return base(b) + "masters"; }

std::string master(std::string_view number, std::optional<std::string_view> b) {
    std::string out = masters(b);
    out += '/';
    out += number;
    out += '/';
    return out;
}

std::string port(std::string_view wirePort, std::string_view masterNumber, std::optional<std::string_view> b) {
    std::string out = master(masterNumber, b);
    out += "ports/";
    out += wirePort;
    out += '/';
    return out;
}

std::string devices(std::optional<std::string_view> b) { return base(b) + "devices/"; }

std::string device(std::string_view alias, std::optional<std::string_view> b) {
    std::string out = devices(b);
    out += alias;
    out += '/';
    return out;
}

std::string alias(std::string_view masterNumber, std::string_view wirePort) {
    std::string out = "master";
    out += masterNumber;
    out += "port";
    out += wirePort;
    return out;
}

// The result has no leading slash; it is meant to follow a path ending in one.
std::string parameter(std::string_view index, std::string_view subIndex, bool withSub) {
    std::string out = "parameters/";
    out += index;
    if (withSub) {
        out += "/subindices/";
        out += subIndex;
    }
    out += "/value";
    return out;
}

// Port 0 gives "1". The largest long long must not be passed, as adding 1 would overflow.
std::string wire_port(long long port) { return std::to_string(port + 1); }

}  // namespace velkor::families::rest::paths
