// TcpListenerBaseDriver: listener threads for data that masters push over
// TCP, one thread per listen address shared by its registrations, stopped
// when the last registration goes; and the local address
// through which a master is reached.  All listener state lives in the
// containers the derived driver passes in.
//
// A stop sets the thread's stop flag, which a thread busy with a connection
// sees within one receive slice, and sends the stop command, which wakes a
// thread waiting for a connection.  The stop connection leaves from the
// listen IP itself (it is bound to it before it connects), so a thread body
// can take ";" as the stop command from that IP only and no other host can
// end a listener.
#include <unistd.h>

#include "framework/framework.hpp"
#include "framework/net/common.hpp"
#include "framework/net/eth.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/tcp_listener.hpp"
#include "transport/udp_socket.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
using velkor::transport::TcpSocket;

namespace {

constexpr int kAttempts = 5;
constexpr double kAttemptPause = 1.0;
constexpr double kStopWait = 1.0;
constexpr unsigned short kRoutePort = 80;

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

using velkor::host::has_key;

nb::object get_item(nb::handle mapping, nb::handle key) { return check(PyObject_GetItem(mapping.ptr(), key.ptr())); }

std::pair<std::string, unsigned short> listen_address(nb::handle netAddr) {
    std::string ip = host_text(item(netAddr, 0));
    long port = velkor::host::as_int64(nb::int_(item(netAddr, 1)));
    if (port < 0 || port > 65535) raise(nb::handle(PyExc_OverflowError), "port must be 0-65535.");
    return {ip, (unsigned short) port};
}

// Binds a new listening socket, at most five attempts a second apart; none
// when every attempt failed (logged).
nb::object bind_listener(nb::handle self, nb::handle name, nb::handle netAddr) {
    auto [ip, port] = listen_address(netAddr);
    auto s = blocking([] {
        auto sock = std::make_shared<TcpSocket>();
        sock->set_reuse_addr();
        return sock;
    });
    for (int attempt = 1;; ++attempt) {
        try {
            blocking([&, &ip = ip, &port = port] { s->bind(ip, port); });
            return wrap_tcp(s);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            if (attempt == kAttempts) {
                nb::object err = nb::borrow(e.value());
                blocking([&] { s->close(); });
                log(required_logger(), LogOp::error, "%s failed to start %s listener at %s:%s: %s", driver_name(self),
                    name, item(netAddr, 0), item(netAddr, 1), to_str(err));
                return nb::none();
            }
        }
        sleep_seconds(kAttemptPause);
    }
}

nb::object start_listener(nb::handle self, nb::handle address, nb::handle port, nb::handle netAddr, nb::handle name,
                          nb::handle threadList, nb::handle portAdr, nb::handle portList, nb::handle subscribedPorts,
                          nb::handle listener, nb::handle dtMs, nb::handle dtMsAdr, nb::handle listenerDtMs,
                          nb::handle shared) {
    bool running = has_key(threadList, netAddr);
    if (running && !truthy(shared) && has_key(get_item(portList, netAddr), portAdr))
        raise(tk().DriverException,
              percent_format(nb::str("%s listener already active for %s port %s: %s:%s"),
                             nb::make_tuple(name, address, port, item(netAddr, 0), item(netAddr, 1))));
    if (!has_key(portList, netAddr)) {
        nb::list l;
        l.append(portAdr);
        portList[netAddr] = l;
    } else {
        get_item(portList, netAddr).attr(ID("append"))(portAdr);
    }
    if (!running) {
        log(required_logger(), LogOp::debug, "%s starting %s listener at %s:%s", driver_name(self), name,
            item(netAddr, 0), item(netAddr, 1));
        nb::object sock = bind_listener(self, name, netAddr);
        if (sock.is_none()) return nb::none();
        log(required_logger(), LogOp::debug, "%s: Using TCP socket %s", driver_name(self), fileno_of(sock));
        nb::object thread = host_class("threading", "Thread")(nb::arg("target") = listener,
                                                              nb::arg("args") = nb::make_tuple(netAddr, sock));
        set_attr(thread, ID("_listenerPid"), nb::int_(long(::getpid())));
        thread.attr(ID("start"))();
        threadList[netAddr] = thread;
    }
    if (!listenerDtMs.is_none()) listenerDtMs[dtMsAdr] = dtMs;
    if (!subscribedPorts.is_none()) {
        if (!has_key(subscribedPorts, address)) {
            nb::list l;
            l.append(port);
            subscribedPorts[address] = l;
        } else {
            get_item(subscribedPorts, address).attr(ID("append"))(port);
        }
    }
    return nb::none();
}

bool still_needed(nb::handle shared, nb::handle netAddr, nb::handle ownList) {
    if (!truthy(shared)) return nb::len(ownList) > 0;
    for (nb::handle map : shared) {
        nb::object l = dict_get(map, netAddr);
        if (truthy(l)) return true;
    }
    return false;
}

// The stop connection: bound to the listen IP, at most five attempts a
// second apart; none when every attempt failed (logged).
std::shared_ptr<TcpSocket> connect_stop(nb::handle self, nb::handle name, nb::handle netAddr) {
    auto [ip, port] = listen_address(netAddr);
    for (int attempt = 1;; ++attempt) {
        try {
            return blocking([&ip = ip, &port = port] {
                return std::shared_ptr<TcpSocket>(velkor::transport::open_stop_connection(ip, port));
            });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (attempt == kAttempts) {
            log(required_logger(), LogOp::error, "%s failed to stop %s listener: connect to %s:%s", driver_name(self),
                name, item(netAddr, 0), item(netAddr, 1));
            return nullptr;
        }
        sleep_seconds(kAttemptPause);
    }
}

nb::object stop_listener(nb::handle self, nb::handle address, nb::handle port, nb::handle netAddr, nb::handle name,
                         nb::handle threadList, nb::handle portAdr, nb::handle portList, nb::handle subscribedPorts,
                         nb::handle dtMsAdr, nb::handle listenerDtMs, nb::handle shared) {
    if (!has_key(threadList, netAddr))
        raise(tk().DriverException, percent_format(nb::str("%s listener not started: %s:%s"),
                                                   nb::make_tuple(name, item(netAddr, 0), item(netAddr, 1))));
    nb::object own = get_item(portList, netAddr);
    if (!has_key(own, portAdr))
        raise(tk().DriverException,
              percent_format(nb::str("%s listener not active for %s port %s: %s:%s"),
                             nb::make_tuple(name, address, port, item(netAddr, 0), item(netAddr, 1))));
    own.attr(ID("remove"))(portAdr);
    if (!subscribedPorts.is_none()) get_item(subscribedPorts, address).attr(ID("remove"))(port);
    if (still_needed(shared, netAddr, own)) return nb::none();

    log(required_logger(), LogOp::debug, "%s stopping %s listener at %s:%s", driver_name(self), name,
        item(netAddr, 0), item(netAddr, 1));
    nb::object thread = get_item(threadList, netAddr);
    velkor::transport::request_listener_stop(listener_key(self, netAddr));
    auto forget = [&] {
        if (PyObject_DelItem(threadList.ptr(), netAddr.ptr()) != 0) throw nb::python_error();
        if (truthy(listenerDtMs) && PyObject_DelItem(listenerDtMs.ptr(), dtMsAdr.ptr()) != 0)
            throw nb::python_error();
    };
    // A forked child has no listener thread of its own, while the listening
    // socket it inherited is the parent's too: a stop command from the child
    // would end the parent's listener.  The child only forgets it.
    nb::object started = get_attr_opt(thread, ID("_listenerPid"));
    if (started.is_valid() && !equal(started, nb::int_(long(::getpid())))) {
        forget();
        return nb::none();
    }
    auto stop = connect_stop(self, name, netAddr);
    if (!stop) return nb::none();
    struct Closer {
        std::shared_ptr<TcpSocket> s;
        ~Closer() { s->close(); }
    } closer{stop};
    const std::uint8_t command[1] = {std::uint8_t(velkor::transport::kStopCommand)};
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // A thread that has closed its listening socket resets the stop
        // connection still waiting in its backlog, and may take longer than
        // one wait to end on a busy machine: a failed send is an error only
        // when the thread does not end within this attempt's wait either.
        std::optional<nb::python_error> sendFailed;
        try {
            blocking([&] { stop->send_all(command); });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            sendFailed.emplace(std::move(e));
        }
        thread.attr(ID("join"))(kStopWait);
        if (sendFailed && truthy(thread.attr(ID("is_alive"))())) throw std::move(*sendFailed);
        if (!truthy(thread.attr(ID("is_alive"))())) {
            forget();
            return nb::none();
        }
    }
    log(required_logger(), LogOp::error, "%s failed to stop %s listener: stop command to %s:%s", driver_name(self),
        name, item(netAddr, 0), item(netAddr, 1));
    return nb::none();
}

nb::object init_callback_ip(nb::handle address) {
    std::string host = host_text(address);
    std::string local = blocking([&] { return velkor::transport::local_address_towards(host, kRoutePort); });
    return nb::str(local.c_str());
}

}  // namespace

