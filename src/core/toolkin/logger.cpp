// Logger: the levelled line logger.
#include "toolkin/logger.hpp"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>
#include <ctime>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "host/own_operation.hpp"
#include "host/format.hpp"
#include "host/thread_exit.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// What is fixed for a level operation: its method name on the logger, the level it logs at and the
// text put before the message.
struct OpInfo {
    const char *name;
    int level;
    const char *head;
};

// Indexed by the integer value of LogOp, so the rows must stand in the order of the enum; a new
// operation needs its row at the same position. Levels from 9 upwards additionally need the unlock
// key, see passes().
constexpr OpInfo kOps[] = {
    {"deprecated", 0, "DEPRECATED: "}, {"error", 1, "ERROR: "},
    {"warning", 2, "WARNING: "},       {"info", 3, "INFO: "},
    {"rw", 4, "R/W: "},                {"rwr", 5, "R/W Result: "},
    {"rwv", 5, "R/W Value: "},         {"rwd", 6, "R/W Data: "},
    {"debug", 9, "DEBUG: "},           {"debugExecute", 9, "DEBUG: calling "},
    {"debugPeriodic", 10, "DEBUG: "},  {"debugSendRecv", 11, "DEBUG: "},
};

// Set by define_logger and kept for the process. debug_key() dereferences it without a test, so it
// must be set before a debug level is judged.
nb::object *g_debug_key = nullptr;

// Each name is interned on its first use and kept, so the returned handle is borrowed and callers
// must not release it.
nb::handle op_name(LogOp op) {
    static PyObject *names[std::size(kOps)] = {};
    PyObject *&n = names[(int) op];
    if (!n) n = PyUnicode_InternFromString(kOps[(int) op].name);
    return n;
}

nb::handle op_head(LogOp op) {
    static PyObject *heads[std::size(kOps)] = {};
    PyObject *&h = heads[(int) op];
    if (!h) h = PyUnicode_InternFromString(kOps[(int) op].head);
    return h;
}

nb::handle op_level(LogOp op) {
    static PyObject *levels[std::size(kOps)] = {};
    PyObject *&l = levels[(int) op];
    if (!l) l = PyLong_FromLong(kOps[(int) op].level);
    return l;
}

// True when `logger` is a plain Logger whose `log` is the class's own
// (nothing written on the logger or the class replaces it): the level
// operations then handle a line in place.
bool own_log(nb::handle logger) {
    // The type must match exactly: a subclass gets the ordinary call of its `log`. Before
    // define_logger has stored the class this test fails too, so `own` below is not built from an
    // empty handle.
    if (Py_TYPE(logger.ptr()) != (PyTypeObject *) types().Logger.ptr()) return false;
    static velkor::host::OwnOperation own(types().Logger, "log");
    return own(logger);
}

// The same, with the level operation of `op` the class's own too: a line of
// it may be judged and written here, without calling the operation.
bool plain_logger(nb::handle logger, LogOp op) {
    if (!own_log(logger)) return false;
    // One check per operation, made on first use, because each one watches a different method name
    // of the class.
    static velkor::host::OwnOperation *ops[std::size(kOps)] = {};
    velkor::host::OwnOperation *&own = ops[(int) op];
    if (!own) own = new velkor::host::OwnOperation(types().Logger, kOps[(int) op].name);
    return (*own)(logger);
}

// Steps 1 and 2: is a message of `level` printed by `self`?
bool passes(nb::handle self, nb::handle level) {
    PyObject *own = PyObject_GetAttr(self.ptr(), ID("_logLevel").ptr());
    if (!own) throw nb::python_error();
    nb::object own_level = nb::steal(own);
    bool fast = false;
    long own_v = 0, level_v = 0;
    // Only exact ints take the short way, since an int subclass may bring its own comparison. A
    // number too large for a long sets the overflow flag instead of raising, and then also goes to
    // the host's comparison.
    if (PyLong_CheckExact(own) && PyLong_CheckExact(level.ptr())) {
        int o1 = 0, o2 = 0;
        own_v = PyLong_AsLongAndOverflow(own, &o1);
        level_v = PyLong_AsLongAndOverflow(level.ptr(), &o2);
        fast = !o1 && !o2;
    }
    if (fast) {
        // A message prints when its level is not above the logger's: a logger at 3 prints info (3)
        // and drops rw (4).
        if (own_v < level_v) return false;
        if (level_v < 9) return true;
    } else {
        // The same two tests as above with the host's operations, for levels that are not plain
        // ints or do not fit a long.
        if (velkor::host::compare(own, level, Py_LT)) return false;
        static PyObject *nine = PyLong_FromLong(9);
        if (!velkor::host::compare(level, nine, Py_GE)) return true;
    }
    // From level 9 on, a sufficient log level is not enough: the key given to enableDbg must match
    // as well. It is read from the class, not from the logger, so one call unlocks the plain
    // Loggers together.
    nb::object dev = get_attr(types().Logger, ID("_dev"));
    return velkor::host::equal(dev, debug_key());
}

