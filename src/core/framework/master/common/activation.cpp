// CommonMasterDriver: the port activation sequence that every vendor master
// runs when it connects and before it lists its devices.  It brings the
// candidate ports into IO-Link mode as the options ask, polls them until
// their devices answer, switches the silent ones off, reads page 1 of the
// activated ports (setting their process-data output length where the family
// can) and returns the ports that run IO-Link.
//
// The sequence is written against the master's own operations: the two
// activation hooks, setPortConfig, getPortMode and read, and the three
// configuration steps of port_steps.cpp, which a family may override.
#include <chrono>

#include "framework/master/common/master.hpp"
#include "framework/master/events/internal.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::common_master {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

constexpr int kPollPasses = 15;
constexpr int kLastQuietPass = 7;  // without a reactivation the polling ends here at the latest
constexpr double kQuietPollSeconds = 2.5;
constexpr int kPage1Attempts = 7;

nb::handle kwNoLock;         // noLock
nb::handle kwCheckMode;      // checkConn, noLock
nb::handle kwSetPortConfig;  // dsCfg, outBytes, lastPort, noLock

enum class ActivationMode { off, automatic, once, on, other };

ActivationMode mode_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return ActivationMode::other;
    auto is = [&](const char *name) { return PyUnicode_CompareWithASCIIString(text.ptr(), name) == 0; };
    if (is("off")) return ActivationMode::off;
    if (is("auto")) return ActivationMode::automatic;
    if (is("once")) return ActivationMode::once;
    if (is("on")) return ActivationMode::on;
    return ActivationMode::other;
}

bool flag_at(nb::handle flags, nb::handle port) {
    return truthy(check(PyObject_GetItem(flags.ptr(), port.ptr())));
}

nb::object dio_ports(nb::handle self) { return get_attr(self, ID("_dioPorts")); }

nb::list range_list(Py_ssize_t n) {
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::int_(i));
    return out;
}

using events::num_ports;

// The ports of `ports` that do not run digital I/O, in their order.
nb::list without_dio(nb::handle self, nb::handle ports) {
    nb::object dio = dio_ports(self);
    nb::list out;
    for (nb::handle p : ports)
        if (!contains(dio, p)) out.append(p);
    return out;
}

// Page 1 of the port: the first attempt that returns ends the attempts; after
// the last failed attempt the port is logged and has no page.
nb::object read_page1(nb::handle self, nb::handle port, nb::handle noLock, nb::handle logger) {
    nb::object zero = nb::int_(0);
    for (int attempt = 1;; ++attempt) {
        try {
            return call_method(self, ID("read"), {port, zero, noLock}, kwNoLock);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (attempt == kPage1Attempts) {
                log(logger, LogOp::warning, "%s: read page 1 of port %s: %s", get_attr(self, ID("address")),
                    port, velkor::toolkin::peer_text(e.value()));
                return nb::none();
            }
        }
        master_core::sleep_seconds(kPage1Pause);
    }
}

// The ports of `ports` whose recorded mode runs IO-Link, ascending.  A port
// without a recorded mode (a shorter list, or None) does not.
nb::list iolink_ports(nb::handle self, nb::handle ports) {
    nb::object modes = get_attr(self, ID("_portModes"));
    Py_ssize_t known = nb::len(modes);
    nb::list out;
    Py_ssize_t n = num_ports(self);
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::object port = nb::int_(p);
        if (p >= known || !contains(ports, port)) continue;
        if (mode_activated(master_core::item(modes, p))) out.append(port);
    }
    return out;
}

// Keeps the first `n` entries of a per-port list.
void cut(nb::handle self, nb::handle name, Py_ssize_t n) {
    nb::object list = get_attr(self, name);
    set_attr(self, name, check(PySequence_GetSlice(list.ptr(), 0, n)));
}

