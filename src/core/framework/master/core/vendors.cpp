// PortmastDriver: the IO-Link vendor-ID table, one per process in class
// attributes: loaded from the package copy or the user copy (whichever is
// newer) and replaceable by the published table, downloaded and installed as
// the user copy.
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::master_core {

using namespace velkor::host;

namespace {

// Namespace of DocumentInfo in the published table.
constexpr const char *kDocumentInfo = "{http://www.profibus.com/Document}DocumentInfo";

nb::handle pm() { return types().PortmastDriver; }
nb::handle os_path() { return host_module("os.path"); }

// The file name of every copy: the last path element of the download address.
nb::object table_file_name() {
    nb::object url = get_attr(pm(), ID("_vendorUrl"));
    nb::object path = get_attr(host_module("urllib.parse").attr(ID("urlsplit"))(url), ID("path"));
    return path.attr(ID("rsplit"))(nb::str("/"), 1)[nb::int_(-1)];
}

// The package copy lives in the package's data folder.
nb::object package_dir() {
    nb::object here = os_path().attr(ID("dirname"))(get_attr(types().module, ID("__file__")));
    return os_path().attr(ID("join"))(here, nb::str("data"));
}

nb::object user_file() {
    return os_path().attr(ID("join"))(get_attr(pm(), ID("_userDir")), table_file_name());
}

nb::object document_info(nb::handle root) {
    nb::object info = root.attr(ID("find"))(nb::str(kDocumentInfo));
    if (!info.is_none()) return info;
    // A table whose document information carries another namespace: the
    // first element, when it is one.
    nb::object first = nb::none();
    for (nb::handle child : root) {
        first = nb::borrow(child);
        break;
    }
    if (!first.is_none()) {
        nb::object tag = get_attr(first, ID("tag"));
        if (PyUnicode_Check(tag.ptr()) && truthy(tag.attr(ID("endswith"))(nb::str("DocumentInfo"))))
            return first;
    }
    raise(velkor::toolkin::types().LinquoException,
          "Could not find DocumentInfo in Vendor ID file");
}

nb::object read_vendor_list_ex(nb::handle file, nb::handle path) {
    nb::object name;
    if (truthy(file)) {
        name = nb::borrow(file);
    } else {
        nb::object dir = truthy(path) ? nb::borrow(path) : package_dir();
        name = os_path().attr(ID("join"))(dir, table_file_name());
        if (!truthy(os_path().attr(ID("exists"))(name))) return nb::make_tuple(0, nb::none());
    }
    nb::object root = host_module("xml.etree.ElementTree").attr(ID("parse"))(name).attr(ID("getroot"))();
    nb::object ns = get_attr(types().Toolkin, ID("getRootNamespace"))(root);
    nb::object version = to_int(get_attr(document_info(root), ID("attrib"))[nb::str("Version")]);

    nb::object nameInfo = ns + nb::str("ManufacturerInfo/") + ns + nb::str("ManufacturerName");
    nb::dict table;
    for (nb::handle m : root.attr(ID("findall"))(ns + nb::str("Manufacturer"))) {
        nb::object id = to_int(get_attr(m, ID("attrib"))[nb::str("ID")]);
        table[id] = get_attr(m.attr(ID("find"))(nameInfo), ID("text"));
    }
    return nb::make_tuple(version, table);
}

void read_vendor_list() {
    if (truthy(get_attr(pm(), ID("_vendors")))) return;
    nb::object readEx = get_attr(pm(), ID("_readVendorListEx"));
    nb::object copy = readEx();
    nb::object user = readEx(nb::arg("path") = get_attr(pm(), ID("_userDir")));
    if (less(copy[0], user[0])) copy = user;
    set_attr(pm(), ID("_vendors"), copy[1]);
    set_attr(pm(), ID("_vendorsVersion"), copy[0]);
}

void clear_vendor_list() {
    set_attr(pm(), ID("_vendors"), nb::dict());
    set_attr(pm(), ID("_vendorsVersion"), nb::int_(0));
}

void delete_user_vendor_list() {
    nb::object file = user_file();
    if (truthy(os_path().attr(ID("exists"))(file))) host_module("os").attr(ID("remove"))(file);
}

[[noreturn]] void download_failed(nb::handle why) {
    raise(velkor::toolkin::types().LinquoException,
          percent_format(nb::str("Failed to download vendor ID table: %s"), nb::make_tuple(why)));
}

// The published table as bytes; only an answer with status 200 counts.
nb::object download(nb::handle url) {
    nb::object pool = get_attr(types().Toolkin, ID("_http"));
    nb::object response;
    try {
        response = pool.attr(ID("request"))(nb::str("GET"), url);
    } catch (nb::python_error &e) {
        nb::handle exc = nb::getattr(host_module("urllib3"), "exceptions");
        if (!e.matches(nb::getattr(exc, "MaxRetryError"))) throw;
        download_failed(to_str(e.value()));
    }
    nb::object status = get_attr(response, ID("status"));
    if (!equal(status, nb::int_(200)))
        download_failed(percent_format(nb::str("%s %s"),
                                       nb::make_tuple(status, get_attr(response, ID("reason")))));
    return get_attr(response, ID("data"));
}

// Writes the body to a new private file (created exclusively, readable by
// this user only) in `dir`, or in the system's temporary folder when `dir`
// is None, and returns its path.
nb::object write_private_file(nb::handle dir, nb::handle body) {
    nb::handle os = host_module("os");
    nb::object prefix = nb::str(".") + table_file_name() + nb::str(".");
    nb::object made = host_module("tempfile").attr(ID("mkstemp"))(
        nb::arg("prefix") = prefix, nb::arg("suffix") = ".part", nb::arg("dir") = dir);
    nb::object path = made[1];
    nb::object f = os.attr(ID("fdopen"))(made[0], nb::str("wb"));
    try {
        f.attr(ID("write"))(body);
        f.attr(ID("flush"))();
        os.attr(ID("fsync"))(f.attr(ID("fileno"))());
    } catch (nb::python_error &) {
        f.attr(ID("close"))();
        os.attr(ID("unlink"))(path);
        throw;
    }
    f.attr(ID("close"))();
    return path;
}

void remove_quietly(nb::handle file) {
    try {
        host_module("os").attr(ID("unlink"))(file);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

bool update_vendor_list(nb::handle checkOnly) {
    nb::object body = download(get_attr(pm(), ID("_vendorUrl")));
    nb::object file = write_private_file(get_attr(pm(), ID("_userDir")), body);
    bool installed = false;
    try {
        // The download is read as a table before anything is installed.
        nb::object version = get_attr(pm(), ID("_readVendorListEx"))(nb::arg("file") = file)[0];
        get_attr(pm(), ID("_readVendorList"))();
        bool newer = less(get_attr(pm(), ID("_vendorsVersion")), version);
        if (newer && !truthy(checkOnly)) {
            // One rename replaces the user copy: readers see the old or the
            // new table, never a partial one.
            host_module("os").attr(ID("replace"))(file, user_file());
            installed = true;
            set_attr(pm(), ID("_vendors"), nb::dict());
            get_attr(pm(), ID("_readVendorList"))();
        }
        if (!installed) remove_quietly(file);
        return newer;
    } catch (nb::python_error &) {
        if (!installed) remove_quietly(file);
        throw;
    }
}

}  // namespace

void fill_vendors(ClassBuilder &c) {
    c.def_static("clearVendorList", &clear_vendor_list);
    c.def_static("_readVendorList", &read_vendor_list);
    c.def_static("_readVendorListEx", &read_vendor_list_ex, nb::arg("file") = nb::none(),
                 nb::arg("path") = nb::none());
    c.def_static("deleteUserVendorList", &delete_user_vendor_list);
    c.def_static("_updateVendorList", &update_vendor_list, nb::arg("checkOnly") = false);
}

}  // namespace velkor::framework::master_core
