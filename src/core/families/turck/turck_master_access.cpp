// TurckIpMasterDriver: object access over the master's TCP connection (read,
// write and plain numbered requests with their typed readers), the framing
// of replies for the exchange, the ISDU request head, and the identity,
// network, diagnosis and statistics objects.
//
// Replies name only the request kind, so a reply that comes late or twice
// would answer the next request.  Bytes already waiting are dropped before
// each request, and after a receive time-out, a reply that fails its checks
// or a closed connection the link is opened again before the next request
// (never after a disconnect: the request fails as not connected).

#include <cerrno>

#include "families/turck/engine/turck_discovery.hpp"
#include "families/turck/engine/turck_frame.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "transport/answer_owed.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
namespace net = velkor::framework::net;

namespace {

// Marks the link for reopening, while an error may be on its way; a
// disconnected master (no socket) has no link to reopen.  The link's own
// connection is reset at once: nothing of the request still queued on it
// reaches the master once the link is back, after the requests that follow.
void mark_for_reopening(nb::handle self) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *sock = PyObject_GetAttr(self.ptr(), ID("sock").ptr());
    if (!sock || (sock != Py_None && PyObject_SetAttr(self.ptr(), ID("_reopenLink").ptr(), Py_True) != 0))
        PyErr_WriteUnraisable(self.ptr());
    if (sock && sock != Py_None) {
        try {
            if (auto tcp = net::engine_tcp(sock)) tcp->reset();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(self);
        }
    }
    Py_XDECREF(sock);
    PyErr_Restore(type, value, tb);
}

// One exchange of a request frame.  However it ends without its reply (a
// link fault, a receive time-out, a signal or an error from code run inside
// it), the link is marked for reopening before the next request.
nb::object exchange(nb::handle self, nb::handle frame, bool noLock, bool lockedAlways) {
    velkor::transport::AnswerOwed owed([self] { mark_for_reopening(self); });
    owed.sent();
    nb::object reply = net::tcp_exchange(self, frame, noLock && !lockedAlways);
    owed.answered();
    return reply;
}

nb::object checked(nb::handle self, unsigned kind, nb::handle reply, bool hasGom, bool retString) {
    try {
        return decode_reply(kind, reply, hasGom, retString);
    } catch (nb::python_error &e) {
        if (e.matches(tk().CommException)) set_attr(self, ID("_reopenLink"), Py_True);
        throw;
    }
}

void add_duration(nb::handle stat, double t0) {
    if (stat.is_none()) return;
    get_attr(stat, ID("sendReceiveDuration")).attr(ID("add"))(velkor::toolkin::monotonic_seconds() - t0);
}

nb::object object_request(nb::handle self, unsigned kind, nb::handle gomId, nb::handle data, nb::handle stat,
                          nb::handle port, bool retString, bool noLock, bool lockedAlways) {
    double t0 = velkor::toolkin::monotonic_seconds();
    long long p = as_long(port);
    if (p < 0 || p > 255) raise(nb::handle(PyExc_OverflowError), "port does not fit one byte");
    nb::object frame;
    try {
        frame = to_bytes(request_frame(kind, bytes_arg(gomId), unsigned(p), bytes_arg(data)));
    } catch (const FieldOverflow &e) {
        raise(nb::handle(PyExc_OverflowError), e.what());
    }
    net::set_master_attr(self, ID("lastConnTime"), velkor::toolkin::wall_time_now());
    nb::object reply = exchange(self, frame, noLock, lockedAlways);
    add_duration(stat, t0);
    return checked(self, kind, reply, true, retString);
}

nb::object read_idx(nb::handle self, nb::handle idx, nb::handle stat, nb::handle retString) {
    double t0 = velkor::toolkin::monotonic_seconds();
    long long kind = as_long(idx);
    if (kind < 0 || kind > 255) raise(nb::handle(PyExc_OverflowError), "request kind does not fit one byte");
    nb::object frame = to_bytes(request_frame(unsigned(kind), "", 0, ""));
    net::set_master_attr(self, ID("lastConnTime"), velkor::toolkin::wall_time_now());
    nb::object reply = exchange(self, frame, false, true);
    add_duration(stat, t0);
    return checked(self, unsigned(kind), reply, false, truthy(retString));
}

nb::object gom_bytes(std::string_view g) { return to_bytes(g); }

nb::object read_object(nb::handle self, std::string_view g, nb::handle stat, long port = 0) {
    return self.attr(ID("_readGom"))(gom_bytes(g), stat, port);
}

bool marked_for_reopening(nb::handle self) { return truthy(get_attr(self, ID("_reopenLink"))); }

void reopen_link(nb::handle self) {
    velkor::toolkin::log(logger(), velkor::toolkin::LogOp::debug, "%s %s: reopen connection", nb::str(kDriverName),
                         get_attr(self, ID("address")));
    self.attr(ID("tcpReconnect"))();
    set_attr(self, ID("_reopenLink"), Py_False);
}

std::optional<std::size_t> frame_length(std::string_view head) { return reply_length(head.substr(0, kReplyHead)); }

nb::object write_nolock(nb::handle self, nb::handle data) {
    static nb::handle tcpWrite = get_attr(fw().TcpMasterDriver, ID("_tcpWriteNoLock")).release();
    // A disconnected master is not reopened: the request fails.  The receive
    // of the waiting bytes never waits, so the GIL stays held.
    nb::object sock = net::master_socket(self);
    if (marked_for_reopening(self) || net::drop_waiting(*net::tcp_of(sock))) reopen_link(self);
    return tcpWrite(self, data);
}

