// The push subscriptions of IfmMasterDriver: timer intervals, the smob
// settings and send flags, and the datachanged subscriptions of timer
// counters and of the IO-Link events of a port's device.  The callback URLs
// come from the concrete master (_getSubscriptionCallback); a master without
// one (USB) refuses the subscriptions.
#include "families/ifm/ifm_internal.hpp"
#include "framework/framework.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace net = velkor::framework::net;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
nb::object attr(nb::handle self, const char *name) { return get_attr(self, nb::str(name)); }
// Looks the function up on the class, not on the instance, so no self is bound. That is why the
// callers below pass `_commAddr` and `_sendRcv` themselves: the instance's own `_sendRcv` decides
// how the request travels.
nb::object comm(const char *name) { return get_attr(types().IfmCommDriver, nb::str(name)); }
nb::str text(const std::string &s) { return velkor::host::text_from(s); }

// Puts the text of idx in as it is, with no offset and no range check: idx 2 with leaf "interval"
// gives "/timer[2]/interval".
std::string timer_adr(nb::handle idx, const char *leaf) { return "/timer[" + utf8(to_str(idx)) + "]/" + leaf; }
std::string event_adr(nb::handle port) {
    // Ports count from 0 in the callers and from 1 in the address, so port 0 becomes
    // "/iolinkmaster/port[1]/iolinkdevice/iolinkevent". Timer numbers get no such shift.
    nb::object n = check(PyNumber_Add(port.ptr(), nb::int_(1).ptr()));
    return "/iolinkmaster/port[" + utf8(to_str(n)) + "]/iolinkdevice/iolinkevent";
}

// The callback URL of the master; a master without callbacks cannot subscribe.
nb::object callback_url(nb::handle self, nb::handle callbackAddr) {
    // Looked up on the instance at each call. Every caller asks for the URL before its own
    // `_subscribe`, `_unsubscribe` or `_getSubscriptionInfo` call, so a refusal comes before that
    // request goes out.
    nb::object fn = get_attr_opt(self, ID("_getSubscriptionCallback"));
    if (!fn.is_valid()) raise(tk().NotSupportedError);
    return fn(callbackAddr);
}

nb::object get_timer_interval(nb::handle self, nb::handle idx, nb::handle stat, nb::handle auth, nb::handle cid) {
    // Reading needs the "/getdata" suffix on the address; the setter below writes to the same
    // address without it. The answer goes back as `_getTlgData` gives it.
    return self.attr("_getTlgData")(text(timer_adr(idx, "interval/getdata")), stat, nb::none(), auth, cid);
}

nb::object set_timer_interval(nb::handle self, nb::handle idx, nb::handle intervalMs, nb::handle stat,
                              nb::handle auth, nb::handle cid) {
    // The value goes on unconverted and unchecked; a limit on the interval has to be enforced
    // elsewhere.
    self.attr("_setTlgValue")(text(timer_adr(idx, "interval")), stat, intervalMs, auth, cid);
    return nb::none();
}

nb::object set_smob_addr(nb::handle self, nb::handle callbackAddr, nb::handle stat, nb::handle auth, nb::handle cid) {
    // Checked before the first write, so a master without `_netport` refuses while its settings
    // are still untouched.
    nb::object port = get_attr_opt(self, ID("_netport"));
    if (!port.is_valid()) raise(tk().NotSupportedError);
    // Address and port are two separate requests. If the second one raises, the new address is
    // already written, so a caller that repeats the call should repeat it as a whole.
    self.attr("_setTlgValue")(nb::str("/iotsetup/smobip"), stat, callbackAddr, auth, cid);
    self.attr("_setTlgValue")(nb::str("/iotsetup/smobport"), stat, port, auth, cid);
    return nb::none();
}

nb::object set_smob_interval(nb::handle self, nb::handle intervalMs, nb::handle stat, nb::handle auth,
                             nb::handle cid) {
    // The address names no port: one interval serves the whole master, while sending is switched
    // per port in `set_smob_send`.
    self.attr("_setTlgValue")(nb::str("/iotsetup/smobinterval"), stat, intervalMs, auth, cid);
    return nb::none();
}

