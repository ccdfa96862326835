// The network transport bases: TcpListenerBaseDriver, the Ethernet mixin
// EthBaseDriver, HttpBaseDriver with its request modes, and the UDP mixin
// UdpBaseDriver.  Operations are declared as in master/core/driver.cpp.
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

void define_tcp_listener(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "TcpListenerBaseDriver", {types().IoddBaseDriver}, "TCP listener base driver");
    // The table takes over the reference to the class. Later steps reopen the class through this
    // entry to attach the operations' bodies.
    types().TcpListenerBaseDriver = c.type().release();
    // A bare name is a required argument and a name with a value is an optional one. Kind::Static
    // marks an operation that gets no self.
    declare(c, {
        {"__init__", {{"driverPaths", none}, {"options", none}, {"portNumbering", 0}, {"timeout", 5.0}}},
        {"_startListener",
         {"address", "port", "netAddr", "name", "threadList", "portAdr", "portList", "subscribedPorts",
          "listener", {"dtMs", none}, {"dtMsAdr", none}, {"listenerDtMs", none}, {"shared", false}},
         Kind::Method, "Starts listener if not started and adds port to listener"},
        {"_stopListener",
         {"address", "port", "netAddr", "name", "threadList", "portAdr", "portList", "subscribedPorts",
          {"dtMsAdr", none}, {"listenerDtMs", none}, {"shared", none}},
         Kind::Method, "Removes port from listener and stops listener if nothing to listen"},
        {"_initCallbackIp", {"address"}, Kind::Static},
    });
}

// EthBaseDriver has no base of its own. HttpBaseDriver and UdpBaseDriver name it as theirs, so its
// table entry must be set before either of them is built.
void define_eth(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "EthBaseDriver", {}, "Ethernet base driver");
    types().EthBaseDriver = c.type().release();
    declare(c, {
        {"__init__", {}},
        {"exist", {{"searchPaths", none}}, Kind::Static},
        {"refreshOptions", {"options"}},
    });
}

void define_http(nb::module_ &m, const nb::object &none) {
    // The order of the bases matters: with EthBaseDriver in front, its refreshOptions is found
    // first and the super() call inside it moves on to IoddBaseDriver. Swapped, a lookup would
    // reach IoddBaseDriver's operations before the Ethernet ones.
    ClassBuilder c(m, "HttpBaseDriver", {types().EthBaseDriver, types().IoddBaseDriver},
                   "Http base driver.");
    types().HttpBaseDriver = c.type().release();
    // The module must already hold IntEnum when this runs. As the members are integers, _sendRcv,
    // which compares its `req` by equality, also takes a plain 1 for REQ_POST and a plain 2 for
    // REQ_DELETE.
    types().ReqMode = make_enum(c, "ReqMode", get_attr(m, ID("IntEnum")),
                                {{"REQ_GET", nb::int_(0)}, {"REQ_POST", nb::int_(1)},
                                 {"REQ_DELETE", nb::int_(2)}},
                                "Request mode")
                          .release();
    // postHttp and deleteHttp share this list, so a change here alters both signatures. getHttp
    // has its own list because it takes no body.
    const std::vector<Param> request = {"addr", "body", "headers", {"timeout", 0}};
    // fill_http gives these defaults a second time when it attaches the bodies, for example 5.0
    // for the constructor's timeout and 3 for maxsize. A changed default has to be changed in both
    // places.
    declare(c, {
        {"__init__", {{"driverPaths", none}, {"options", none}, {"portNumbering", 0}, {"timeout", 5.0}}},
        {"close", {}},
        {"isConnected", {"address"}},
        {"addConnected", {"address"}},
        {"removeConnected", {"address"}},
        {"discover", {{"address", none}, {"options", none}, {"match", none}, {"macStart", none}}},
        {"initHttp", {{"maxsize", 3}}, Kind::Method,
         "Initialize http manager.\n\n"
         "Args:\n"
         "    maxsize (int): max number of concurrent connections"},
        {"getHttp", {"addr", "headers", {"timeout", 0}}, Kind::Method, "Read http address"},
        {"postHttp", request, Kind::Method, "Post http address"},
        {"deleteHttp", request, Kind::Method, "Delete http address"},
        {"_reqHttp", {"meth", "addr", "body", "headers", {"timeout", 0}}},
        {"_sendRcv",
         {"address", "adr", "data", {"stat", none}, {"auth", none}, {"noLock", false}, {"timeout", 0},
          {"wait", 0}, {"req", none}}},
        {"_getBroadcastIP", {"ipAddr", "netmask"}, Kind::Static},
        {"_checkMacs", {"ipaddr", "rng", {"blacklist", none}, {"maxNumParallel", 32}}, Kind::Static},
        {"_macThreadId", {"addr", "macs", "sema"}, Kind::Static},
        {"_getMac", {"addr"}, Kind::Static},
        {"_checkPing", {"ipaddrs", {"blacklist", none}, {"maxNumParallel", 32}}},
        {"_pingThreadId", {"addr", "infos", "blacklist", "sema"}},
    });
}

void define_udp(nb::module_ &m, const nb::object &none) {
    // IoddBaseDriver is not among the bases here. The super() call in EthBaseDriver's
    // refreshOptions therefore needs a derived class that brings a further base with that
    // operation behind this one.
    ClassBuilder c(m, "UdpBaseDriver", {types().EthBaseDriver}, "UDP base driver");
    types().UdpBaseDriver = c.type().release();
    // The port is the one constructor argument without a default, and it comes first. The default
    // timeout is 2.3 seconds, against 5.0 for the TCP listener and HTTP drivers.
    declare(c, {
        {"__init__",
         {"udpPort", {"driverPaths", none}, {"options", none}, {"portNumbering", 0}, {"timeout", 2.3}}},
        {"close", {}},
        {"initUdp", {"bindPort", {"reusePort", true}}},
        {"setUdpTimeout", {{"secs", none}}, Kind::Method,
         "Set timeout.\n\n"
         "Args:\n"
         "    secs (float): seconds (None = default)"},
        {"_udpDiscover", {"udp", {"address", none}, {"options", none}, {"match", none}}},
        {"_processDiscoverRet", {"data", "addr"}},                      // abstract
        {"_processDiscoverData", {"data", "addr", {"options", none}}},  // abstract
        {"_clearBuffer", {{"logInfo", true}}},
    });
}

}  // namespace

// define_eth has to run before define_http and define_udp, which read its class from types(). The
// single None object made here serves as the default value in all four signatures.
void define_net_base_drivers(nb::module_ &m) {
    nb::object none = nb::none();
    define_tcp_listener(m, none);
    define_eth(m, none);
    define_http(m, none);
    define_udp(m, none);
}

}  // namespace velkor::framework
