// The ifm family: what its class files share.  The classes are built in
// catalogue order by define_ifm_classes (IfmCommDriver .. IfmIp) and
// define_ifm_usb_classes (IfmUsbSerialBaseDriver .. IfmUsbSerial).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "host/classes.hpp"

namespace velkor::families::ifm {

namespace nb = nanobind;

// str(value) as bytes for a request: any text, lone surrogates included,
// carried unchanged (host::text_bytes).
std::string utf8(nb::handle value);

struct Types {
    nb::handle IfmCommDriver, PortStatus, Duration, IfmBaseDriver, IfmIpCommDriver, IfmIpBaseDriver,
        IfmMasterDriver, IfmMasterCommands, IfmIpMasterDriver, IfmIp;
    nb::handle IfmUsbSerialBaseDriver, IfmUsbCommDriver, IfmUsbSerialMasterDriver, IfmUsbSerial;
};
Types &types();

// The request id every request of this driver carries and every callback must
// carry, and the other one that only removes the smob timer's subscription.
inline constexpr long kCid = 4711;
inline constexpr long kSmobCid = 4712;
// The callback path of the listener.
inline constexpr const char *kCallbackPath = "/linquo";

// Status-code texts (class-level lookups of IfmIpBaseDriver).
nb::object code_text(nb::handle code);   // "OK (200)" / "code 999"
nb::object error_text(nb::handle code);  // "OK" / "code 999"

// The request protocol, as the static functions of IfmCommDriver.
nb::object get_tlg(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle data,
                   nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock, nb::handle timeout);
nb::object get_tlg_data(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat,
                        nb::handle data, nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock,
                        nb::handle timeout);

nb::object get_tlg_value(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle data,
                         nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock, nb::handle timeout);
// sendRcv(address, data, stat, auth, noLock, timeout): a transport function,
// most often the IP base driver's own `_sendRcv` bound to it, which then runs
// directly.
nb::object call_send_rcv(nb::handle sendRcv, nb::handle address, nb::handle data, nb::handle stat, nb::handle auth,
                         nb::handle noLock, nb::handle timeout);
// IfmMasterDriver.read
nb::object master_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                       nb::handle iodd, nb::handle noLock);

// A send trace of a request text: the credentials of an "auth" member shown as "***".
nb::object masked_request(nb::handle text, nb::handle auth);

// The tree walks (static functions of IfmCommDriver).
bool equal_text(nb::handle a, nb::handle b);
nb::object get_tree_sub(nb::handle tree, nb::handle sub, bool retData, nb::handle name, bool raiseExc);
nb::object tree_value_info(nb::handle tree, nb::handle adr, nb::handle name, bool raiseExc);
nb::list get_services(nb::handle tree, nb::handle sub, nb::handle ident, nb::handle pre, nb::handle name,
                      bool stripGetSetData, nb::handle strip);

// The status-code table and its description lookup.
nb::dict code_table();
nb::object error_description(nb::handle cls, nb::handle code);

// The 0-based port of an element address (the number after `prefixlen` characters, minus 1).
nb::object parse_adr_port(nb::handle key, long prefixlen);
nb::object parse_adr_port(nb::handle key, nb::handle prefixlen);

// Address builders of IfmMasterDriver.
std::string port_adr(long port);
std::string dev_adr(long port);

// A ports argument: one port gives one value, a list or None a list.
template <typename F>
nb::object per_port(nb::handle self, nb::handle ports, F f) {
    if (PyLong_Check(ports.ptr())) return f(nb::borrow(ports));
    nb::list out;
    for (nb::handle p : self.attr("_parsePorts")(ports)) out.append(f(nb::borrow(p)));
    return out;
}

// Builders, in catalogue order.
void define_comm_driver(nb::module_ &m);      // IfmCommDriver, Duration, PortStatus
void define_base_driver(nb::module_ &m);      // IfmBaseDriver, IfmIpCommDriver
void define_ip_base_driver(nb::module_ &m);   // IfmIpBaseDriver with its exchange and options
void define_listener(nb::handle cls);         // its listener registry and callback receiver
void define_master_driver(nb::module_ &m);    // IfmMasterDriver
void define_master_push(nb::handle cls);      // its push subscriptions
void define_master_commands(nb::handle cls);  // IfmMasterDriver.IfmMasterCommands
void define_master_io(nb::handle cls);        // its pin, SIO, data-storage and cycle-time operations
void define_ip_master(nb::module_ &m);        // IfmIpMasterDriver, IfmIp
void define_usb(nb::module_ &m);              // IfmUsbSerialBaseDriver .. IfmUsbSerial

}  // namespace velkor::families::ifm