nb::object reply_length_of(nb::handle self, nb::handle data) {
    std::string head = bytes_arg(data).substr(0, kReplyHead);
    auto n = reply_length(head);
    return n ? nb::object(nb::int_(*n)) : nb::none();
}

std::string payload_of(nb::handle v) { return bytes_arg(v); }

unsigned char byte_at(const std::string &s, std::size_t i) {
    if (i >= s.size()) raise(nb::handle(PyExc_IndexError), "index out of range");
    return (unsigned char) s[i];
}

}  // namespace

nb::object rw_ident(nb::handle port, nb::handle index, nb::handle subIdx, nb::handle id) {
    try {
        return to_bytes(isdu_head(long(as_long(port)), long(as_long(index)), long(as_long(subIdx)), bytes_arg(id)));
    } catch (const FieldOverflow &e) {
        raise(nb::handle(PyExc_OverflowError), e.what());
    }
}

nb::object read_gom(nb::handle self, nb::handle gomId, nb::handle stat, nb::handle port, nb::handle retString,
                    nb::handle noLock) {
    return object_request(self, kKindReadObject, gomId, nb::none(), stat, port, truthy(retString), truthy(noLock),
                          false);
}

nb::object write_gom(nb::handle self, nb::handle gomId, nb::handle data, nb::handle stat, nb::handle port) {
    return object_request(self, kKindWriteObject, gomId, data, stat, port, false, false, true);
}

void fill_master_access(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("_readGom", &read_gom, nb::arg("gom"), nb::arg("stat") = none, nb::arg("port") = 0,
          nb::arg("retString") = f, nb::arg("noLock") = f);
    c.def("_writeGom", &write_gom, nb::arg("gom"), nb::arg("data"), nb::arg("stat") = none, nb::arg("port") = 0);
    c.def("_readIdx", &read_idx, nb::arg("idx"), nb::arg("stat") = none, nb::arg("retString") = f);
    c.def("_readGomString", [](nb::handle self, nb::handle g, nb::handle stat) {
        return self.attr(ID("_readGom"))(g, stat, 0, true);
    }, nb::arg("gom"), nb::arg("stat") = none);
    c.def("_readGomInt", [](nb::handle self, nb::handle g, nb::handle stat) {
        return le_int(payload_of(self.attr(ID("_readGom"))(g, stat)));
    }, nb::arg("gom"), nb::arg("stat") = none);
    c.def("_readGomRevision", [](nb::handle self, nb::handle g, nb::handle stat) {
        return nb::str(dotted_reverse(payload_of(self.attr(ID("_readGom"))(g, stat))).c_str());
    }, nb::arg("gom"), nb::arg("stat") = none);
    c.def_static("_rwIdent", &rw_ident, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("id"));
    c.def("_tcpReplyLength", &reply_length_of, nb::arg("data"));
    c.def("_tcpWriteNoLock", &write_nolock, nb::arg("data"));
    net::add_tcp_family_steps({c.type(), &marked_for_reopening, &reopen_link, &frame_length});
    // Identity, network, diagnosis and statistics objects.
    c.def("_readMasterTagName", [](nb::handle self, nb::handle stat) {
        return self.attr(ID("_readGomString"))(gom_bytes(gom::kName), stat);
    }, nb::arg("stat"));
    c.def("_readMasterMac", [](nb::handle self, nb::handle stat) {
        return nb::str(mac_text(payload_of(self.attr(ID("_readIdx"))(kKindMac, stat)), true).c_str());
    }, nb::arg("stat") = none);
    c.def("_readNetCfg", [](nb::handle self, nb::handle stat) {
        std::string p = payload_of(read_object(self, gom::kNetCfg, stat));
        auto part = [&](std::size_t at) {
            return nb::str(dotted_reverse(at < p.size() ? std::string_view(p).substr(at, 4) : "").c_str());
        };
        nb::dict d;
        d["address"] = part(0);
        d["mask"] = part(4);
        d["gateway"] = part(8);
        return d;
    }, nb::arg("stat") = none);
    c.def("_readDiag", [](nb::handle self, nb::handle port, nb::handle stat) {
        return self.attr(ID("_readGom"))(gom_bytes(gom::kDiag), stat, port);
    }, nb::arg("port"), nb::arg("stat") = none);
    c.def("_readDiagWrongDev", [](nb::handle self, nb::handle port, nb::handle stat) {
        return (byte_at(payload_of(self.attr(ID("_readDiag"))(port, stat)), 1) & 0x40) != 0;
    }, nb::arg("port"), nb::arg("stat") = none);
    c.def("_readStatistics", [](nb::handle self, nb::handle port, nb::handle stat) {
        return self.attr(ID("_readGom"))(gom_bytes(gom::kStatistics), stat, port);
    }, nb::arg("port"), nb::arg("stat") = none);
    c.def("_readStatisticsStatusDataLink", [](nb::handle self, nb::handle port, nb::handle stat) {
        return int(byte_at(payload_of(self.attr(ID("_readStatistics"))(port, stat)), 64));
    }, nb::arg("port"), nb::arg("stat") = none);
    c.def("_readStatisticsStatusPreop", [](nb::handle self, nb::handle port, nb::handle stat) {
        return as_long(self.attr(ID("_readStatisticsStatusDataLink"))(port, stat)) == 3;
    }, nb::arg("port"), nb::arg("stat") = none);
}

}  // namespace velkor::families::turck