// Step 3: the time text.
nb::object time_text(nb::handle self) {
    static PyObject *empty = PyUnicode_InternFromString("");
    if (!truthy(get_attr(self, ID("_printDate")))) return nb::borrow(empty);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    time_t secs = tv.tv_sec;
    // Fills the local struct, where localtime would return a static buffer shared between threads.
    localtime_r(&secs, &lt);
    nb::object decimals = get_attr(self, ID("_printSecDecimals"));
    nb::object fmt = get_attr(self, ID("_dateformat"));
    // The two branches need different kinds of `_dateformat`: a strftime pattern without decimals,
    // a percent format with four numbers otherwise. set_seconds_decimals keeps both attributes in
    // step.
    if (!truthy(decimals)) {
        nb::object host_format = nb::getattr(host_module("time"), "strftime");
        // The C struct counts years from 1900, months and days of the year from 0 and weekdays
        // from Sunday; the host's time tuple wants the full year, counts from 1 and weekdays from
        // Monday. Sunday, 0 in C, becomes (0 + 6) % 7 = 6, and Monday, 1 in C, becomes 0.
        return host_format(fmt, nb::make_tuple(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                                               lt.tm_min, lt.tm_sec, (lt.tm_wday + 6) % 7,
                                               lt.tm_yday + 1, lt.tm_isdst));
    }
    nb::object scale = get_attr(self, ID("_decimalsscale"));
    nb::object micro = nb::int_((long) tv.tv_usec);
    // With 3 decimals the scale is 1000, so 250000 microseconds give 250. More than 6 decimals
    // make the scale a float below 1, which true division handles as well.
    PyObject *q = PyNumber_TrueDivide(micro.ptr(), scale.ptr());
    if (!q) throw nb::python_error();
    nb::object quotient = nb::steal(q);
    // Cuts instead of rounding: with 1 decimal, 999999 / 100000 gives 9, where rounding would give
    // 10 and a digit too many.
    PyObject *f = PyNumber_Long(quotient.ptr());
    if (!f) throw nb::python_error();
    nb::object frac = nb::steal(f);
    return percent_format(fmt, nb::make_tuple(lt.tm_hour, lt.tm_min, lt.tm_sec, frac));
}

// Steps 3 to 5, after the level tests passed.
void emit(nb::handle self, nb::handle head, nb::handle msg, nb::handle args) {
    nb::object when = time_text(self);
    // Formatted before stdout is looked at, so arguments that do not fit the format raise even
    // when there is nowhere to print.
    nb::object text = percent_format(msg, args);
    nb::object prefix = get_attr(self, ID("_prefix"));
    static PyObject *open = PyUnicode_InternFromString("[");
    static PyObject *close = PyUnicode_InternFromString("] ");
    static PyObject *nl = PyUnicode_InternFromString("\n");
    // With the prefix " M1" and the head "INFO: " a line reads "[12:30:05.2 M1] INFO: ready". It
    // is joined completely, line feed included, and handed over in a single write.
    nb::object line = concat(open, when);
    line = concat(line, prefix);
    line = concat(line, close);
    line = concat(line, head);
    line = concat(line, text);
    line = concat(line, nl);
    // Looked up for each line, so a redirected sys.stdout is followed. Without a stdout the line
    // is dropped silently.
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return;
    nb::handle(out).attr(ID("write"))(line);
}

// Level and head come from the caller here, not from kOps, so a direct call can use values that
// belong to no operation.
void logger_log(nb::handle self, nb::handle level, nb::handle head, nb::handle msg, nb::args args) {
    if (!passes(self, level)) return;
    emit(self, head, msg, args);
}

