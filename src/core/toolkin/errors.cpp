// The system's error types.
#include <string>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// Calls the __init__ of the named base as a plain function, with self passed by hand. Going
// through self instead would find the derived class's own __init__ again and recurse.
void base_init(nb::handle base, nb::handle self, nb::handle message) {
    nb::getattr(base, "__init__")(self, message);
}

// The one place that stores an error's message and code.
void linquo_init(nb::handle self, nb::handle message, nb::handle code) {
    // The ErrorHandler looks for this attribute first. An error that has it gets its text from
    // here and its args are not consulted.
    set_attr(self, ID("message"), message);
    // Any code that is not a Python int is dropped without an error, and the attribute is then not
    // set at all. Readers have to allow for its absence, as the handler does with its optional
    // lookup.
    if (PyLong_Check(code.ptr())) set_attr(self, ID("code"), code);
    // Leaves args as the one-element tuple (message,), whatever else the constructor was given, so
    // str() of the error is the message alone.
    base_init(PyExc_Exception, self, message);
}

// The code -1 stands for "no code of its own": the handler then logs the bare text, without an
// "(error code ...)" suffix.
void linquo_text(nb::handle self, const char *text) {
    nb::str msg(text);
    linquo_init(self, msg, nb::int_(-1));
}

// Tests truth, not just None, so an empty string selects the fallback too. This is what lets
// constructors declare "" as the default message.
nb::object text_or_default(nb::handle message, const char *fallback) {
    return truthy(message) ? nb::borrow(message) : nb::object(nb::str(fallback));
}

// Classes that only pass the caller's text on.
void message_init(nb::handle self, nb::handle message) { linquo_init(self, message, nb::int_(-1)); }

// The parameter is the address of a text constant, since a string literal cannot be a template
// argument. Each instantiation is a separate function taking only self, so classes built on it
// accept no constructor arguments.
template <const char *const *Text>
void fixed_init(nb::handle self) {
    linquo_text(self, *Text);
}

// These have to stay named objects at namespace scope: fixed_init is instantiated with their
// addresses, which must be known at compile time.
const char *const kNotConnected = "not connected";
const char *const kMasterNotConnected = "Master not connected";
const char *const kCommFailed = "Communication failed";
const char *const kNotSupportedBySim = "Function not supported by simulation device";
const char *const kNotSimulator = "not simulator";
const char *const kBpNotAllowed = "Block parameter command not allowed";
const char *const kBpAlreadyActive = "Block parameter already active";
const char *const kBpWritingNotActive = "Block parameter writing not active";
const char *const kBpReadingNotActive = "Block parameter reading not active";
// Not used with fixed_init. not_supported_init reuses it from its second character on, so the
// first letter has to remain the N of "Not".
const char *const kNotSupported = "Not supported by this master";

// Goes straight to the Python base and skips linquo_init, so neither message nor code is set. The
// handler therefore builds its text from args.
void not_implemented_abstract_init(nb::handle self) {
    base_init(PyExc_NotImplementedError, self, nb::str("Abstract not implemented"));
}

void not_implemented_yet_init(nb::handle self, nb::handle message) {
    base_init(PyExc_NotImplementedError, self, text_or_default(message, "Not implemented yet"));
}

void invalid_call_init(nb::handle self, nb::handle message) {
    // The suffix brings its own leading space, and the joined text becomes both the message
    // attribute and the exception argument.
    message_init(self, concat(message, nb::str(" Please send us traceback for analyse.")));
}

