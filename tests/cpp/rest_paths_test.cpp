/*
 * Compares the REST path builders with literal paths, from the normalised base up to gateway,
 * master, port, device and parameter resources. The trailing slash is part of each expected text:
 * the masters list has none, while the devices list has one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "families/rest/rest_paths.hpp"

namespace paths = velkor::families::rest::paths;
using std::nullopt;

// A missing base selects the default, whereas an empty one is a given value and becomes the bare
// root.
TEST(RestPaths, BaseNormalisation) {
    EXPECT_EQ(paths::base(nullopt), "/iolink/v1/");
    EXPECT_EQ(paths::base("api"), "/api/");
    EXPECT_EQ(paths::base("/api/"), "/api/");
    EXPECT_EQ(paths::base("/api"), "/api/");
    EXPECT_EQ(paths::base("api/v2/"), "/api/v2/");
    EXPECT_EQ(paths::base(""), "/");
}

// wire_port adds one to a zero-based port, so 3 becomes 4 and -1 becomes 0; port takes the wire
// number as it is, so 5 stays 5. Parameter paths are relative, without base or leading slash, and
// leave the subindex out when the flag is false.
TEST(RestPaths, ResourceTable) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {paths::gateway(), "/iolink/v1/gateway/"},
        {paths::gateway_events(), "/iolink/v1/gateway/events"},
        {paths::masters(nullopt), "/iolink/v1/masters"},
        {paths::master("1", nullopt), "/iolink/v1/masters/1/"},
        {paths::port(paths::wire_port(0), "1", nullopt), "/iolink/v1/masters/1/ports/1/"},
        {paths::port(paths::wire_port(3), "2", nullopt), "/iolink/v1/masters/2/ports/4/"},
        {paths::port("5", "1", nullopt), "/iolink/v1/masters/1/ports/5/"},
        {paths::devices(nullopt), "/iolink/v1/devices/"},
        {paths::device(paths::alias("1", paths::wire_port(0)), nullopt), "/iolink/v1/devices/master1port1/"},
        {paths::device(paths::alias("2", paths::wire_port(3)), nullopt), "/iolink/v1/devices/master2port4/"},
        {paths::device("sensorA", nullopt), "/iolink/v1/devices/sensorA/"},
        {paths::device("x", "api"), "/api/devices/x/"},
        {paths::parameter("16", "0", false), "parameters/16/value"},
        {paths::parameter("16", "2", true), "parameters/16/subindices/2/value"},
        {paths::wire_port(-1), "0"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}