nb::object set_smob_send(nb::handle self, nb::handle port, nb::handle value, nb::handle stat, nb::handle auth,
                         nb::handle cid) {
    // `_getPortAdr` is taken from the class and called with the port alone, so it must work
    // without an instance, and an override in a subclass is not used. The leaf is joined on
    // directly, so the prefix has to bring its own trailing separator.
    nb::object adr = concat(get_attr(types().IfmMasterDriver, ID("_getPortAdr"))(port), nb::str("senddatatosmob"));
    self.attr("_setTlgValue")(adr, stat, value, auth, cid);
    return nb::none();
}

nb::object timer_info(nb::handle self, nb::handle idx, nb::handle callbackAddr, nb::handle stat, nb::handle auth,
                      nb::handle cid) {
    // The URL is derived again from callbackAddr, so the query concerns the subscription made with
    // an address that yields the same URL.
    nb::object url = callback_url(self, callbackAddr);
    return comm("_getSubscriptionInfo")(attr(self, "_commAddr"), attr(self, "_sendRcv"),
                                        text(timer_adr(idx, "counter")), stat, url, auth, cid);
}

nb::object subscribe_timer(nb::handle self, nb::handle idx, nb::handle callbackAddr, nb::handle adrs,
                           nb::handle stat, nb::handle auth, nb::handle cid) {
    nb::object logger = net::required_logger();
    nb::str adr = text(timer_adr(idx, "counter"));
    nb::object url = callback_url(self, callbackAddr);
    log(logger, LogOp::debug, "ifm (%s): subscribe to timer[%s] at %s", attr(self, "address"), idx, url);
    // The subscription hangs on the timer's counter; adrs is handed on to `_subscribe` untouched.
    comm("_subscribe")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, url, adrs, auth, cid);
    return nb::none();
}

nb::object unsubscribe_timer(nb::handle self, nb::handle idx, nb::handle callbackAddr, nb::handle stat,
                             nb::handle auth, nb::handle cid, nb::handle checkFirst) {
    // The optional query goes through the instance, so an override of `_getTimerSubscriptionInfo`
    // takes part.
    if (truthy(checkFirst)) {
        nb::object info = self.attr("_getTimerSubscriptionInfo")(idx, callbackAddr, stat, auth, cid);
        // None or an empty answer says nothing about the subscription, so the unsubscribe request
        // is sent anyway.
        if (!info.is_none() && truthy(info)) {
            // The dict lookup below works on a real dict only, so any other non-empty answer
            // raises TypeError here.
            if (!PyDict_Check(info.ptr()))
                raise(PyExc_TypeError, percent_format(nb::str("ifm: subscription info is not an object: %r"),
                                                      nb::make_tuple(info)));
            // Only the object False ends the call early. A missing key yields a null pointer, and
            // 0 or None are other objects, so in all these cases the request still goes out. The
            // looked-up reference is borrowed and must not be released.
            if (PyDict_GetItemString(info.ptr(), "subscription") == Py_False) return nb::none();
        }
    }
    nb::str adr = text(timer_adr(idx, "counter"));
    nb::object url = callback_url(self, callbackAddr);
    log(net::required_logger(), LogOp::debug, "ifm (%s): unsubscribe from timer[%s] at %s", attr(self, "address"), idx,
        url);
    comm("_unsubscribe")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, url, auth, cid);
    return nb::none();
}

nb::object event_info(nb::handle self, nb::handle port, nb::handle callbackAddr, nb::handle stat, nb::handle auth,
                      nb::handle cid) {
    // Works as `timer_info` does, with the event address of the port in place of the timer
    // counter.
    nb::object url = callback_url(self, callbackAddr);
    return comm("_getSubscriptionInfo")(attr(self, "_commAddr"), attr(self, "_sendRcv"), text(event_adr(port)), stat,
                                        url, auth, cid);
}