nb::object activate_ports_ex(nb::handle self, nb::handle portsArg, nb::handle options,
                             nb::handle activatePortsDef, nb::handle noLock) {
    // 1. options
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object get = opts.attr(ID("get"));
    nb::object modeText = get(nb::str("activatePorts"), activatePortsDef).attr(ID("lower"))();
    ActivationMode mode = mode_of(modeText);
    nb::object onlyConnected = get(nb::str("onlyConnected"), nb::none());
    nb::object dsCfg = get_attr(types().DataStorageCfg, ID("fromStr"))(get(nb::str("DSconfig"), "disabled"));
    nb::object portMode = get_attr(types().Mode, ID("fromStr"))(get(nb::str("portMode"), "operate"));
    nb::object logger = master_core::frontend_logger();
    nb::object address = get_attr(self, ID("address"));

    // 2. ports
    bool allPorts = portsArg.is_none();
    nb::object ports;
    if (allPorts) {
        ports = self.attr(ID("_getPorts"))(onlyConnected);
    } else if (PyList_Check(portsArg.ptr())) {
        ports = nb::borrow(portsArg);
    } else {
        nb::list one;
        one.append(portsArg);
        ports = std::move(one);
    }

    // 3. working flags
    nb::object activated = check(PySequence_List(get_attr(self, ID("_portsActivated")).ptr()));
    bool anyActivated = false;
    {
        nb::object dio = dio_ports(self);
        Py_ssize_t n = nb::len(activated);
        for (Py_ssize_t p = 0; p < n && !anyActivated; ++p)
            anyActivated = truthy(master_core::item(activated, p)) && !contains(dio, nb::int_(p));
    }

    // 4. candidates
    nb::list candidates = without_dio(self, ports);

    // 5. auto: the master's own modes decide
    if (mode == ActivationMode::automatic && !anyActivated) {
        self.attr(ID("_activateReadPortModes"))(noLock);
        Py_ssize_t n = num_ports(self);
        for (Py_ssize_t p = 0; p < n; ++p) {
            bool flag = mode_activated(master_core::item(get_attr(self, ID("_portModes")), p));
            nb::handle value = flag ? Py_True : Py_False;
            set_index(get_attr(self, ID("_portsActivated")), p, value);
            set_index(activated, p, value);
            anyActivated = anyActivated || flag;
        }
        if (!anyActivated) {
            mode = ActivationMode::once;
            candidates = without_dio(self, range_list(n));
        }
    }

    if (mode != ActivationMode::off && mode != ActivationMode::automatic) {
        // 6. set
        log(logger, LogOp::debug, "%s: activate ports", address);
        nb::list setPorts;
        for (nb::handle p : candidates)
            if (mode == ActivationMode::on || (mode == ActivationMode::once && !flag_at(activated, p)))
                setPorts.append(p);
        self.attr(ID("_activateSetPortConfigs"))(setPorts, portMode, dsCfg, logger, noLock);

        // 7. check actual mode
        nb::object changed = nb::int_(0);
        Py_ssize_t nDio = nb::len(dio_ports(self));
        log(logger, LogOp::debug, "%s: check actual mode", address);
        for (nb::handle p : candidates) {
            if (flag_at(activated, p)) continue;
            nb::object count = call_method(self, ID("_checkAndReactivateIolinkMode"), {p, portMode, noLock},
                                           kwNoLock);
            changed = check(PyNumber_InPlaceAdd(changed.ptr(), count.ptr()));
        }

        // 8.
        nb::object dio = dio_ports(self);
        if (nDio == 0 && nb::len(dio) > 0) log(logger, LogOp::debug, "DIO ports detected for %s: %s", address, dio);
        bool reactivated = truthy(changed);
        if (reactivated) master_core::sleep_seconds(kGroupPause);

        // 9. polling
        log(logger, LogOp::debug, "%s: check ports", address);
        Py_ssize_t numPortsBefore = num_ports(self);
        bool valid = false;
        auto t0 = std::chrono::steady_clock::now();
        for (int pass = 1; pass <= kPollPasses; ++pass) {
            for (nb::handle p : candidates) {
                if (flag_at(activated, p)) {
                    valid = true;
                    continue;
                }
                nb::object answer = self.attr(ID("_isPortActive"))(p, noLock);
                nb::object triple = events::unpack(answer, 3);
                valid = valid || truthy(master_core::item(triple, 0));
                if (pass == kPollPasses)
                    log(logger, LogOp::debug, "%s, port %s: activated port check: status = %s", address, p,
                        velkor::toolkin::peer_text(master_core::item(triple, 2)));
                set_index(activated, p, truthy(master_core::item(triple, 1)) ? Py_True : Py_False);
            }
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!reactivated && (dt > kQuietPollSeconds || pass == kLastQuietPass)) break;
            bool all = true;
            for (nb::handle p : candidates)
                if (!(all = flag_at(activated, p))) break;
            if (all) break;
            master_core::sleep_seconds(kCheckPause);
        }

        // 10. switch the silent ports off; they count as handled from now on
        log(logger, LogOp::debug, "%s: deactivate ports", address);
        nb::list deactPorts;
        for (nb::handle p : candidates)
            if (!flag_at(activated, p)) deactPorts.append(p);
        if (nb::len(deactPorts) > 0) {
            self.attr(ID("_activateDeactivatePorts"))(deactPorts, noLock);
            for (nb::handle p : deactPorts) set_index(get_attr(self, ID("_portsActivated")), p, Py_True);
        }

        // 11. nothing answered at all
        if (!anyActivated && !valid) raise(velkor::toolkin::types().MasterMalfunctionException, self);

        // 12. page 1 of the activated ports
        log(logger, LogOp::debug, "%s: read page1 and setup ports", address);
        nb::list activePorts;
        Py_ssize_t nFlags = nb::len(activated);
        for (Py_ssize_t i = 0; i < nFlags; ++i) {
            nb::object p = nb::int_(i);
            if (truthy(master_core::item(activated, i)) && contains(ports, p)) activePorts.append(p);
        }
        // 13.
        for (nb::handle p : activePorts) {
            nb::object page = read_page1(self, p, noLock, logger);
            if (!truthy(page) || !truthy(get_attr(self, ID("_pdByteLenSupport")))) continue;
            nb::object parsed = get_attr(types().Portdev, ID("parseDirectParameterPage"))(page);
            nb::object outBytes = master_core::item(parsed, 2);
            call_method(self, ID("setPortConfig"), {p, portMode, dsCfg, outBytes, Py_False, noLock},
                        kwSetPortConfig);
            call_method(self, ID("_checkAndReactivateIolinkMode"), {p, portMode, dsCfg, outBytes, Py_True, noLock},
                        kwCheckMode);
        }

        // 14. the hooks may have found fewer ports than the master was made with
        Py_ssize_t n = num_ports(self);
        if (n < numPortsBefore) {
            cut(self, ID("_portModes"), n);
            cut(self, ID("_dioModes"), n);
            cut(self, ID("_portsActivated"), n);
            if (allPorts) ports = range_list(n);
        }
    }

    // 15. result
    return iolink_ports(self, ports);
}

}  // namespace

void fill_activation(ClassBuilder &c) {
    kwNoLock = kwnames({"noLock"}).release();
    kwCheckMode = kwnames({"checkConn", "noLock"}).release();
    kwSetPortConfig = kwnames({"dsCfg", "outBytes", "lastPort", "noLock"}).release();
    nb::object none = nb::none();
    c.def("_activatePortsEx", &activate_ports_ex, nb::arg("ports") = none, nb::arg("options") = none,
          nb::arg("activatePortsDef") = "auto", nb::arg("noLock") = false);
}

}  // namespace velkor::framework::common_master
