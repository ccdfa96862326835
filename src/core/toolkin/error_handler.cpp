// ErrorHandler: the front-end's error policy.  An error becomes one line of
// text, is recorded as the last error, logged, stacked and then raised or
// only recorded, by mode.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

constexpr long kRaise = 1;
constexpr long kLastError = 2;

nb::handle small_int(long v) {
    // -1, 0, 1 and 2 are the only numbers the handler stores or compares with.
    static PyObject *ints[4] = {PyLong_FromLong(-1), PyLong_FromLong(0), PyLong_FromLong(1),
                                PyLong_FromLong(2)};
    return ints[v + 1];
}

// Mode texts and the numbers they store as.
nb::handle mode_numbers() {
    static PyObject *d = [] {
        PyObject *m = PyDict_New();
        PyDict_SetItemString(m, "raise", small_int(kRaise).ptr());
        PyDict_SetItemString(m, "lastError", small_int(kLastError).ptr());
        return m;
    }();
    return d;
}

// Runs `step`; an Exception it raises goes to self.handleError (no per-call
// mode), which raises it again in mode "raise".
template <typename F>
void guarded(nb::handle self, F &&step) {
    nb::object failure;
    try {
        step();
        return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    self.attr(ID("handleError"))(failure);
}

void set_mode(nb::handle self, nb::handle value) {
    guarded(self, [&] {
        PyObject *number = PyDict_GetItemWithError(mode_numbers().ptr(), value.ptr());  // borrowed
        if (!number) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise(PyExc_Exception, percent_format(nb::str("invalid mode: %s"), nb::make_tuple(value)));
        }
        set_attr(self, ID("_mode"), number);
    });
}

nb::object get_mode(nb::handle self) {
    nb::object number = get_attr(self, ID("_mode"));
    if (equal(number, small_int(kRaise))) return nb::str("raise");
    if (equal(number, small_int(kLastError))) return nb::str("lastError");
    return nb::none();
}

nb::object get_log_level(nb::handle self) {
    return get_attr(get_attr(self, ID("_logger")), ID("logLevel"));
}

void set_log_level(nb::handle self, nb::handle value) {
    guarded(self, [&] { set_attr(get_attr(self, ID("_logger")), ID("logLevel"), value); });
}

void clear_last_error(nb::handle self) {
    set_attr(self, ID("_lastErrorCode"), small_int(0));
    set_attr(self, ID("_lastError"), nb::str(""));
}

void handler_init(nb::handle self, nb::handle mode, nb::handle logger) {
    set_attr(self, ID("_mode"), small_int(kRaise));
    set_attr(self, ID("maxStackLength"), nb::int_(100));
    set_attr(self, ID("_logger"), logger);
    set_attr(self, ID("_errorStack"), nb::list());
    set_attr(self, ID("mode"), mode);
    self.attr(ID("clearLastError"))();
}

// The text of an error that carries `message` (and perhaps `code`).
nb::object system_error_text(nb::handle self, nb::handle error, nb::handle message,
                             nb::handle errInfo) {
    set_attr(self, ID("_lastError"), message);
    nb::object text;
    nb::object code = get_attr_opt(error, ID("code"));
    if (code.is_valid() && !equal(code, small_int(-1))) {
        // 0 means "no error" to the callers of getLastErrorCode: a handled
        // error with code 0 is recorded as an error without a code of its own.
        set_attr(self, ID("_lastErrorCode"), equal(code, small_int(0)) ? small_int(-1) : code);
        text = percent_format(nb::str("%s (error code %s)"), nb::make_tuple(message, code));
    } else {
        text = to_str(message);
    }
    if (truthy(errInfo)) text = percent_format(nb::str("%s [%s]"), nb::make_tuple(text, errInfo));
    return text;
}

// The text of an error that carries only its argument tuple.
nb::object other_error_text(nb::handle self, nb::handle args) {
    if (nb::len(args) == 2) {
        nb::object first = args[0], second = args[1];
        set_attr(self, ID("_lastError"), second);
        if (PyTuple_Check(second.ptr()) && PyTuple_GET_SIZE(second.ptr()) == 4) {
            // (file name, line, column, source text), as a syntax error carries
            return percent_format(nb::str("%s: File \"%s\", line %s, col %s: %s"),
                                  nb::make_tuple(first, second[0], second[1], second[2], second[3]));
        }
        return percent_format(nb::str("%s (%s)"), nb::make_tuple(second, first));
    }
    nb::list parts;
    for (nb::handle item : args) parts.append(to_str(item));
    nb::object text = nb::str(" ").attr(ID("join"))(parts).attr(ID("rstrip"))();
    set_attr(self, ID("_lastError"), text);
    return text;
}

nb::object handle_error(nb::handle self, nb::handle error, nb::handle mode, nb::handle errInfo) {
    set_attr(self, ID("_lastErrorCode"), small_int(-1));
    nb::object use_mode = mode.is_none() ? get_attr(self, ID("_mode")) : nb::borrow(mode);

    nb::object text;
    if (nb::object message = get_attr_opt(error, ID("message")); message.is_valid()) {
        text = system_error_text(self, error, message, errInfo);
    } else if (nb::object args = get_attr_opt(error, ID("args")); args.is_valid()) {
        text = other_error_text(self, args);
    } else {
        text = nb::str("DANGEROUS");
        set_attr(self, ID("_lastError"), text);
    }

    // The text is an argument, never the format: it may well contain "%".
    log(get_attr(self, ID("_logger")), LogOp::error, "%s", text);

    nb::object stack = get_attr(self, ID("_errorStack"));
    stack.attr(ID("append"))(text);
    nb::object depth = nb::int_(nb::len(stack));
    if (compare(depth, get_attr(self, ID("maxStackLength")), Py_GT) && PySequence_DelItem(stack.ptr(), 0) != 0) throw nb::python_error();

    if (equal(use_mode, small_int(kRaise))) {
        if (!PyExceptionInstance_Check(error.ptr()))
            raise(PyExc_TypeError, "exceptions must derive from BaseException");
        raise_object(error);
    }
    return nb::none();
}

nb::object get_error_list(nb::handle self) { return get_attr(self, ID("_errorStack")); }
nb::object get_last_error(nb::handle self) { return get_attr(self, ID("_lastError")); }
nb::object get_last_error_code(nb::handle self) { return get_attr(self, ID("_lastErrorCode")); }

nb::object get_error_msg(nb::handle errCode) {
    return percent_format(nb::str("IO-Link error code 0x%04X"), nb::make_tuple(errCode));
}

}  // namespace

void define_error_handler(nb::module_ &m) {
    // The default logger of every handler made without one: level 0, no prefix.
    nb::object defaultLogger = types().Logger(0);

    ClassBuilder c(m, "ErrorHandler", {}, "Error handler class.");
    c.def("__init__", &handler_init, nb::arg("mode").none() = "raise",
          nb::arg("logger").none() = defaultLogger);
    c.def_property("mode", &get_mode, &set_mode);
    c.def_property("logLevel", &get_log_level, &set_log_level);
    c.def("handleError", &handle_error, nb::arg("error").none(), nb::arg("mode") = nb::none(),
          nb::arg("errInfo") = nb::none());
    c.def("clearLastError", &clear_last_error);
    c.def("getErrorList", &get_error_list);
    c.def("getLastError", &get_last_error);
    c.def("getLastErrorCode", &get_last_error_code);
    c.def_static("getErrorMsg", &get_error_msg, nb::arg("errCode").none());
    types().ErrorHandler = c.type().release();
}

}  // namespace velkor::toolkin
