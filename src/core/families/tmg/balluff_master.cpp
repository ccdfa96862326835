// BalluffMasterDriver: a TMG network master with a web server of its own.
// Its identification, network settings, web version, uptime and free flash
// come from the pages of three web-interface generations (2013, 2016, 2017)
// into the master information; its command set follows the web version.
#include "families/tmg/tmg_ip_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::registry;

namespace {

// Scrapes a master's web pages into one dictionary: helpers fetch a page and split it into lines,
// a label search pulls single values out, and the readers collect them. Page and label lookups go
// through attributes of self, so a subclass can replace them. Reading the front page leaves
// _FwMode and _strSysUptime on the object; the log page needs the latter, so the web server
// information is read before it. The constructor then chooses the command set from the Web Version
// entry of _masterInfo.
velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }
nb::object url(nb::handle self, nb::handle addr) { return concat(nb::str(address_of(self)), addr); }

// Each label is also the key of its value in the result, except Order Code. All of them must be on
// the page: one that is not found fails the whole reading.
const char *const kLabels2013[] = {"Order Code",        "Module Description", "Module Location",   "Firmware Revision",
                                   "Hardware Revision", "Device name",        "IP Address",        "Subnet Mask",
                                   "Gateway Address",   "MAC Address",        "Link Speed Port 1", "Link Speed Port 2"};
// The keys differ from the older set: Name, Location and Station name replace Module Description,
// Module Location and Device name, and Contact is added. Code that reads the result has to expect
// either set.
const char *const kLabels2016[] = {"Order Code",      "Name",        "Location",          "Contact",
                                   "Firmware Revision", "Hardware Revision", "Station name", "IP Address",
                                   "Subnet Mask",     "Gateway Address", "MAC Address",   "Link Speed Port 1",
                                   "Link Speed Port 2"};

// ---- page access

nb::object lines_of(nb::handle body, const char *encoding, const char *errors) {
    return body.attr("decode")(encoding, errors).attr("splitlines")();
}

// With strict errors one undecodable byte raises and the page is lost; the front page is therefore
// read as ASCII with such bytes ignored.
nb::object get_html(nb::handle self, nb::handle addr, nb::handle encoding, nb::handle errors) {
    nb::object r = base_of(self).attr(ID("getHttp"))(url(self, addr), nb::none());
    return get_attr(r, ID("data")).attr("decode")(encoding, errors).attr("splitlines")();
}

// The POST body: text as UTF-8, a mapping as form fields in its order,
// bytes unchanged.
nb::object post_body(nb::handle data) {
    if (PyUnicode_Check(data.ptr())) return data.attr("encode")("utf-8");
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) return nb::borrow(data);
    // urlencode returns text, whereas the branches above yield bytes or a bytearray. It also takes
    // a sequence of pairs.
    return host_module("urllib.parse").attr("urlencode")(data);
}

nb::object post_html_raw(nb::handle self, nb::handle addr, nb::handle data, nb::handle auth) {
    nb::object headers = nb::none();
    if (!auth.is_none()) {
        // The pair ("user", "pw") becomes "user:pw", the form that make_headers expects for
        // basic_auth. Without auth the headers stay None.
        nb::object credentials = concat(concat(to_str(item_of(auth, 0)), nb::str(":")), to_str(item_of(auth, 1)));
        nb::kwargs kw;
        kw["basic_auth"] = credentials;
        headers = host_module("urllib3").attr("make_headers")(**kw);
    }
    return base_of(self).attr(ID("postHttp"))(url(self, addr), post_body(data), headers);
}

nb::object post_html(nb::handle self, nb::handle addr, nb::handle data, nb::handle auth) {
    nb::object r = self.attr(ID("_postHtmlRaw"))(addr, data, auth);
    return lines_of(get_attr(r, ID("data")), "utf-8", "strict");
}

