// The command sets of REST masters: the generic set, the Balluff set with
// its login, and the SICK set (the generic commands; no SICK command is
// documented).
//
// The login sends the password and receives the session id without the
// transport's send and receive traces: neither text reaches the logger.
#include "families/rest/rest_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;

namespace {

// Shared constructor of all three command classes. It runs the framework's own initialiser first
// and then stores two values that requests need: the statistics object the master returns for port
// -1, which login passes on with its request, and the resource tree.
nb::object commands_init(nb::handle self, nb::handle master) {
    get_attr(fw().IpMasterCommands, ID("__init__"))(self, master);
    set_attr(self, ID("_stat"), nb::borrow(master).attr(ID("_getStat"))(-1));
    nb::object tree = get_attr_opt(master, ID("_tree"));
    // A master's constructor sets _tree to None, so a missing, None or empty tree all lead to the
    // same fallback: the tree kept on the RestCommDriver class.
    if (!tree.is_valid() || tree.is_none() || !truthy(tree))
        tree = get_attr(rest_types().RestCommDriver, ID("_tree"));
    set_attr(self, ID("_tree"), tree);
    return nb::none();
}

// One POST through the base driver's pool under the master's request lock,
// with the transport's status rules and no trace.
nb::object quiet_post(nb::handle base, nb::handle address, nb::handle adr, nb::handle body) {
    nb::object locks = get_attr(base, ID("_masterThreadLocks"));
    // setdefault returns the lock already stored for this address, or stores the fresh one and
    // returns it. Threads that arrive together for one address therefore end up on the same lock,
    // and an unneeded fresh one is simply dropped.
    nb::object fresh = velkor::framework::own_lock(get_attr(fw().IoddBaseDriver, ID("getThreadingLock"))());
    nb::object lock = (check(velkor::host::host_call([&] {
        return PyObject_CallMethod(locks.ptr(), "setdefault", "OO", address.ptr(), fresh.ptr());
    })));
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    nb::object response;
    {
        // The lock covers the POST alone; decoding and the status check work on the finished
        // response and run after its release.
        HeldLock held(lock);
        response = nb::borrow(base).attr(ID("postHttp"))(join(address, adr), body, headers);
    }
    nb::object data = get_attr(response, ID("data"));
    if (PyBytes_Check(data.ptr())) data = data.attr(ID("decode"))("utf-8");
    nb::object status = get_attr(response, ID("status"));
    // A status that is no integer, or too large for a long, leaves code at -1. That lies outside
    // 200 to 204, so it counts as a refusal instead of raising a conversion error.
    long code = PyLong_AsLong(status.ptr());
    if (code == -1 && PyErr_Occurred()) clear_expected({PyExc_TypeError, PyExc_OverflowError});
    bool accepted = code >= 200 && code <= 204;
    // A refused request can still carry a JSON error object, which the caller must see to map the
    // error. Status 500 with a body such as {"code":101} is returned as data, while status 500
    // with an HTML page raises DriverException.
    if (!accepted && PyUnicode_Check(data.ptr()) && PyUnicode_GET_LENGTH(data.ptr()) > 0 &&
        PyUnicode_READ_CHAR(data.ptr(), 0) == '{') {
        accepted = contains(data, nb::str("\"code\":"));
    }
    if (!accepted)
        raise(tk().DriverException,
              percent_format(nb::str("Failed to read request for %s: %s"), nb::make_tuple(address, status)));
    return data;
}

// Runs the login through get_tlg, so body encoding and error mapping are those of other requests,
// but swaps the transport for quiet_post. No authorisation is passed.
nb::object login(nb::handle self, nb::handle password, nb::handle username) {
    nb::object master = get_attr(self, ID("_master"));
    nb::object base = get_attr(master, ID("baseDrv"));
    // The callable takes the parameters get_tlg hands to a transport but uses just address, path
    // and body, so the request lock is taken whatever noLock says. Capturing base as an object
    // keeps the driver alive as long as the callable.
    nb::object send = host_function(
        [base](nb::handle address, nb::handle adr, nb::handle data, nb::handle, nb::handle, nb::handle, nb::handle,
               nb::handle) { return quiet_post(base, address, adr, data); },
        nb::arg("address"), nb::arg("adr"), nb::arg("data"), nb::arg("stat").none(), nb::arg("auth").none(),
        nb::arg("noLock").none(), nb::arg("timeout").none(), nb::arg("req").none() = nb::none());
    nb::dict body;
    body["username"] = username;
    body["password"] = password;
    nb::object zero = nb::int_(0);
    nb::object reply = get_tlg(get_attr(master, ID("_commAddr")), send, nb::str("/api/balluff/v1/users/login"),
                               get_attr(self, ID("_stat")), body, nb::none(), nb::none(), Py_False, zero, nb::none());
    // A reply {"JSESSIONID": "abc"} sets the master's _auth to "Bearer abc", which the request
    // wrappers read on their next call. A reply that is no dict, or lacks the key, leaves _auth as
    // it was.
    if (PyDict_Check(reply.ptr())) {
        nb::object sid = dict_get(reply, nb::str("JSESSIONID"));
        if (has_key(reply, nb::str("JSESSIONID"))) set_attr(master, ID("_auth"), join(nb::str("Bearer "), to_str(sid)));
    }
    return nb::none();
}

}  // namespace

// The generic set has to be built first, because the two others name its type as their base class.
// The released references stay in RestTypes and keep the classes alive.
void define_rest_commands(nb::handle restMaster) {
    RestTypes &t = rest_types();
    ClassBuilder g(restMaster, "RestMasterCommands", {fw().IpMasterCommands}, "REST master commands.");
    g.def("__init__", &commands_init, nb::arg("master"));
    t.RestMasterCommands = g.type().release();

    ClassBuilder b(restMaster, "BalluffRestMasterCommands", {t.RestMasterCommands}, "Balluff REST master commands.");
    b.def("__init__", &commands_init, nb::arg("master"));
    b.def("login", &login, nb::arg("password"), nb::arg("username") = "admin",
          "Log in to the master; later requests carry the session.");
    t.BalluffRestMasterCommands = b.type().release();

    ClassBuilder s(restMaster, "SickRestMasterCommands", {t.RestMasterCommands}, "SICK REST master commands.");
    s.def("__init__", &commands_init, nb::arg("master"));
    t.SickRestMasterCommands = s.type().release();
}

}  // namespace velkor::families::rest
