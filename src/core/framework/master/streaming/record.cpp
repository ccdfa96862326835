// PortmastDriver streaming: the preparation of a stream (its table and the
// optional recording file) and the recording file's row writer.
//
// The recording file is tab-separated UTF-8 text with CR LF line ends; the
// line layout and quoting are the recording-line engine's
// (proto/recording_line.hpp).  Values are written in the host's text form.
// The writer's lines go to the file through a line sink of its own
// (transport/recording_sink.hpp), which keeps what a failing disk refuses
// until it takes it: the reader hands them over at the end of each call, the
// close of the recording writes the rest and reports lines it could not.
#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/master/streaming/internal.hpp"
#include "host/format.hpp"
#include "host/gil.hpp"
#include "proto/recording_line.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/value_ops.hpp"
#include "transport/recording_sink.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;

namespace {

nb::handle g_writer_class;

std::string_view utf8_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, static_cast<size_t>(n)};
}

using velkor::transport::RecordingSink;
using SinkLock = velkor::host::GilSafeLock<velkor::transport::ForkSafeLock<std::mutex>>;

const char *const kSinkName = "velkor.RecordingSink";

void destroy_sink(PyObject *capsule) {
    delete static_cast<std::shared_ptr<RecordingSink> *>(PyCapsule_GetPointer(capsule, kSinkName));
}

std::shared_ptr<RecordingSink> sink_or_null(nb::handle writer) {
    if (writer.is_none() || !PyObject_TypeCheck(writer.ptr(), (PyTypeObject *) g_writer_class.ptr())) return nullptr;
    nb::object capsule = get_attr_opt(writer, ID("_engine"));
    if (!capsule.is_valid() || !PyCapsule_IsValid(capsule.ptr(), kSinkName)) return nullptr;
    return *static_cast<std::shared_ptr<RecordingSink> *>(PyCapsule_GetPointer(capsule.ptr(), kSinkName));
}

std::shared_ptr<RecordingSink> sink_of(nb::handle writer) {
    std::shared_ptr<RecordingSink> sink = sink_or_null(writer);
    if (!sink) raise(PyExc_ValueError, "recording writer without its file");
    return sink;
}

void writer_init(nb::handle self, nb::handle file) {
    nb::object fd = file.attr(ID("fileno"))();
    auto sink = std::make_shared<RecordingSink>(velkor::host::as_int(fd));
    if (!sink->ok()) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    auto *held = new std::shared_ptr<RecordingSink>(std::move(sink));
    PyObject *capsule = PyCapsule_New(held, kSinkName, &destroy_sink);
    if (!capsule) {
        delete held;
        throw nb::python_error();
    }
    put(self, ID("_file"), file);
    put(self, ID("_engine"), nb::steal(capsule));
}

// One line: every value in its text form, then the engine's line.
void writer_writerow(nb::handle self, nb::handle row) {
    std::shared_ptr<RecordingSink> sink = sink_of(self);
    nb::object fast = check(PySequence_Fast(row.ptr(), "writerow() argument must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<nb::object> texts;
    std::vector<std::string_view> fields;
    texts.reserve(n);
    fields.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        texts.push_back(field_text(items[i]));
        fields.push_back(utf8_of(texts.back()));
    }
    std::string line = velkor::proto::recording_line(fields);
    bool due;
    {
        SinkLock hold(sink->mutex());
        due = sink->add_locked(line);
    }
    if (due) flush_recording_sink(*sink);
}

std::size_t writer_pending_limit(nb::handle self) {
    std::shared_ptr<RecordingSink> sink = sink_of(self);
    SinkLock hold(sink->mutex());
    return sink->limit_locked();
}

void writer_set_pending_limit(nb::handle self, std::size_t bytes) {
    std::shared_ptr<RecordingSink> sink = sink_of(self);
    SinkLock hold(sink->mutex());
    sink->set_limit_locked(bytes);
}

// The count of lost lines as the report names them, with the file's name.
nb::object lost_text(nb::handle file, std::size_t lost) {
    nb::object name = get_attr_opt(file, ID("name"));
    return percent_format(nb::str("Recording file %r: %d lines not written"),
                          nb::make_tuple(name.is_valid() ? name : nb::none(), lost));
}

// How long the close waits for a reader that does not take the last lines.
constexpr double kDrainBound = 1.0;

// The writer's end: its last lines written, its descriptor closed.  A final
// write the disk refuses is that disk's error, with a note naming the lines
// lost; lines dropped while the disk refused them earlier are warned of.
// A reader that does not take the last lines (a stalled FIFO) is waited for
// up to kDrainBound when `drain` says so, and a signal handler that raises
// ends that wait: its error, with the note, is the result.  What the file
// has not taken by then is lost and counted.  The error to raise, or an
// invalid object.
nb::object close_sink(nb::handle writer, nb::handle file, bool drain) {
    std::shared_ptr<RecordingSink> sink = sink_or_null(writer);
    if (!sink) return nb::object();
    bool whole;
    std::size_t lost;
    int error;
    std::exception_ptr cut;
    {
        velkor::host::ReleasedGil release;
        if (drain) {
            try {
                sink->drain(kDrainBound);
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                cut = std::current_exception();
            }
        }
        std::lock_guard<velkor::transport::ForkSafeLock<std::mutex>> hold(sink->mutex());
        whole = sink->close_locked();
        lost = sink->dropped_locked();
        error = sink->error_locked();
    }
    if (cut) {
        try {
            std::rethrow_exception(cut);
        } catch (nb::python_error &err) {
            nb::object value = nb::borrow(err.value());
            if (lost) {
                nb::error_scope keep;
                try {
                    value.attr("add_note")(lost_text(file, lost));
                } catch (nb::python_error &) {
                }
            }
            return value;
        }
    }
    if (lost == 0) return nb::object();
    try {
        nb::object text = lost_text(file, lost);
        if (!whole) {
            nb::object name = get_attr_opt(file, ID("name"));
            errno = error ? error : EIO;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.is_valid() ? name.ptr() : nullptr);
            nb::python_error err;
            nb::object value = nb::borrow(err.value());
            value.attr("add_note")(text);
            return value;
        }
        nb::object reason = nb::str("");
        if (error) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            nb::python_error err;
            reason = percent_format(nb::str(" (%s)"), nb::make_tuple(to_str(err.value())));
        }
        host_module("warnings").attr(ID("warn"))(concat(text, reason), nb::handle(PyExc_RuntimeWarning), 2);
    } catch (nb::python_error &err) {
        return nb::borrow(err.value());
    }
    return nb::object();
}

