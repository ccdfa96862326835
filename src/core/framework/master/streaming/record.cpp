// PortmastDriver streaming: the preparation of a stream (its table and the
// optional recording file) and the recording file's row writer.
//
// The recording file is tab-separated UTF-8 text with CR LF line ends; the
// line layout and quoting are the recording-line engine's
// (proto/recording_line.hpp).  Values are written in the host's text form.
#include <string>
#include <string_view>
#include <vector>

#include "framework/master/streaming/internal.hpp"
#include "host/format.hpp"
#include "proto/recording_line.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/value_ops.hpp"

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

void writer_init(nb::handle self, nb::handle file) {
    put(self, ID("_file"), file);
    put(self, ID("_write"), get(file, ID("write")));
}

// One line: every value in its text form, then the engine's line.
void writer_writerow(nb::handle self, nb::handle row) {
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
    nb::object text = check(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t) line.size(), "strict"));
    get(self, ID("_write"))(text);
}

// ---- preparation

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
    nb::object file = get(self, ID("_pdFile"));
    put(self, ID("_pdFile"), nb::none());
    put(self, ID("_pdWriter"), nb::none());
    if (!file.is_none()) file.attr(ID("close"))();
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
        nb::object file = host_class("builtins", "open")(filename, truthy(append) ? "a" : "w",
                                                          nb::arg("encoding") = "utf-8",
                                                          nb::arg("newline") = "");
        drop_file(self);
        put(self, ID("_pdFile"), file);
        nb::object writer = make_recording_writer(file);
        put(self, ID("_pdWriter"), writer);
        if (!truthy(append)) writer.attr(ID("writerow"))(get(table, ID("field_names")));
    } else {
        // Nothing of an earlier stream's file may receive this stream's lines.
        drop_file(self);
    }
    put(self, ID("_pdTimeFormat"), format);
}

}  // namespace

nb::object field_text(nb::handle value) {
    if (value.is_none()) return nb::str("");
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return to_str(value);
}

nb::object make_recording_writer(nb::handle file) { return nb::borrow(g_writer_class)(file); }

void fill_stream_record(ClassBuilderRef c) {
    ClassBuilder w(hidden_scope(), "_RecordingWriter", {},
                   "Row writer of a process-data recording file (tab-separated, CR LF).");
    w.def("__init__", &writer_init, nb::arg("file"));
    w.def("writerow", &writer_writerow, nb::arg("row"));
    g_writer_class = w.type().release();

    c.def("_preparePdStream", &prepare_pd_stream, nb::arg("filename"), nb::arg("iodd"), nb::arg("format"),
          nb::arg("append") = false, nb::arg("plot") = nb::none());
}

}  // namespace velkor::framework::streaming
