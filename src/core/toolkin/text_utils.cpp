// Text, file, XML and version utilities: a value cut out of text lines, the
// SHA-256 digest of a file, XML namespace parts, and a package version report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "proto/sha256.hpp"
#include "toolkin/toolkin.hpp"
#include "toolkin/value_ops.hpp"
#include "host/thread_exit.hpp"
#include "transport/interrupt.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// --- find_line_data ------------------------------------------------------------

// A count argument as range() takes it.
Py_ssize_t count_of(nb::handle n) {
    nb::object index = check(PyNumber_Index(n.ptr()));
    Py_ssize_t r = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

nb::object line_at(nb::handle lines, Py_ssize_t i) {
    nb::object pos = check(PyLong_FromSsize_t(i));
    return check(PyObject_GetItem(lines.ptr(), pos.ptr()));
}

Py_ssize_t find_in(nb::handle text, nb::handle what, Py_ssize_t start) {
    nb::object pos = text.attr(ID("find"))(what, start);
    Py_ssize_t r = PyLong_AsSsize_t(pos.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

nb::object find_line_data(nb::handle lines, nb::handle name, nb::handle addLines,
                          nb::handle prefix, nb::handle suffix, nb::handle maxLines) {
    Py_ssize_t count = length(lines);
    nb::object stop = check(PyNumber_Subtract(nb::int_(count).ptr(), addLines.ptr()));
    Py_ssize_t last = count_of(stop);
    Py_ssize_t add = count_of(addLines);
    for (Py_ssize_t i = 0; i < last; ++i) {
        if (!contains(line_at(lines, i), name)) continue;
        Py_ssize_t tries = count_of(maxLines);
        for (Py_ssize_t j = 0; j < tries; ++j) {
            Py_ssize_t first = i + add + j;
            nb::object text = line_at(lines, first);
            Py_ssize_t pos = find_in(text, prefix, 0);
            if (pos < 0) continue;
            Py_ssize_t start = pos + length(prefix);
            // The value may run on over the following lines: each further
            // search first appends the next line, with no separator.
            for (Py_ssize_t k = 0; k < tries; ++k) {
                if (k) text = check(PyNumber_Add(text.ptr(), line_at(lines, first + k).ptr()));
                Py_ssize_t end = find_in(text, suffix, start);
                if (end >= 0)
                    return check(PySequence_GetSlice(text.ptr(), start, end)).attr(ID("strip"))();
            }
        }
    }
    return nb::none();
}

// --- filesha256 ----------------------------------------------------------------

constexpr Py_ssize_t kDefaultBlock = 1 << 20;
constexpr Py_ssize_t kLargestBlock = 16 << 20;

struct Digest {
    int open_error = 0;  // reported with the file name, as open() does
    int read_error = 0;
    std::array<std::uint8_t, 32> value{};
};

// The file's descriptor, closed however the digest ends (a signal
// handler's error included).
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// How often a digest that never waits (a device that always has data) looks
// for a signal whose handler has not run yet.
constexpr auto kSignalLook = std::chrono::milliseconds(20);

// Run with the GIL released.  A signal that interrupts the open or a read
// runs the host's handlers (as the host's own file calls do): one that
// returns lets the digest go on, one that raises ends it with its error.
// Between reads that do not wait, pending handlers run every kSignalLook.
Digest digest_file(const char *path, Py_ssize_t block) {
    Digest d;
    OpenFile file;
    for (;;) {
        file.fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (file.fd >= 0 || errno != EINTR) break;
        velkor::transport::check_interrupt();
    }
    if (file.fd < 0) {
        d.open_error = errno;
        return d;
    }
    int fd = file.fd;
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        d.open_error = EISDIR;
        return d;
    }
    // A small file needs no large buffer; the reads end at end of file anyway.
    Py_ssize_t size = block;
    if (known && S_ISREG(st.st_mode))
        size = std::min<Py_ssize_t>(
            size, std::max<Py_ssize_t>((Py_ssize_t) st.st_size + 1, 4096));
    std::vector<std::uint8_t> buf((size_t) size);
    proto::Sha256 sha;
    auto nextLook = std::chrono::steady_clock::now() + kSignalLook;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            velkor::transport::check_interrupt();
            continue;
        }
        if (n < 0) {
            d.read_error = errno;
            break;
        }
        if (n == 0) break;
        sha.update(buf.data(), (size_t) n);
        if (auto t = std::chrono::steady_clock::now(); t >= nextLook) {
            velkor::transport::check_interrupt();
            nextLook = t + kSignalLook;
        }
    }
    d.value = sha.finish();
    return d;
}

