// HTTP fetch functions on the module's one shared connection pool `_http`.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// fn(*args, **kwargs); an empty kwargs passes no keywords.
nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    // The size test is the unchecked macro, so `kwargs` must be a real dict. PyObject_Call also
    // needs `args` to be a tuple; it takes a null keyword pointer.
    PyObject *kw = PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *r = velkor::host::host_call([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw); });
    // A null result means that a Python exception is pending, which python_error picks up.
    // Otherwise the result is a new reference, which nb::steal takes over without another count.
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The four functions call one another through the module, as callers see them.
nb::object module_function(nb::handle name) { return get_attr(types().module, name); }

// The pool's `request` takes the method before the URL, the reverse of the order used here. The
// response is returned whatever its status.
nb::object read_url_no_exception(nb::handle url, nb::handle method, nb::kwargs kwargs) {
    // The pool is looked up on the module at each call, so the first request triggers its creation
    // by make_http_pool, and a replaced `_http` takes effect at once.
    nb::object pool = get_attr(types().module, ID("_http"));
    return call(pool.attr(ID("request")), nb::make_tuple(method, url), kwargs);
}

nb::object read_url(nb::handle url, nb::handle method, nb::kwargs kwargs) {
    // Both arguments go by position, and the caller's keywords travel on to the pool's `request`.
    nb::object response =
        call(module_function(ID("readUrlNoException")), nb::make_tuple(url, method), kwargs);
    nb::object status = get_attr(response, ID("status"));
    // Made once and kept for the process. The host's comparison is used, so the status need not be
    // a plain int.
    static PyObject *ok = PyLong_FromLong(200);
    if (compare(status, ok, Py_NE)) {
        nb::object reason = get_attr(response, ID("reason"));
        // The message joins both parts: status 404 with reason "Not Found" reads "404 Not Found".
        // The bare status is handed over as well.
        raise(types().RequestException,
              percent_format(nb::str("%s %s"), nb::make_tuple(status, reason)), status);
    }
    return response;
}

nb::object post_url(nb::handle url, nb::kwargs kwargs) {
    return call(module_function(ID("readUrl")), nb::make_tuple(url, "POST"), kwargs);
}

// Differs from post_url only in the function it goes through: a status other than 200 comes back
// as a response instead of raising.
nb::object post_url_no_exception(nb::handle url, nb::kwargs kwargs) {
    return call(module_function(ID("readUrlNoException")), nb::make_tuple(url, "POST"), kwargs);
}

}  // namespace

// The unused parameter keeps the signature that the `_http` entry of kLazyGlobals expects.
nb::object make_http_pool(nb::handle) {
    nb::handle urllib3 = host_module("urllib3");
    // 10 s to connect and per read; a failed connect or read and an error
    // status are reported at once, and at most 3 redirects are followed.
    nb::object timeout = urllib3.attr("Timeout")(nb::arg("connect") = 10.0, nb::arg("read") = 10.0);
    nb::object retries = urllib3.attr("Retry")(nb::arg("connect") = 0, nb::arg("read") = 0,
                                               nb::arg("status") = 0, nb::arg("redirect") = 3);
    return urllib3.attr("PoolManager")(nb::arg("timeout") = timeout, nb::arg("retries") = retries);
}

void define_http_functions(nb::module_ &m) {
    auto url = nb::arg("url").none();
    auto kwargs = nb::arg("kwargs");
    m.attr("postUrl") = def_function(m, "postUrl", &post_url, url, kwargs, "Read URL with Post data");
    m.attr("readUrl") = def_function(m, "readUrl", &read_url, url, nb::arg("method").none() = "GET", kwargs,
                 "Read URL\n\nRaises RequestException if status is not 200");
    m.attr("postUrlNoException") = def_function(m, "postUrlNoException", &post_url_no_exception, url, kwargs,
                 "Read URL with Post data without exception");
    m.attr("readUrlNoException") = def_function(m, "readUrlNoException", &read_url_no_exception, url, nb::arg("method").none() = "GET",
                 kwargs, "Read URL without exception");
}

}  // namespace velkor::toolkin
