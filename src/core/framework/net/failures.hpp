// What the HTTP transports share: the client's failure kinds they handle and
// the request steps of an HTTP base driver.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "transport/request_deadline.hpp"

namespace velkor::framework::net {

namespace nb = nanobind;

// A request that got no answer: retries exhausted, no connection in time,
// no answer in time (urllib3's MaxRetryError, ConnectTimeoutError with
// NewConnectionError, ReadTimeoutError), an address the driver cannot use
// (socket.gaierror).
nb::handle connection_failures();
// The first two: the master could not be reached at all.
nb::handle connect_failures();

// The client pool of an HTTP base driver: keeps one host pool with up to
// `maxsize` connections for every master it serves, however many; follows
// no redirect, reads a reply within a size bound and in no content coding,
// and ends every request within its time-out (master_pool.cpp).
nb::object master_pool(nb::handle maxsize, nb::handle timeout);
// Notes the module the pool's classes belong to (while it loads).
void define_master_pool(nb::module_ &m);
// The start of a close of the driver whose client pool is `pool` (none or
// another object: nothing): its requests in flight and every later one of
// other threads fail at once with an error, and the closing thread's own
// end within one request's time from now.  Holds until the close ends.
std::unique_ptr<velkor::transport::ClosingGroup> close_pool_requests(nb::handle pool);
// One request of the pool `pool` (`_reqHttp`): its `request` with the body
// and headers, and with `timeout` and no retries when `timeout` is true; a
// master pool's whole road taken directly.
nb::object pool_request(nb::handle pool, nb::handle method, nb::handle url, nb::handle body, nb::handle headers,
                        nb::handle timeout);

// The request steps of an HTTP base driver `self` (its getHttp, postHttp and
// deleteHttp, each handing on to _reqHttp): called through the object, or
// their C++ run directly where the driver's class overrides none of them.
nb::object http_get(nb::handle self, nb::handle addr, nb::handle headers, nb::handle timeout);
nb::object http_post(nb::handle self, nb::handle addr, nb::handle body, nb::handle headers, nb::handle timeout);
nb::object http_delete(nb::handle self, nb::handle addr, nb::handle body, nb::handle headers, nb::handle timeout);

// sendRcv(address, adr, data, stat, auth, noLock, timeout, req=req): a
// transport function, most often an HTTP base driver's own `_sendRcv`
// bound to it, which then runs directly.
nb::object http_send_rcv(nb::handle sendRcv, nb::handle address, nb::handle adr, nb::handle data, nb::handle stat,
                         nb::handle auth, nb::handle noLock, nb::handle timeout, nb::handle req);

}  // namespace velkor::framework::net