nb::object get_json(nb::handle self, nb::handle addr) {
    nb::object r = base_of(self).attr(ID("getHttp"))(url(self, addr), nb::none());
    nb::object text = get_attr(r, ID("data")).attr("decode")("utf-8", "strict");
    nb::kwargs kw;
    // The hook applies at each nesting level, so every JSON object arrives as an OrderedDict with
    // its members in the order sent.
    kw["object_pairs_hook"] = host_class("collections", "OrderedDict");
    return host_module("json").attr("loads")(text, **kw);
}

nb::object find_line_data(nb::handle lines, nb::handle name, nb::handle addLines, nb::handle prefix, nb::handle suffix,
                          nb::handle maxLines) {
    nb::object r = get_attr(tk().module, ID("find_line_data"))(lines, name, addLines, prefix, suffix, maxLines);
    // A miss is raised instead of returned, because the readers use the exception both to tell
    // page layouts apart and to give up on a page.
    if (r.is_none())
        raise_driver(concat(concat(nb::str("Identifier \""), nb::str(name)), nb::str("\" not found")));
    return r;
}

nb::object find(nb::handle self, nb::handle lines, nb::handle name, int addLines, const char *prefix, const char *suffix,
                int maxLines = 3) {
    return self.attr(ID("_findLineData"))(lines, name, addLines, prefix, suffix, maxLines);
}

// "Location" becomes ">Location:<", a text that does not occur in ">Module Location:<", so a short
// label is not mistaken for the end of a longer one.
nb::object label_name(const char *label) {
    return concat(concat(nb::str(">"), nb::str(label)), nb::str(":<"));
}

// ---- web server information

nb::object read_web_server_info(nb::handle self) {
    nb::object lines = self.attr(ID("_getHtml"))("/", "ascii", "ignore");
    nb::object product;
    // A missing product name is not an error yet: the empty string left here is what later tells
    // the 2017 pages from the 2016 ones.
    try {
        product = find(self, lines, nb::str("var productName = "), 0, "\"", "\"");
    } catch (nb::python_error &e) {
        // Only ordinary errors count as a miss; KeyboardInterrupt and SystemExit do not derive
        // from Exception and pass through. The other handlers here make the same distinction.
        if (!e.matches(PyExc_Exception)) throw;
        product = nb::str("");
    }
    long mode = 2016;
    try {
        // The value is discarded. Only whether the front page holds the order code matters: if it
        // does not, the details are on /home.htm and the mode drops to 2013.
        find(self, lines, label_name("Order Code"), 1, ">", "</td>");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        mode = 2013;
    }
    // Stored before further pages are fetched, so the mode stays on the object even when a later
    // step fails.
    set_attr(self, ID("_FwMode"), nb::int_(mode));
    std::vector<const char *> labels;
    if (mode <= 2013) {
        // From here on the searches, including the one for the PLC connection, run over this page
        // instead of the front page.
        lines = self.attr(ID("_getHtml"))("/home.htm");
        labels.assign(std::begin(kLabels2013), std::end(kLabels2013));
    } else {
        // Order code present but product name absent means 2017, where the name comes from a
        // script. A failure in this branch is not caught here and ends the reading.
        if (!truthy(product)) {
            nb::object js = self.attr(ID("_getHtml"))("/js/BniData.js");
            product = find(self, js, nb::str("Bni.tmpProductName = "), 0, "\"", "\"");
            mode = 2017;
            set_attr(self, ID("_FwMode"), nb::int_(mode));
        }
        labels.assign(std::begin(kLabels2016), std::end(kLabels2016));
    }
    nb::dict info;
    info["Product Name"] = product;
    for (const char *label : labels) {
        nb::object value = find(self, lines, label_name(label), 1, ">", "</td>");
        info[std::string(label) == "Order Code" ? "Product Code" : label] = value;
    }
    info["PLC Connection"] = find(self, lines, nb::str("id=\"plcConnection\""), 0, ">", "</td>");
    // The two spellings differ only in the case of the "u". read_log_page searches for this text,
    // and it is set last, after every lookup has succeeded.
    set_attr(self, ID("_strSysUptime"), nb::str(mode >= 2017 ? "System uptime" : "System Uptime"));
    return info;
}

