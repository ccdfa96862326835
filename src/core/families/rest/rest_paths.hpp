// Resource paths of the IO-Link JSON REST interface.  Pieces arrive as text
// (numbers already written in decimal, 1-based ports already counted up);
// these functions only join them by the interface's rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::families::rest::paths {

inline constexpr std::string_view kDefaultBase = "/iolink/v1/";
inline constexpr std::string_view kByteArray = "?format=byteArray";

// "/iolink/v1/" without a base; else the base with one "/" in front and one
// at the end where it lacks them ("" gives "/").
std::string base(std::optional<std::string_view> b);
std::string gateway();                                              // <base>gateway/
std::string gateway_events();                                       // <base>gateway/events
std::string masters(std::optional<std::string_view> b);             // <base>masters
std::string master(std::string_view number, std::optional<std::string_view> b);  // <masters>/<n>/
std::string port(std::string_view wirePort, std::string_view masterNumber,
                 std::optional<std::string_view> b);                // <master>ports/<p>/
std::string devices(std::optional<std::string_view> b);             // <base>devices/
std::string device(std::string_view alias, std::optional<std::string_view> b);  // <devices><alias>/
// "master" + master + "port" + wire port.
std::string alias(std::string_view masterNumber, std::string_view wirePort);
// "parameters/<index>[/subindices/<sub>]/value"; the subindex part only when
// `withSub`.
std::string parameter(std::string_view index, std::string_view subIndex, bool withSub);

// The wire port of a 0-based port number, in decimal.
std::string wire_port(long long port);

}  // namespace velkor::families::rest::paths