// The level operations pass every message through `self.log`, so a subclass
// that overrides `log` sees them all; a plain Logger is handled in place.
void level_call(nb::handle self, LogOp op, nb::handle msg, nb::handle args) {
    // In this branch `log` is not called at all; passes() and emit() do the same work as
    // logger_log.
    if (own_log(self)) {
        if (passes(self, op_level(op))) emit(self, op_head(op), msg, args);
        return;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // Room for 64 message arguments after the four fixed ones; a longer call moves to the vector.
    PyObject *stack[64 + 4];
    std::vector<PyObject *> big;
    PyObject **argv = stack;
    if (n + 4 > (Py_ssize_t) std::size(stack)) {
        big.resize(n + 4);
        argv = big.data();
    }
    // The array holds borrowed references only: the caller's arguments, the `args` tuple and the
    // cached level and head keep the objects alive during the call.
    argv[0] = self.ptr();
    argv[1] = op_level(op).ptr();
    argv[2] = op_head(op).ptr();
    argv[3] = msg.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) argv[4 + i] = PyTuple_GET_ITEM(args.ptr(), i);
    // The object whose method is called is argv[0] and counts as an argument, hence 4 + n.
    PyObject *r = velkor::host::host_call([&] { return PyObject_VectorcallMethod(ID("log").ptr(), argv, 4 + n, nullptr); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// One instance per operation, which gives each method of the class a function of its own to bind.
template <LogOp op>
void level_op(nb::handle self, nb::handle msg, nb::args args) {
    level_call(self, op, msg, args);
}

// The level is stored unchecked here, unlike in set_log_level, so passes() has to cope with other
// types.
void logger_init(nb::handle self, nb::handle logLevel, nb::handle prefix) {
    set_attr(self, ID("_logLevel"), logLevel);
    set_attr(self, ID("_printDate"), nb::bool_(true));
    set_attr(self, ID("_prefix"), prefix);
    // Called through the object, so an overriding method takes part. It sets the time format and
    // scale that time_text reads, so it must run before the first dated line.
    self.attr(ID("setSecondsDecimals"))(1);
}

// The blank separates the label from the time inside the brackets. A prefix given to the
// constructor is stored as it is, without one.
void set_prefix(nb::handle self, nb::handle label) {
    set_attr(self, ID("_prefix"), concat(nb::str(" "), label));
}

void set_seconds_decimals(nb::handle self, nb::handle decimals) {
    // A negative count gives a time format that no message could be printed
    // with, and its scale 10^(6 - decimals) grows without bound: refused
    // before anything changes.
    if (PyLong_Check(decimals.ptr())) {
        if (velkor::host::compare(decimals, nb::int_(0), Py_LT)) {
            PyErr_Format(PyExc_ValueError, "decimals must not be negative: %S", decimals.ptr());
            throw nb::python_error();
        }
    }
    set_attr(self, ID("_printSecDecimals"), decimals);
    // Three decimals give the format "%.2d:%.2d:%.2d.%.3d" and the scale 10^(6 - 3) = 1000; the
    // precision pads with zeros, so 7 ms shows as ".007".
    if (truthy(decimals)) {
        nb::object digits = to_str(decimals);
        set_attr(self, ID("_dateformat"),
                concat(concat(nb::str("%.2d:%.2d:%.2d.%."), digits), nb::str("d")));
        PyObject *e = PyNumber_Subtract(nb::int_(6).ptr(), decimals.ptr());
        if (!e) throw nb::python_error();
        nb::object exponent = nb::steal(e);
        PyObject *s = PyNumber_Power(nb::int_(10).ptr(), exponent.ptr(), Py_None);
        if (!s) throw nb::python_error();
        set_attr(self, ID("_decimalsscale"), nb::steal(s));
    } else {
        // The scale is left as it was, since time_text does not read it when `_printSecDecimals`
        // is false.
        set_attr(self, ID("_dateformat"), nb::str("%H:%M:%S"));
    }
}

nb::object get_log_level(nb::handle self) { return get_attr(self, ID("_logLevel")); }

void set_log_level(nb::handle self, nb::handle value) {
    if (!PyLong_Check(value.ptr())) {
        PyErr_SetString(PyExc_TypeError, "logLevel must be integer");
        throw nb::python_error();
    }
    set_attr(self, ID("_logLevel"), value);
}

// Stores the value without judging it; passes() compares it with the key at each debug message, so
// a wrong one raises nothing and the debug lines simply stay away.
void enable_dbg(nb::handle pwd) { set_attr(types().Logger, ID("_dev"), pwd); }

}  // namespace

// First looks for text that can be returned as it is, and only otherwise builds an escaped copy,
// code point by code point.
nb::str peer_text(nb::handle value, PeerTextLength length) {
    nb::str text = to_str(value);
    PyObject *t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    const Py_ssize_t bound = length == PeerTextLength::whole ? PY_SSIZE_T_MAX : kPeerTextShown;
    Py_ssize_t plain = 0;
    while (plain < n && plain < bound && Py_UNICODE_ISPRINTABLE(PyUnicode_READ(kind, data, plain))) ++plain;
    // Reached the end within the bound with printable characters only: no copy is needed.
    if (plain == n) return text;
    // The escapes of the host's repr: \t \n \r, else \xNN, \uNNNN or
    // \UNNNNNNNN by the size of the code point.
    std::vector<Py_UCS4> out;
    out.reserve(std::size_t(std::min<Py_ssize_t>(n, kPeerTextShown)) + 16);
    Py_ssize_t k = 0;
    // The bound counts output characters and is tested before each input character, so an escape
    // once begun is completed. The longest escape has 10 characters, so a cut text may hold up to
    // 299 + 10 = 309.
    for (; k < n && Py_ssize_t(out.size()) < bound; ++k) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, k);
        if (Py_UNICODE_ISPRINTABLE(ch)) {
            out.push_back(ch);
            continue;
        }
        out.push_back('\\');
        if (ch == '\t' || ch == '\n' || ch == '\r') {
            out.push_back(ch == '\t' ? 't' : ch == '\n' ? 'n' : 'r');
            continue;
        }
        int digits = ch < 0x100 ? 2 : ch < 0x10000 ? 4 : 8;
        out.push_back(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
        // Takes four bits per digit, the highest first.
        for (int d = digits - 1; d >= 0; --d) out.push_back(Py_UCS4("0123456789abcdef"[(ch >> (4 * d)) & 0xF]));
    }
    nb::object shown = check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size())));
    // When the whole input was consumed, nothing was cut and no length is added, even if the
    // escapes made the text longer than the bound. Otherwise the number shown is the length of the
    // input: 400 printable characters give the first 300 and "... (400 characters)".
    if (k == n) return nb::borrow<nb::str>(shown);
    return nb::borrow<nb::str>(percent_format(nb::str("%s... (%s characters)"), nb::make_tuple(shown, n)));
}

