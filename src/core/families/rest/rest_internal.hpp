// What the REST family's classes share: their class objects, the request
// layer, the resource paths from host values, and small host helpers.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::rest {

namespace nb = nanobind;

struct RestTypes {
    nb::handle RestCommDriver, PortStatus, RestBaseDriver, RestIpCommDriver, RestIpBaseDriver;
    nb::handle RestMasterDriver, RestMasterCommands, BalluffRestMasterCommands, SickRestMasterCommands;
    nb::handle RestIpMasterDriver, RestIp;
};
RestTypes &rest_types();

inline velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
inline velkor::framework::Types &fw() { return velkor::framework::types(); }

// -- request layer (RestCommDriver)
// The whole exchange: body encoding, the transport call, reply decoding,
// statistics and the error mapping.
nb::object get_tlg(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle data,
                   nb::handle auth, nb::handle iodd, nb::handle noLock, nb::handle timeout, nb::handle req);
// The same with the master's address, transport and authorisation.
nb::object master_tlg(nb::handle self, nb::handle adr, nb::handle stat, nb::handle data = nb::none(),
                      nb::handle iodd = nb::none(), nb::handle noLock = Py_False,
                      nb::handle timeout = nb::handle());
// The value write: {"value": value} (bytes as the list of their values).
nb::object value_body(nb::handle value);
// Masters answer in one of two forms: parameter values as {"value": [...]}
// or as the bare array, process data under "iolink" or "ioLink", error texts
// as "text" or "message".  These read either form.
// The byte values of a value reply: the array itself, or its "value".
nb::object reply_values(nb::handle reply);
// The IO-Link process-data object of a process-data reply (None without one).
nb::object reply_iolink(nb::handle reply);
// The text of an error object: "text", or "message" when it has no text.
nb::object reply_text(nb::handle error);
// Compact, ASCII-escaped JSON text.
nb::object json_compact(nb::handle value);
// The host's RequestException (and subclasses) matches.
bool is_request_error(const nb::python_error &e);
// The `code` of a caught error.
nb::object error_code(const nb::python_error &e);

// -- resource paths from host values
nb::object base_adr(nb::handle base);
nb::object masters_adr(nb::handle base);
nb::object master_adr(nb::handle masterNumber, nb::handle base);
nb::object port_adr(nb::handle port, nb::handle masterNumber = nb::handle(), nb::handle base = nb::handle());
nb::object devs_adr(nb::handle base);
nb::object dev_adr(nb::handle alias, nb::handle base = nb::handle());
nb::object param_adr(nb::handle index, nb::handle subIdx);
nb::object gateway_adr();
nb::object gateway_event_adr();
nb::object block_adr(nb::handle port);
nb::object ds_adr(nb::handle port);
nb::object iol_event_adr(nb::handle port);
// Text joining.
nb::object join(nb::handle a, const char *b);
nb::object join(nb::handle a, nb::handle b);

// -- helpers
nb::object stat_of(nb::handle master, long port);          // master._getStat(port)
nb::object stat_of(nb::handle master, nb::handle port);
nb::object frontend_logger();                              // CommonDriverManager.iodd._logger
std::string utf8(nb::handle text);

// -- builders, in catalogue order
void define_rest_comm(nb::module_ &m);        // RestCommDriver and PortStatus
void define_rest_base(nb::module_ &m);        // RestBaseDriver, RestIpCommDriver, RestIpBaseDriver
void define_rest_master(nb::module_ &m);      // RestMasterDriver (with its command sets)
void fill_rest_ports(velkor::host::ClassBuilder &c);     // port status, modes and configuration
void fill_rest_params(velkor::host::ClassBuilder &c);    // parameters, identification, block access
void fill_rest_pd(velkor::host::ClassBuilder &c);        // process data, pins, streaming hooks
void fill_rest_ds(velkor::host::ClassBuilder &c);        // data storage
void fill_rest_events(velkor::host::ClassBuilder &c);    // events of the master
void define_rest_commands(nb::handle restMaster);        // the three command sets
void define_rest_ip_master(nb::module_ &m);   // RestIpMasterDriver
void define_rest_device(nb::module_ &m);      // RestIp

}  // namespace velkor::families::rest