// ---- preparation

// How long a stream's start waits for a process to open its FIFO for reading.
constexpr double kReaderWait = 1.0;

// Opens the recording target `path` for writing (see
// transport::open_recording_target): a FIFO without reader is waited for
// up to `seconds`.  A failure is the system's OSError naming the path, a
// FIFO still without reader with a note that says so.
int open_target(nb::handle path, int flags, double seconds) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw nb::python_error();
    nb::object encoded = nb::steal(raw);
    const char *p = PyBytes_AS_STRING(raw);
    int fd, error;
    bool noReader;
    {
        velkor::host::ReleasedGil release;
        fd = velkor::transport::open_recording_target(p, flags, 0666, seconds);
        error = errno;
        noReader = fd < 0 && error == ENXIO && velkor::transport::is_fifo(p);
    }
    if (fd >= 0) return fd;
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    nb::python_error err;
    if (noReader)
        nb::borrow(err.value()).attr("add_note")(
            percent_format(nb::str("Recording file %r: no process opened the FIFO for reading within %g s"),
                           nb::make_tuple(path, nb::float_(seconds))));
    throw std::move(err);
}

// builtins.open's opener of a recording file: never blocks in the open.
int open_without_wait(nb::handle path, int flags) { return open_target(path, flags, 0); }

nb::object header_entry(nb::handle name, nb::handle type) {
    return percent_format(nb::str("%s (%s)"), nb::make_tuple(to_str(name), to_str(type)));
}

// Refuses plot entries whose data names the stream does not have.
void check_plot_names(nb::handle plot, nb::handle pdef, Py_ssize_t columns) {
    nb::list ynames;
    ynames.append(nb::str("index"));
    ynames.append(nb::str("value"));
    if (columns >= 3) {
        nb::object record = pdef[nb::str("record")];
        for (nb::handle name : record) ynames.append(name);
    }
    nb::list xnames;
    for (const char *x : {"time", "seconds", "minutes"}) xnames.append(nb::str(x));
    for (nb::handle y : ynames) xnames.append(y);

    nb::object it = check(PyObject_GetIter(plot.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object head = check(PySequence_GetSlice(entry.ptr(), 0, 3));
        nb::object xyz = check(PySequence_Tuple(head.ptr()));
        if (PyTuple_GET_SIZE(xyz.ptr()) != 3) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)",
                         PyTuple_GET_SIZE(xyz.ptr()));
            throw nb::python_error();
        }
        nb::handle x = PyTuple_GET_ITEM(xyz.ptr(), 1), y = PyTuple_GET_ITEM(xyz.ptr(), 2);
        if (!x.is_none() && !velkor::toolkin::is_list(x) && !velkor::host::contains(xnames, x))
            raise(PyExc_ValueError, concat(concat(nb::str("Invalid x-data name: '"), to_str(x)), nb::str("'")));
        if (!velkor::host::contains(ynames, y)) raise(PyExc_ValueError, concat(concat(nb::str("Invalid y-data name: '"), to_str(y)), nb::str("'")));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// Closes a recording file left attached and detaches it.
void drop_file(nb::handle self) {
    nb::object failed = close_recording(self);
    if (failed.is_valid()) raise_object(failed);
}