int log_level_of(LogOp op) { return kOps[(int) op].level; }

nb::handle debug_key() { return *g_debug_key; }

bool log_wanted(nb::handle logger, LogOp op) {
    if (logger.is_none()) return false;
    // The level rules of another object are not known here, so the line counts as wanted and the
    // operation itself decides.
    if (!plain_logger(logger, op)) return true;
    return passes(logger, op_level(op));
}

bool log_wanted_settled(nb::handle logger, LogOp op) {
    if (logger.is_none() || !plain_logger(logger, op)) return true;
    // An int subclass could compare by code of its own, so the answer would not rest on the
    // attribute's value alone.
    if (!PyLong_CheckExact(get_attr(logger, ID("_logLevel")).ptr())) return false;
    // Below 9 passes() does not look at `_dev`, so the level alone settles the answer.
    if (kOps[(int) op].level < 9) return true;
    nb::object dev = get_attr(types().Logger, ID("_dev"));
    return dev.is_none() || PyBytes_CheckExact(dev.ptr()) || PyUnicode_CheckExact(dev.ptr());
}

void log_call(nb::handle logger, LogOp op, nb::handle fmt, nb::handle args) {
    // Saves the method call: level_call judges and writes the line directly.
    if (plain_logger(logger, op)) {
        level_call(logger, op, fmt, args);
        return;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // A line's few arguments go on the stack: no allocation per line.
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **argv = small;
    if (n + 2 > Py_ssize_t(std::size(small))) {
        large.resize(std::size_t(n + 2));
        argv = large.data();
    }
    argv[0] = logger.ptr();
    argv[1] = fmt.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) argv[2 + i] = PyTuple_GET_ITEM(args.ptr(), i);
    PyObject *r = velkor::host::host_call([&] { return PyObject_VectorcallMethod(op_name(op).ptr(), argv, n + 2, nullptr); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

PreparedLine::PreparedLine(nb::handle logger, LogOp op, const char *fmt) : op_(op) {
    // An unwanted line keeps no objects, and the call operator returns at once on `wanted_`.
    if (!log_wanted(logger, op)) return;
    wanted_ = true;
    logger_ = nb::borrow(logger);
    fmt_ = nb::str(fmt);
    // Leaves `method_` empty, so emit() goes through log_call, which judges the level again when
    // the line is logged.
    if (plain_logger(logger, op)) return;
    PyObject *method = PyObject_GetAttr(logger.ptr(), op_name(op).ptr());
    if (method) method_ = nb::steal(method);
    else velkor::host::clear_expected({PyExc_AttributeError});
}

void PreparedLine::emit(std::initializer_list<nb::handle> args) const {
    if (!method_.is_valid()) {
        nb::object tuple = nb::steal(PyTuple_New(Py_ssize_t(args.size())));
        if (!tuple.is_valid()) throw nb::python_error();
        Py_ssize_t i = 0;
        // PyTuple_SET_ITEM takes over a reference, so each borrowed handle is first turned into an
        // owned one and then released into the tuple.
        for (nb::handle a : args) PyTuple_SET_ITEM(tuple.ptr(), i++, nb::borrow(a).release().ptr());
        log_call(logger_, op_, fmt_, tuple);
        return;
    }
    PyObject *small[8];
    std::vector<PyObject *> large;
    // PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite argv[-1] for the time of the
    // call; a bound method puts its object there instead of copying the arguments. The slot must
    // therefore exist in both arrays.
    PyObject **argv = small + 1;  // a free slot before the arguments, for the call
    if (args.size() + 2 > std::size(small)) {
        large.resize(args.size() + 2);
        argv = large.data() + 1;
    }
    argv[0] = fmt_.ptr();
    // Ends as the number of arguments with the format included, which is the count the call below
    // needs.
    std::size_t i = 1;
    for (nb::handle a : args) argv[i++] = a.ptr();
    PyObject *r =
        velkor::host::host_call([&] { return PyObject_Vectorcall(method_.ptr(), argv, i | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

void define_logger(nb::module_ &m) {
    // The debug unlock key is a setting; its default is the historical value.
    const char *key = std::getenv("VELKOR_DEBUG_KEY");
    g_debug_key = new nb::object(nb::bytes(key ? key : "Z-"));

    ClassBuilder c(m, "Logger", {}, "Logger class.");
    // None does not equal the key, so the debug levels stay locked until enableDbg is called.
    c.attr("_dev", nb::none());
    c.def("__init__", &logger_init, nb::arg("logLevel"), nb::arg("prefix") = "");
    c.def("setPrefix", &set_prefix, nb::arg("label"));
    c.def("setSecondsDecimals", &set_seconds_decimals, nb::arg("decimals"));
    // The names bound here must equal those in kOps, because plain_logger and log_call look the
    // operations up by them.
    c.def("info", &level_op<LogOp::info>, nb::arg("msg"), nb::arg("args"));
    c.def("warning", &level_op<LogOp::warning>, nb::arg("msg"), nb::arg("args"));
    c.def("deprecated", &level_op<LogOp::deprecated>, nb::arg("msg"), nb::arg("args"));
    c.def("error", &level_op<LogOp::error>, nb::arg("msg"), nb::arg("args"));
    c.def("debugExecute", &level_op<LogOp::debugExecute>, nb::arg("methodCall"), nb::arg("args"));
    c.def("debug", &level_op<LogOp::debug>, nb::arg("msg"), nb::arg("args"));
    c.def("debugPeriodic", &level_op<LogOp::debugPeriodic>, nb::arg("msg"), nb::arg("args"));
    c.def("debugSendRecv", &level_op<LogOp::debugSendRecv>, nb::arg("msg"), nb::arg("args"));
    c.def("rw", &level_op<LogOp::rw>, nb::arg("msg"), nb::arg("args"));
    c.def("rwr", &level_op<LogOp::rwr>, nb::arg("msg"), nb::arg("args"));
    c.def("rwv", &level_op<LogOp::rwv>, nb::arg("msg"), nb::arg("args"));
    c.def("rwd", &level_op<LogOp::rwd>, nb::arg("msg"), nb::arg("args"));
    c.def("log", &logger_log, nb::arg("level"), nb::arg("head"), nb::arg("msg"), nb::arg("args"));
    c.def_property("logLevel", &get_log_level, &set_log_level);
    c.def_static("enableDbg", &enable_dbg, nb::arg("pwd"));
    // The reference is kept for the process; own_log compares logger types with it.
    types().Logger = c.type().release();
}

}  // namespace velkor::toolkin
