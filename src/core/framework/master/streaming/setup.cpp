// PortmastDriver streaming: the sample-time check that every family's start
// command runs, and the default polling interval of hardware streams.
//
// The check turns a requested sample time into a count of the family's
// hardware units (a hardware stream) or of tenths of a millisecond (timed
// sampling on the stream timer), refusing what the master's limits exclude.
// Its arithmetic is the host's, so the limits keep the number kinds the
// family reported (integers stay integers in the messages, 50.0 stays 50.0).
#include "framework/master/streaming/internal.hpp"
#include "host/format.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;

namespace {

// Timed sampling counts tenths of a millisecond, up to one minute.
constexpr double kTimedScale = 0.1;
constexpr double kTimedMaxMs = 60000;

[[noreturn]] void refuse_limit(nb::handle cls, const char *head, nb::handle limit, bool timedReading,
                               nb::handle address) {
    nb::str text(head);
    nb::object message = nb::str("{}{} ms, hw={}): {}")
                             .format(text, to_str(limit), timedReading ? "False" : "True", to_str(address));
    raise(cls, message);
}

nb::object check_stream_setup(nb::handle self, nb::handle sampleTimeMs, nb::handle scaleArg,
                              nb::handle minDtArg, nb::handle maxDtArg, nb::handle minDtTimedMs,
                              nb::handle timedSampling) {
    static PyObject *zero = PyLong_FromLong(0);
    nb::object scale = nb::borrow(scaleArg), minDt = nb::borrow(minDtArg), maxDt = nb::borrow(maxDtArg);

    bool timedReading;
    if (timedSampling.is_none()) {
        nb::object maxMs = mul(maxDt, scale);
        timedReading = (compare(sampleTimeMs, maxMs, Py_GT) && compare(maxMs, zero, Py_GT)) ||
                       (compare(minDtTimedMs, sampleTimeMs, Py_LE) &&
                        compare(sampleTimeMs, mul(minDt, scale), Py_LT));
    } else {
        timedReading = truthy(timedSampling);
    }
    if (timedReading) {
        scale = nb::float_(kTimedScale);
        minDt = div(minDtTimedMs, scale);
        maxDt = div(nb::int_(kTimedMaxMs), scale);
    }
    nb::object dt = check(PyNumber_Long(div(sampleTimeMs, scale).ptr()));

    nb::object address = get_attr(self, ID("address"));
    const auto &errors = velkor::toolkin::types();
    if (compare(maxDt, zero, Py_LT))
        raise(errors.NotSupportedError,
              concat(nb::str("Hardware streaming not available: "), to_str(address)));
    if (compare(minDt, maxDt, Py_EQ))
        raise(errors.DriverException,
              concat(nb::str("Hardware streaming not implemented yet: "), to_str(address)));
    if (compare(dt, minDt, Py_LT))
        refuse_limit(errors.DriverException, "Too low sample time (min. is ", mul(minDt, scale),
                     timedReading, address);
    if (compare(dt, maxDt, Py_GT))
        refuse_limit(errors.DriverException, "Too high sample time (max. is ", mul(maxDt, scale),
                     timedReading, address);
    return nb::make_tuple(dt, scale, nb::bool_(timedReading));
}

}  // namespace

void fill_stream_setup(ClassBuilderRef c) {
    c.def("_checkStreamSetup", &check_stream_setup, nb::arg("sampleTimeMs"), nb::arg("scale"),
          nb::arg("minDt"), nb::arg("maxDt"), nb::arg("minDtTimedMs"),
          nb::arg("timedSampling") = nb::none());
    c.def_static("getStreamPdInterval", []() { return 0; });
}

}  // namespace velkor::framework::streaming

namespace velkor::framework {

void fill_master_streaming(nb::module_ &) {
    velkor::host::ClassBuilder c(types().PortmastDriver);
    streaming::fill_stream_setup(c);
    streaming::fill_stream_timer();
    streaming::fill_stream_record(c);
    streaming::fill_stream_start(c);
    streaming::fill_stream_read(c);
    streaming::fill_stream_stop(c);
    streaming::fill_plot_feed(c);
    streaming::fill_plot_setup(c);
}

}  // namespace velkor::framework