std::string listener_key(nb::handle self, nb::handle netAddr) {
    std::string ip = velkor::host::text_bytes(to_str(item(netAddr, 0)));
    std::string port = velkor::host::text_bytes(to_str(item(netAddr, 1)));
    return std::to_string(std::uintptr_t(self.ptr())) + " " + ip + ":" + port;
}

void fill_tcp_listener(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(types().TcpListenerBaseDriver);
    c.def("__init__", [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
          nb::arg("driverPaths") = none, nb::arg("options") = none, nb::arg("portNumbering") = 0,
          nb::arg("timeout") = 5.0);
    c.def("_startListener", &start_listener, nb::arg("address"), nb::arg("port"), nb::arg("netAddr"), nb::arg("name"),
          nb::arg("threadList"), nb::arg("portAdr"), nb::arg("portList"), nb::arg("subscribedPorts"),
          nb::arg("listener"), nb::arg("dtMs") = none, nb::arg("dtMsAdr") = none, nb::arg("listenerDtMs") = none,
          nb::arg("shared") = false, "Starts listener if not started and adds port to listener");
    c.def("_stopListener", &stop_listener, nb::arg("address"), nb::arg("port"), nb::arg("netAddr"), nb::arg("name"),
          nb::arg("threadList"), nb::arg("portAdr"), nb::arg("portList"), nb::arg("subscribedPorts"),
          nb::arg("dtMsAdr") = none, nb::arg("listenerDtMs") = none, nb::arg("shared") = none,
          "Removes port from listener and stops listener if nothing to listen");
    c.def_static("_initCallbackIp", &init_callback_ip, nb::arg("address"));
}

}  // namespace velkor::framework::net