// Any ordinary failure gives None, and a partly filled dictionary is dropped with it. Attributes
// already set on self, such as _FwMode, remain.
nb::object web_server_info(nb::handle self) {
    try {
        return read_web_server_info(self);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// The web version: the log page's entry, or the script version followed by
// the revision of the newer layout.
nb::object web_version(nb::handle self, nb::handle lines) {
    try {
        return find(self, lines, nb::str("Web Version"), 1, ">", "</td>");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        // The fallback joins two texts from different places: "2.1." from the log page and "345"
        // from the script give "2.1.345". If either is missing the result is None.
        nb::object first = find(self, lines, nb::str("function AddSvnRev()"), 2, "rev.textContent = \"", "\"");
        nb::object svn = self.attr(ID("_getHtml"))("/js/SvnRev.js");
        return concat(first, find(self, svn, nb::str("SvnRevision="), 0, "\"", "\""));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// Entries are written into info as they are found, version first, so a failure at uptime or flash
// space keeps the version that the constructor depends on.
void read_log_page(nb::handle self, nb::handle info) {
    nb::object lines = self.attr(ID("_getHtml"))("/log.htm");
    nb::object version = web_version(self, lines);
    if (!version.is_none()) info["Web Version"] = version;
    nb::object label = get_attr(self, ID("_strSysUptime"));  // AttributeError until a web reading succeeded
    nb::object ms = find(self, lines, label, 1, "RunTimeManip(", ")", 4);
    // The page gives milliseconds as text, and true division keeps the fraction: "90500" becomes
    // 90.5. Text that is no integer raises here.
    nb::object secs = check(PyNumber_TrueDivide(check(PyNumber_Long(ms.ptr())).ptr(), nb::int_(1000).ptr()));
    info["System uptime secs"] = secs;
    info["Free flash space"] = find(self, lines, nb::str("Free flash space:"), 1, "<td>", "</td>");
}

nb::object master_info(nb::handle self) {
    nb::object info = get_attr(tmg_ip_types().TmgIpMasterDriver, ID("getMasterInfo"))(self);
    nb::object web = self.attr(ID("getMasterWebServerInfo"))();
    // update lets the web values replace entries of the same name from the base class.
    if (!web.is_none() && truthy(web)) info.attr("update")(web);
    // The log page is optional at this point: an ordinary error leaves info with whatever was
    // gathered before it.
    try {
        read_log_page(self, info);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The stored and the returned dictionary are the same object, so a caller that changes the
    // result changes _masterInfo as well.
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// ---- construction

nb::object balluff_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
                        nb::handle connect) {
    nb::object addr = nb::none();
    // None and an empty address both mean an object without a master; addr then stays None, which
    // selects the early return below.
    if (!address.is_none() && truthy(address)) {
        addr = get_attr(types().IoddBaseDriver, ID("_targetToAddress"))(address);
        // Checked before anything is initialised, so a refused address leaves baseDrv and self
        // untouched.
        if (truthy(registry().attr(ID("checkActiveMasterDriver"))(addr)))
            raise_driver(concat(nb::str("Master already active for "), addr));
    }
    // The page helpers fetch through baseDrv, so its HTTP side is set up before the base
    // constructor gets control.
    nb::borrow(baseDrv).attr(ID("initHttp"))();
    set_attr(self, ID("_version"), nb::str("1.5.0"));
    set_attr(self, ID("_build"), nb::str("0005"));
    set_attr(self, ID("_datum"), nb::str("2021/10/13"));
    set_attr(self, ID("_FwMode"), Py_None);
    // A starting value that an object without an address keeps; otherwise it is replaced by the
    // number read from the master.
    set_attr(self, ID("webVersion"), nb::float_(2.0));
    get_attr(tmg_ip_types().TmgIpMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    if (addr.is_none()) {
        // an object without a master: the plain TMG command set
        set_attr(self, ID("commands"), nb::borrow(tmg_ip_types().TmgIpMasterCommands)(self));
        return nb::none();
    }
    try {
        // _masterInfo must be filled by now. A missing Web Version raises KeyError and leads into
        // the cleanup below.
        nb::object version = check(PyObject_GetItem(get_attr(self, ID("_masterInfo")).ptr(), nb::str("Web Version").ptr()));
        // Three characters are enough for major and minor: "1.9.3" gives 1.9 and the V1 commands,
        // "2.0.1" gives 2.0 and the V2 commands.
        nb::object number = host_class("builtins", "float")(version[nb::slice(0, 3)]);
        set_attr(self, ID("webVersion"), number);
        nb::handle cls = velkor::framework::master_core::less(number, nb::float_(2.0))
                             ? tmg_ip_types().BalluffMasterCommandsV1
                             : tmg_ip_types().BalluffMasterCommandsV2;
        set_attr(self, ID("commands"), nb::borrow(cls)(self));
    } catch (nb::python_error &) {
        // no usable web version: nothing of this master driver stays behind
        try {
            // The handler takes every Python error, interrupts included, since construction fails
            // in each case. The connection is closed before the registry entry is removed, and the
            // entry is removed only if it is still there.
            if (truthy(get_attr(self, ID("_connected"))))
                self.attr(ID("disconnect"))(options, nb::arg("force") = true);
            nb::object reg = registry();
            if (truthy(reg.attr(ID("checkMasterDriver"))(addr))) reg.attr(ID("removeMasterDriver"))(addr, true);
        } catch (nb::python_error &cleanup) {
            // An ordinary error during cleanup is swallowed so that it does not hide the one that
            // made construction fail.
            if (!cleanup.matches(PyExc_Exception)) throw;
        }
        // The inner handler has ended here, so this rethrows the original error, not one from the
        // cleanup.
        throw;
    }
    return nb::none();
}

}  // namespace

void define_balluff_master(nb::module_ &m) {
    ClassBuilder c(m, "BalluffMasterDriver", {tmg_ip_types().TmgIpMasterDriver}, "Balluff webserver master.");
    // release hands the reference over without dropping it, which keeps the class alive for the
    // stored handle. TmgIpMasterDriver must be defined earlier, as it is the base class here.
    tmg_ip_types().BalluffMasterDriver = c.type().release();
    define_balluff_commands(c.type());
    nb::object none = nb::none();
    c.def("__init__", &balluff_init, nb::arg("baseDrv"), nb::arg("address") = none, nb::arg("options") = none,
          nb::arg("connect") = false);
    c.def("getDriverInfo", [](nb::handle self) {
        nb::dict d;
        d["name"] = self.attr(ID("driverName"))();
        d["version"] = get_attr(self, ID("_version"));
        d["build"] = get_attr(self, ID("_build"));
        d["date"] = get_attr(self, ID("_datum"));
        return d;
    });
    c.def("getMasterWebServerInfo", &web_server_info);
    c.def("getMasterInfo", &master_info);
    c.def("_getHtml", &get_html, nb::arg("addr"), nb::arg("encoding") = "UTF-8", nb::arg("errors") = "strict");
    c.def("_postHtmlRaw", &post_html_raw, nb::arg("addr"), nb::arg("data"), nb::arg("auth") = none);
    c.def("_postHtml", &post_html, nb::arg("addr"), nb::arg("data"), nb::arg("auth") = none);
    c.def("_getJson", &get_json, nb::arg("addr"));
    // Static, so it can be called without an instance; find still reaches it through self and
    // passes no self argument.
    c.def_static("_findLineData", &find_line_data, nb::arg("lines"), nb::arg("name"), nb::arg("addLines"),
                 nb::arg("prefix"), nb::arg("suffix"), nb::arg("maxLines") = 3);
    c.def_static("driverName", []() { return nb::str("Balluff"); });
}

}  // namespace velkor::families::tmg
