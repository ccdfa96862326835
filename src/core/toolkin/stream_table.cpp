// ProcessDataStreamTable: the table printer's table that a process-data
// stream fills, one row per sample (time stamp first, then the data cells),
// with properties that cut the rows into time stamps and values.
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// A data column's header is "<name> (<type>)": the type is the text in the
// last complete parentheses, the name the text before the last " (".
nb::handle header_pattern(bool type) {
    static PyObject *const type_re = [] {
        return host_module("re").attr("compile")(R"(.*\((.*)\))").release().ptr();
    }();
    static PyObject *const name_re = [] {
        return host_module("re").attr("compile")(R"((.*) \(.*\))").release().ptr();
    }();
    return type ? type_re : name_re;
}

nb::object header_part(nb::handle header, bool type) {
    nb::object match = header_pattern(type).attr(ID("match"))(header);
    if (match.is_none()) {
        nb::object text = nb::str("Invalid stream table header ") + velkor::host::repr(header) +
                          nb::str(": expected \"<name> (<type>)\"");
        raise(PyExc_ValueError, text);
    }
    return match.attr(ID("group"))(1);
}

void table_init(nb::handle self, nb::handle fieldNames) {
    nb::getattr(host_class("prettytable", "PrettyTable"), "__init__")(self, fieldNames);
    nb::list types, names;
    bool time_column = true;
    for (nb::handle header : fieldNames) {
        if (time_column) {  // the time stamps' header is not examined
            time_column = false;
            continue;
        }
        types.append(header_part(header, true));
        names.append(header_part(header, false));
    }
    set_attr(self, ID("_types"), types);
    set_attr(self, ID("_names"), names);
}

// The rows as the table printer gives them: a list of lists.
nb::object rows_of(nb::handle self) {
    nb::object rows = get_attr(self, ID("rows"));
    PyObject *fast = PySequence_Fast(rows.ptr(), "rows must be a sequence");
    if (!fast) throw nb::python_error();
    return nb::steal(fast);
}

nb::object cell(nb::handle row, Py_ssize_t i) {
    PyObject *r = PySequence_GetItem(row.ptr(), i);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new list with `f(row)` for every row, in row order.
template <typename F>
nb::list per_row(nb::handle self, F &&f) {
    nb::object rows = rows_of(self);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.ptr());
    PyObject **items = PySequence_Fast_ITEMS(rows.ptr());
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(f(nb::handle(items[i])));
    return out;
}

nb::object types_of(nb::handle self) { return get_attr(self, ID("_types")); }
nb::object names_of(nb::handle self) { return get_attr(self, ID("_names")); }

bool is_dict(nb::handle self) { return nb::len(names_of(self)) >= 2; }

bool is_raw(nb::handle self) {
    if (truthy(get_attr(self, ID("isDict")))) return false;
    PyObject *eq = PyObject_RichCompare(cell(types_of(self), 0).ptr(), nb::str("bytes").ptr(), Py_EQ);
    if (!eq) throw nb::python_error();
    return truthy(nb::steal(eq));
}

nb::object header_names(nb::handle self) { return get_attr(self, ID("field_names")); }

nb::list datetimes(nb::handle self) {
    return per_row(self, [](nb::handle row) { return cell(row, 0); });
}

// Date-and-time stamps reduced to their time of day; other stamps unchanged.
nb::list times(nb::handle self) {
    nb::handle datetime = host_class("datetime", "datetime");
    return per_row(self, [datetime](nb::handle row) {
        nb::object stamp = cell(row, 0);
        return is_instance(stamp, datetime) ? stamp.attr(ID("time"))() : stamp;
    });
}

nb::list times_str(nb::handle self) {
    return per_row(self, [](nb::handle row) { return nb::object(to_str(cell(row, 0))); });
}

// The printer's `rows` is a copy of its row list: count its own list when it
// has one, so that counting stays cheap while a stream grows the table.
Py_ssize_t row_count(nb::handle self) {
    nb::object own = get_attr_opt(self, ID("_rows"));
    if (own.is_valid() && PyList_CheckExact(own.ptr())) return PyList_GET_SIZE(own.ptr());
    return nb::len(get_attr(self, ID("rows")));
}

// Record data: one dictionary per row, data column name to cell; a single
// data column: its cell.
nb::list values(nb::handle self) {
    if (!truthy(get_attr(self, ID("isDict"))))
        return per_row(self, [](nb::handle row) { return cell(row, 1); });
    nb::object names = names_of(self);
    return per_row(self, [&names](nb::handle row) {
        nb::dict record;
        Py_ssize_t cells = nb::len(row);
        Py_ssize_t i = 0;
        for (nb::handle name : names) {
            if (++i >= cells) break;
            record[name] = cell(row, i);
        }
        return nb::object(record);
    });
}

}  // namespace

void define_stream_table(nb::module_ &m) {
    ClassBuilder c(m, "ProcessDataStreamTable", {host_class("prettytable", "PrettyTable")},
                   "Process data stream table: one row per sample, the time stamp first, then "
                   "the process data values.\n\n"
                   "Based on prettytable.PrettyTable; see the prettytable documentation for "
                   "further functionality.");
    c.def("__init__", &table_init, nb::arg("fieldNames"));
    c.def_property("types", &types_of, "List of stream process data field types");
    c.def_property("names", &names_of, "List of stream process data field names");
    c.def_property("isRaw", &is_raw, "Stream contains raw data");
    c.def_property("isDict", &is_dict, "Stream cointains record data (dict)");
    c.def_property("headerNames", &header_names, "List of header names");
    c.def_property("datetimes", &datetimes,
                   "List of process data time stamps (datetime, time or str)\n\n"
                   "Corresponds to first table column (time).");
    c.def_property("times", &times,
                   "List of process data time stamps (time or str)\n\n"
                   "Corresponds to first table column (time).");
    c.def_property("timesStr", &times_str,
                   "List of process data time stamps (str)\n\n"
                   "Corresponds to first table column (time).");
    c.def_property("count", &row_count, "Number of entries (int)");
    c.def_property("values", &values,
                   "List of process data values\n\n"
                   "Multiple column values are converted to dictionaries (dict).");
    c.def("__len__", &row_count);
    types().ProcessDataStreamTable = c.type().release();
}

}  // namespace velkor::toolkin