void master_exception_init(nb::handle self, nb::handle address, nb::handle bytesdata) {
    Py_buffer view;
    // Asks for one contiguous run of bytes. An argument that cannot provide it raises the host's
    // own error here, in place of the MasterException being built.
    if (PyObject_GetBuffer(bytesdata.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string dotted;
    static const char digits[] = "0123456789abcdef";
    auto *p = static_cast<const unsigned char *>(view.buf);
    // Writes two lowercase hex digits per byte with dots between: the bytes 1 and 171 give
    // "01.ab". Empty data gives an empty string, so the message ends after the colon and space.
    for (Py_ssize_t i = 0; i < view.len; ++i) {
        if (i) dotted += '.';
        dotted += digits[p[i] >> 4];
        dotted += digits[p[i] & 15];
    }
    // The view keeps the caller's object locked against resizing, so it is given back as soon as
    // the bytes have been read, before any Python call that could raise.
    PyBuffer_Release(&view);
    std::string msg = "Master Error (" + velkor::host::text_bytes(to_str(address)) + "): " + dotted;
    message_init(self, velkor::host::text_from(msg));
}

// An explicit message wins over name; name is looked at only when message is None or empty. With
// neither, the general text is used.
void not_supported_init(nb::handle self, nb::handle message, nb::handle name) {
    nb::object msg;
    if (truthy(message)) {
        msg = nb::borrow(message);
    } else if (truthy(name)) {
        std::string text = "\"" + velkor::host::text_bytes(to_str(name)) + "\" is n";
        // Skips the capital N, because the text so far already ends in a small n. The name "Foo"
        // yields "Foo" in quotes followed by: is not supported by this master.
        text.append(kNotSupported + 1);
        msg = velkor::host::text_from(text);
    } else {
        msg = nb::str(kNotSupported);
    }
    message_init(self, msg);
}

// Needs a driver object with a driverName() method and the attributes _masterInfo and address. If
// one is missing, the host's error for that is raised instead.
void master_malfunction_init(nb::handle self, nb::handle masterDrv) {
    nb::object name = masterDrv.attr(ID("driverName"))();
    nb::object info = get_attr(masterDrv, ID("_masterInfo"));
    // Before the master information was read there is no product name yet.
    nb::object product = info.is_none() ? nb::none() : info.attr(ID("get"))("Product Name");
    nb::object address = get_attr(masterDrv, ID("address"));
    std::string msg = velkor::host::text_bytes(to_str(name)) + ": master malfunction detected: \"" +
                      velkor::host::text_bytes(to_str(product)) + "\" (" +
                      velkor::host::text_bytes(to_str(address)) + "). Please restart the master.";
    message_init(self, velkor::host::text_from(msg));
}

// Keeps the caller's code. With RequestException's default of 0 the handler still prints "(error
// code 0)" but records -1 as the last code, because 0 means no error there.
void request_init(nb::handle self, nb::handle message, nb::handle code) {
    linquo_init(self, message, code);
}

nb::object error_msg(nb::handle number) {
    // The class is looked up at call time, so ErrorHandler has to be defined before the first such
    // error is created, not before define_errors runs. The number 32785 gives "IO-Link error code
    // 0x8011".
    return nb::getattr(types().ErrorHandler, "getErrorMsg")(number);
}

// Accepts two shapes. A numeric message (an int, or a high and low byte pair) is turned into text,
// and code may be an object that supplies the wording. A text message is kept, and code is either
// the number itself or an object that can find it.
void iolink_init(nb::handle self, nb::handle message, nb::handle code) {
    PyObject *m = message.ptr();
    if (PyLong_Check(m) || PyList_Check(m) || PyTuple_Check(m)) {
        nb::object number;
        if (PyLong_Check(m)) {
            number = nb::borrow(message);
        } else {
            // Only the first two items count, high byte first; a shorter sequence raises an index
            // error.
            nb::object hi = message[0], lo = message[1];
            // The pair (128, 17) becomes 128 * 256 + 17 = 32785, which is 0x8011. Python integers
            // are used, so large items cannot overflow.
            PyObject *prod = PyNumber_Multiply(hi.ptr(), nb::int_(256).ptr());
            if (!prod) throw nb::python_error();
            number = concat(nb::steal(prod), lo);
        }
        // In this shape code is a text source, not a number: a false value selects the general
        // text, and anything else must offer _getErrorText.
        nb::object text = truthy(code) ? code.attr(ID("_getErrorText"))(number) : error_msg(number);
        // The number taken from message is stored as the error's code; the code argument itself is
        // not kept.
        linquo_init(self, text, number);
        return;
    }
    if (PyLong_Check(code.ptr())) {
        linquo_init(self, message, code);
        return;
    }
    nb::object number;
    try {
        // The text is handed to the code object to find its number. The message stays as given
        // whether or not one is found.
        number = code.attr(ID("_getError"))(message);
    } catch (nb::python_error &e) {
        // Only the system's own errors mean "no number for this text" and end in -1. Any other
        // exception is passed on, so a programming mistake in the lookup stays visible.
        if (!e.matches(types().LinquoException)) throw;
        number = nb::int_(-1);
    }
    linquo_init(self, message, number);
}

void invalid_iodd_init(nb::handle self, nb::handle fn) {
    std::string msg = "Not a valid IODD: \"" + velkor::host::text_bytes(to_str(fn)) + "\"";
    message_init(self, velkor::host::text_from(msg));
}

void sim_not_plugged_init(nb::handle self, nb::handle message) {
    message_init(self, text_or_default(message, "Simulation device or master not plugged in"));
}

void not_available_init(nb::handle self, nb::handle message) {
    message_init(self, concat(message, nb::str(" not active")));
}

// Reuses the parent's wording with a fixed subject, giving "IO-Link not active".
void no_iolink_init(nb::handle self) { not_available_init(self, nb::str("IO-Link")); }

// Creates one exception class whose constructor is init; extra holds the argument names and
// defaults for it. The returned handle owns a reference that is not given back, so the class stays
// alive for the type table.
template <typename F, typename... Extra>
nb::handle make(nb::module_ &m, const char *name, nb::handle base, F &&init, const Extra &...extra) {
    ClassBuilder c(m, name, {base});
    c.def("__init__", std::forward<F>(init), extra...);
    return c.type().release();
}

}  // namespace

// Order matters: make receives the base as a plain handle at the time of the call, so a base has
// to be created and stored before the classes derived from it.
void define_errors(nb::module_ &m) {
    Types &t = types();
    auto msg = nb::arg("message");
    t.NotImplementedAbstract = make(m, "NotImplementedAbstract", PyExc_NotImplementedError,
                                    &not_implemented_abstract_init);
    t.NotImplementedYet = make(m, "NotImplementedYet", PyExc_NotImplementedError,
                               &not_implemented_yet_init, nb::arg("message") = "");
    t.LinquoException = make(m, "LinquoException", PyExc_Exception, &linquo_init, msg,
                             nb::arg("code") = -1);
    nb::handle L = t.LinquoException;
    // Classes sharing message_init behave alike and differ only in type, which is what callers
    // select on when catching.
    t.NonConformIoddException = make(m, "NonConformIoddException", L, &message_init, msg);
    t.IoddCollectionException = make(m, "IoddCollectionException", L, &message_init, msg);
    t.DriverException = make(m, "DriverException", L, &message_init, msg);
    nb::handle D = t.DriverException;
    t.InvalidDataException = make(m, "InvalidDataException", D, &message_init, msg);
    t.CouldNotOpenMasterException = make(m, "CouldNotOpenMasterException", D, &message_init, msg);
    t.InvalidCallException = make(m, "InvalidCallException", D, &invalid_call_init, msg);
    t.MasterException = make(m, "MasterException", D, &master_exception_init, nb::arg("address"),
                             nb::arg("bytesdata"));
    // Derives from LinquoException directly, so a handler for DriverException does not catch it or
    // its subclass MasterNotConnectedException.
    t.NotConnectedException =
        make(m, "NotConnectedException", L, &fixed_init<&kNotConnected>);
    t.MasterNotConnectedException = make(m, "MasterNotConnectedException", t.NotConnectedException,
                                         &fixed_init<&kMasterNotConnected>);
    t.NotSupportedError = make(m, "NotSupportedError", D, &not_supported_init,
                               nb::arg("message") = nb::none(), nb::arg("name") = nb::none());
    t.CommunicationFailedError =
        make(m, "CommunicationFailedError", D, &fixed_init<&kCommFailed>);
    t.MasterMalfunctionException = make(m, "MasterMalfunctionException", D, &master_malfunction_init,
                                        nb::arg("masterDrv"));
    t.CommException = make(m, "CommException", D, &message_init, msg);
    t.RequestException =
        make(m, "RequestException", D, &request_init, msg, nb::arg("code") = 0);
    // Unlike its parent, it declares no default for code, so the caller has to supply one.
    t.PermissionDeniedException = make(m, "PermissionDeniedException", t.RequestException,
                                       &request_init, msg, nb::arg("code"));
    t.IOLinkException = make(m, "IOLinkException", L, &iolink_init, msg, nb::arg("code"));
    t.InvalidIoddException = make(m, "InvalidIoddException", L, &invalid_iodd_init, nb::arg("fn"));
    t.NotSupportedBySimDeviceException = make(m, "NotSupportedBySimDeviceException", L,
                                              &fixed_init<&kNotSupportedBySim>);
    t.SimNotPluggedinException = make(m, "SimNotPluggedinException", L, &sim_not_plugged_init,
                                      nb::arg("message") = "");
    t.NotSimulatorException = make(m, "NotSimulatorException", L, &fixed_init<&kNotSimulator>);
    t.NotAvailableException = make(m, "NotAvailableException", L, &not_available_init, msg);
    t.NoIoLinkException = make(m, "NoIoLinkException", t.NotAvailableException, &no_iolink_init);
    t.IndexUnavailableException = make(m, "IndexUnavailableException", L, &message_init, msg);
    t.TTimeException = make(m, "TTimeException", L, &message_init, msg);
    t.RecordFieldException = make(m, "RecordFieldException", L, &message_init, msg);
    t.BlockParameterException = make(m, "BlockParameterException", L, &message_init, msg);
    // Common base of the block parameter errors below, so one except clause can cover them all.
    nb::handle B = t.BlockParameterException;
    t.BlockParameterNotAllowedException =
        make(m, "BlockParameterNotAllowedException", B, &fixed_init<&kBpNotAllowed>);
    t.BlockParameterAlreadyActiveException =
        make(m, "BlockParameterAlreadyActiveException", B, &fixed_init<&kBpAlreadyActive>);
    t.BlockParameterWritingNotActiveException =
        make(m, "BlockParameterWritingNotActiveException", B, &fixed_init<&kBpWritingNotActive>);
    t.BlockParameterReadingNotActiveException =
        make(m, "BlockParameterReadingNotActiveException", B, &fixed_init<&kBpReadingNotActive>);
}

}  // namespace velkor::toolkin