void prepare_pd_stream(nb::handle self, nb::handle filename, nb::handle iodd, nb::handle format,
                       nb::handle append, nb::handle plot) {
    if (truthy(get(self, ID("_pdTimer"))))
        raise(velkor::toolkin::types().LinquoException, "Process data streaming already running");

    nb::object pdef = nb::none();
    if (truthy(iodd)) {
        nb::object selection = iodd.attr(ID("getProcessDataSelection"))();
        pdef = iodd.attr(ID("_getProcessDataInfoEx"))(selection, "in");
        if (!truthy(pdef))
            raise(velkor::toolkin::types().LinquoException, "No process data in definition available");
    }

    nb::list header;
    header.append(nb::str("time"));
    if (pdef.is_none()) {
        header.append(nb::str("PD (bytes)"));
    } else if (master_core::equal(pdef[nb::str("type")], nb::str("RecordT"))) {
        velkor::toolkin::for_items(pdef[nb::str("record")], [&](nb::handle name, nb::handle field) {
            header.append(header_entry(name, field[nb::str("type")]));
        });
    } else {
        header.append(header_entry(pdef[nb::str("name")], pdef[nb::str("type")]));
    }

    if (truthy(plot)) check_plot_names(plot, pdef, nb::len(header));

    nb::object table = velkor::toolkin::types().ProcessDataStreamTable(header);
    put(self, ID("_pdTable"), table);

    if (truthy(filename)) {
        static nb::handle opener = host_function(&open_without_wait).release();
        nb::object file = host_class("builtins", "open")(filename, truthy(append) ? "a" : "w",
                                                          nb::arg("encoding") = "utf-8", nb::arg("newline") = "",
                                                          nb::arg("opener") = opener);
        drop_file(self);
        put(self, ID("_pdFile"), file);
        nb::object writer = make_recording_writer(file);
        put(self, ID("_pdWriter"), writer);
        if (!truthy(append)) {
            writer.attr(ID("writerow"))(get(table, ID("field_names")));
            flush_recording(writer);
        }
    } else {
        // Nothing of an earlier stream's file may receive this stream's lines.
        drop_file(self);
    }
    put(self, ID("_pdTimeFormat"), format);
}

}  // namespace

RecordingReaderHeld::RecordingReaderHeld(nb::handle filename) {
    if (!PyUnicode_Check(filename.ptr()) || PyUnicode_GetLength(filename.ptr()) == 0) return;
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(filename.ptr(), &raw)) throw nb::python_error();
    nb::object encoded = nb::steal(raw);
    bool fifo;
    {
        velkor::host::ReleasedGil release;
        fifo = velkor::transport::is_fifo(PyBytes_AS_STRING(raw));
    }
    if (fifo) fd_ = open_target(filename, O_WRONLY | O_CLOEXEC, kReaderWait);
}

RecordingReaderHeld::~RecordingReaderHeld() {
    if (fd_ >= 0) ::close(fd_);
}

nb::object field_text(nb::handle value) {
    if (value.is_none()) return nb::str("");
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return to_str(value);
}

nb::object make_recording_writer(nb::handle file) { return nb::borrow(g_writer_class)(file); }

void flush_recording_sink(RecordingSink &sink) {
    velkor::host::ReleasedGil release;
    std::lock_guard<velkor::transport::ForkSafeLock<std::mutex>> hold(sink.mutex());
    sink.flush_locked();
}

std::shared_ptr<RecordingSink> recording_sink(nb::handle writer) { return sink_or_null(writer); }

void flush_recording(nb::handle writer) {
    if (std::shared_ptr<RecordingSink> sink = sink_or_null(writer)) flush_recording_sink(*sink);
}

nb::object close_recording(nb::handle self, bool drain) {
    nb::object file = get(self, ID("_pdFile"));
    nb::object writer = get(self, ID("_pdWriter"));
    put(self, ID("_pdFile"), nb::none());
    put(self, ID("_pdWriter"), nb::none());
    nb::object failed = close_sink(writer, file, drain);
    if (file.is_none()) return failed;
    try {
        file.attr(ID("close"))();
    } catch (nb::python_error &err) {
        if (!failed.is_valid()) failed = nb::borrow(err.value());
    }
    return failed;
}

void close_recording_quietly(nb::handle self) {
    nb::error_scope keep;
    try {
        (void) close_recording(self, false);
    } catch (nb::python_error &) {
    }
}

void fill_stream_record(ClassBuilderRef c) {
    ClassBuilder w(hidden_scope(), "_RecordingWriter", {},
                   "Row writer of a process-data recording file (tab-separated, CR LF).");
    w.def("__init__", &writer_init, nb::arg("file"));
    w.def("writerow", &writer_writerow, nb::arg("row"));
    // Bytes a refusing disk may leave in memory before lines are dropped.
    w.def_property("_pendingLimit", &writer_pending_limit, &writer_set_pending_limit);
    g_writer_class = w.type().release();

    c.def("_preparePdStream", &prepare_pd_stream, nb::arg("filename"), nb::arg("iodd"), nb::arg("format"),
          nb::arg("append") = false, nb::arg("plot") = nb::none());
}

}  // namespace velkor::framework::streaming