// The size of each read.  A size of 0 or less (or None) reads the file in
// blocks of the default size: the digest is always that of the whole file.
Py_ssize_t block_size_of(nb::handle blockSize) {
    if (blockSize.is_none()) return kDefaultBlock;
    if (!PyIndex_Check(blockSize.ptr())) {
        PyErr_Format(PyExc_TypeError, "argument should be integer or None, not '%s'",
                     Py_TYPE(blockSize.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = PyNumber_AsSsize_t(blockSize.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (n <= 0) return kDefaultBlock;
    return std::min(n, kLargestBlock);
}

nb::object filesha256(nb::handle filename, nb::handle blockSize) {
    nb::object path = check(PyOS_FSPath(filename.ptr()));
    nb::object encoded = PyBytes_Check(path.ptr()) ? path
                                                   : check(PyUnicode_EncodeFSDefault(path.ptr()));
    const char *raw = PyBytes_AS_STRING(encoded.ptr());
    if (std::strlen(raw) != (size_t) PyBytes_GET_SIZE(encoded.ptr())) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw nb::python_error();
    }
    Py_ssize_t block = block_size_of(blockSize);
    // A signal that came since the call began (its handler not yet run) is
    // seen before the open, which may wait for good (a FIFO nobody writes)
    // and which only a signal that comes while it waits interrupts.
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
    Digest d;
    {
        velkor::host::ReleasedGil release;
        d = digest_file(raw, block);
    }
    if (d.open_error) {
        raise_object(nb::handle(PyExc_OSError)(d.open_error, error_message(d.open_error),
                                               path));
    }
    if (d.read_error) raise_os_error(d.read_error);
    return nb::bytes(d.value.data(), d.value.size());
}

// --- XML names -------------------------------------------------------------------

// The leading "{namespace}" of an element or attribute name, or "".
nb::object namespace_of(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%s'",
                     Py_TYPE(name.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t close = -1;
    if (n > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '{')
        close = PyUnicode_FindChar(name.ptr(), '}', 0, n, -1);
    if (close == -2) throw nb::python_error();
    if (close < 0) return nb::str("");
    return check(PyUnicode_Substring(name.ptr(), 0, close + 1));
}

nb::object get_root_namespace(nb::handle element) {
    return namespace_of(get_attr(element, ID("tag")));
}

nb::object get_root_schema(nb::handle element) {
    static PyObject *location = PyUnicode_InternFromString("schemaLocation");
    nb::object names = check(PyObject_GetIter(get_attr(element, ID("attrib")).ptr()));
    while (PyObject *raw = PyIter_Next(names.ptr())) {
        nb::object name = nb::steal(raw);
        nb::object ns = namespace_of(name);
        nb::object full = check(PyUnicode_Concat(ns.ptr(), location));
        if (equal(name, full)) return ns;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::str("");
}

// --- getModuleVersions ----------------------------------------------------------

// The installed version of a package, or an empty object when the package
// is not installed.
nb::object installed_version(nb::handle package) {
    nb::handle metadata = host_module("importlib.metadata");
    try {
        return metadata.attr(ID("version"))(package);
    } catch (nb::python_error &e) {
        if (!e.matches(metadata.attr(ID("PackageNotFoundError")))) throw;
        return nb::object();
    }
}

nb::object get_module_versions(nb::handle modules) {
    static PyObject *line = PyUnicode_InternFromString("%s = %s\n");
    nb::object lines = check(PyList_New(0));
    nb::object it = check(PyObject_GetIter(modules.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!truthy(item)) continue;
        nb::object name, version;
        if (is_instance(item, builtin(PyUnicode_Type))) {
            name = item;
            version = installed_version(item);
            if (!version.is_valid()) continue;  // not installed: no line
        } else {
            name = get_attr(item, ID("__name__"));
            version = get_attr_opt(item, ID("__version__"));
            if (!version.is_valid()) version = installed_version(name);
            if (!version.is_valid()) version = nb::str("unknown");
        }
        nb::object text = percent_format(line, nb::make_tuple(name, version));
        if (PyList_Append(lines.ptr(), text.ptr()) != 0) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return check(PyUnicode_Join(nb::str("").ptr(), lines.ptr()));
}

}  // namespace

void define_text_functions(nb::module_ &m) {
    module_def(m, "find_line_data", &find_line_data, nb::arg("lines").none(), nb::arg("name").none(),
                 nb::arg("addLines").none(), nb::arg("prefix").none(), nb::arg("suffix").none(),
                 nb::arg("maxLines").none() = 3, "Find data between prefix and suffix after a named line");
    module_def(m, "filesha256", &filesha256, nb::arg("filename").none(),
                 nb::arg("blockSize").none() = 1048576, "SHA-256 digest of a file");
    module_def(m, "getRootNamespace", &get_root_namespace, nb::arg("element").none(),
                 "Namespace of an XML element's name");
    module_def(m, "getRootSchema", &get_root_schema, nb::arg("element").none(),
                 "Namespace of an XML element's schemaLocation attribute");
    module_def(m, "getModuleVersions", &get_module_versions, nb::arg("modules").none(),
                 "Versions of modules and packages, one line each");
}

}  // namespace velkor::toolkin