nb::object subscribe_events(nb::handle self, nb::handle port, nb::handle callbackAddr, nb::handle stat,
                            nb::handle auth, nb::handle cid) {
    nb::object logger = net::required_logger();
    nb::str adr = text(event_adr(port));
    nb::object url = callback_url(self, callbackAddr);
    // The message is formatted first and then logged through "%s", so a percent sign inside the
    // URL is not taken for a format directive.
    nb::object line = percent_format(nb::str("ifm (%s port %s): subscribe to IO-Link events at %s"),
                                     nb::make_tuple(attr(self, "address"), port, url));
    log(logger, LogOp::debug, "%s", line);
    comm("_subscribe")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, url, nb::str(""), auth, cid);
    return nb::none();
}

nb::object unsubscribe_events(nb::handle self, nb::handle port, nb::handle callbackAddr, nb::handle stat,
                              nb::handle auth, nb::handle cid) {
    nb::object logger = net::required_logger();
    // Logged before the URL is asked for, so even a call that is then refused leaves this line in
    // the log.
    nb::object line = percent_format(nb::str("ifm (%s port %s): unsubscribe from IO-Link events"),
                                     nb::make_tuple(attr(self, "address"), port));
    log(logger, LogOp::debug, "%s", line);
    nb::str adr = text(event_adr(port));
    nb::object url = callback_url(self, callbackAddr);
    comm("_unsubscribe")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, url, auth, cid);
    return nb::none();
}

}  // namespace

// Adds the methods to a class that already exists. The registered names matter beyond Python
// callers: code here calls `_setSmobSendData` and `_getTimerSubscriptionInfo` by name, and the USB
// master overrides several of them by name to refuse them.
void define_master_push(nb::handle cls) {
    nb::object none = nb::none();
    ClassBuilder c(cls);
    c.def("_getTimerInterval", &get_timer_interval, nb::arg("idx"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("cid") = -1);
    c.def("_setTimerInterval", &set_timer_interval, nb::arg("idx"), nb::arg("intervalMs"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_setSmobAddr", &set_smob_addr, nb::arg("callbackAddr"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("cid") = -1);
    c.def("_setSmobInterval", &set_smob_interval, nb::arg("intervalMs"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("cid") = -1);
    c.def("_setSmobSendData", &set_smob_send, nb::arg("port"), nb::arg("value"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_enableSmobPort",
          [](nb::handle self, nb::handle port, nb::handle stat, nb::handle auth, nb::handle cid) {
              // Goes through the instance's `_setSmobSendData`, so an override there covers
              // enabling (1) and disabling (0) alike.
              return self.attr("_setSmobSendData")(port, 1, stat, auth, cid);
          },
          nb::arg("port"), nb::arg("stat"), nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_disableSmobPort",
          [](nb::handle self, nb::handle port, nb::handle stat, nb::handle auth, nb::handle cid) {
              return self.attr("_setSmobSendData")(port, 0, stat, auth, cid);
          },
          nb::arg("port"), nb::arg("stat"), nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_getTimerSubscriptionInfo", &timer_info, nb::arg("idx"), nb::arg("callbackAddr"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_subscribeTimer", &subscribe_timer, nb::arg("idx"), nb::arg("callbackAddr"), nb::arg("adrs"),
          nb::arg("stat"), nb::arg("auth") = none, nb::arg("cid") = -1);
    // Python callers know the last argument as `check`. It is off by default, so a plain call
    // sends the request without asking first.
    c.def("_unsubscribeTimer", &unsubscribe_timer, nb::arg("idx"), nb::arg("callbackAddr"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("check") = false);
    c.def("_getIolEventsSubscriptionInfo", &event_info, nb::arg("port"), nb::arg("callbackAddr"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_subscribeIolEvents", &subscribe_events, nb::arg("port"), nb::arg("callbackAddr"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_unsubscribeIolEvents", &unsubscribe_events, nb::arg("port"), nb::arg("callbackAddr"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1);
}

}  // namespace velkor::families::ifm
