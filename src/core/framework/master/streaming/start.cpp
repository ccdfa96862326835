// PortmastDriver streaming: the stream start.
//
// One master runs one stream.  The start validates its arguments, sets up
// the plots on the caller's thread, then under the master's `_threadLock`
// prepares table and file, pauses event checking, asks the family's start
// command for hardware streaming or timed reading, and starts the stream
// timer.  A start refused or failed before the timer runs leaves nothing
// behind: a running stream keeps its plot queues and error count, and a
// recording file opened for the failed start is closed again.
#include "framework/master/streaming/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "toolkin/repeat_timer.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

bool is_function(nb::handle obj) {
    return is_instance(obj, host_class("types", "FunctionType")) ||
           is_instance(obj, host_class("types", "MethodType"));
}

void refuse_running(nb::handle self) {
    if (truthy(get(self, ID("_pdTimer"))))
        raise(velkor::toolkin::types().LinquoException, "Process data streaming already running");
}

// Asks the family to start; the (code, sample time) answer.  Event checking
// resumes when the family refuses or fails.
nb::object run_start_command(nb::handle self, nb::handle port, nb::handle sampleTimeMs,
                             nb::handle timedSampling, nb::handle logger) {
    try {
        nb::object now = host_class("datetime", "datetime").attr(ID("now"))();
        put(self, ID("_pdInitialTime"), now);
        put(self, ID("_pdStartTime"), now);
        nb::object answer = self.attr(ID("streamProcessDataStartCmd"))(port, sampleTimeMs, timedSampling);
        nb::object pair = check(PySequence_Tuple(answer.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, PyTuple_GET_SIZE(pair.ptr()) < 2
                                               ? "not enough values to unpack (expected 2, got %zd)"
                                               : "too many values to unpack (expected 2)",
                         PyTuple_GET_SIZE(pair.ptr()));
            throw nb::python_error();
        }
        nb::handle code = PyTuple_GET_ITEM(pair.ptr(), 0), trueMs = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (compare(code, nb::int_(0), Py_GT))
            raise(velkor::toolkin::types().DriverException,
                  concat(nb::str("Failed to start process data stream: code 0x"),
                         percent_format(nb::str("%X"), nb::make_tuple(code))));
        if (compare(trueMs, sampleTimeMs, Py_NE))
            log(logger, LogOp::warning, "Stream process data sample time set to %s ms (requested: %s ms)",
                trueMs, sampleTimeMs);
        put(self, ID("_pdSampleTimeMs"), trueMs);
        nb::object delta = host_class("datetime", "timedelta")(nb::arg("milliseconds") = trueMs);
        put(self, ID("_pdDelta"), delta);
        put(self, ID("_pdStartTime"), StampStep().after(get(self, ID("_pdStartTime")), delta));
        return pair;
    } catch (nb::python_error &) {
        self.attr(ID("enableEventChecking"))();
        throw;
    }
}

// Seconds between ticks: one sample time for timed reading; for a hardware
// stream the family's polling interval, else twice the sample rate but at
// most every 0.2 s.
nb::object timer_period(nb::handle self, nb::handle trueMs, bool timed) {
    nb::object secs = div(trueMs, nb::int_(1000));
    if (timed) return secs;
    nb::object interval = self.attr(ID("getStreamPdInterval"))();
    if (truthy(interval)) return interval;
    nb::object half = div(secs, nb::int_(2));
    nb::object floor = nb::float_(0.2);
    return compare(floor, half, Py_GT) ? floor : half;
}

void start_timer(nb::handle self, nb::handle port, nb::handle period, nb::handle logger) {
    nb::object name = percent_format(nb::str("StreamTimer (%s: '%s', %s)"),
                                     nb::make_tuple(self.attr(ID("driverName"))(), get(self, ID("address")), port));
    nb::object timer = make_stream_timer(name, period, get(self, ID("_pdStreamTimerCallback")), logger, self,
                                         capture_stream(self, period));
    put(self, ID("_pdTimer"), timer);
    try {
        velkor::toolkin::start_timer(timer);
    } catch (nb::python_error &) {
        put(self, ID("_pdTimer"), nb::none());
        throw;
    }
}

// A stream whose timer thread could not start is undone as a stop would end
// it, the counters excepted (the start has not raised them yet): the master
// stops streaming, the file is closed and event checking resumes, so that
// nothing is left for a stop to undo and a new start is accepted.
void undo_unstarted_stream(nb::handle self, bool timed) {
    put(self, ID("_pdIodd"), nb::none());
    if (!timed) call_quietly(self, ID("streamProcessDataStopCmd"));
    close_recording_quietly(self);
    call_quietly(self, ID("enableEventChecking"));
}

void stream_start(nb::handle self, nb::handle port, nb::handle filenameArg, nb::handle sampleTimeMs,
                  nb::handle timedSampling, nb::handle iodd, nb::handle format, nb::handle append,
                  nb::handle plotArg, nb::handle callbackArg, nb::handle matlabFieldNaming,
                  nb::handle readNamedValues, nb::handle maxPlotRows, nb::kwargs plotFigKwArgs) {
    if (compare(sampleTimeMs, nb::int_(0), Py_LE)) raise(PyExc_ValueError, "Sample time should be > 0");
    // NaN passes the test above; it and a time the clock cannot count are
    // refused before anything starts.
    velkor::host::checked_seconds(velkor::host::as_double(sampleTimeMs) / 1000);
    self.attr(ID("_checkRefreshConnection"))();
    if (truthy(iodd) && !truthy(iodd.attr(ID("getProcessDataSelection"))()))
        iodd.attr(ID("selectProcessData"))();

    nb::object filename = nb::borrow(filenameArg), plot = nb::borrow(plotArg),
               callback = nb::borrow(callbackArg);
    if (is_function(filename)) {
        if (truthy(callback)) raise(PyExc_ValueError, "Callback is specified twice. Use only one of both options!");
        callback = filename;
        filename = nb::none();
    } else if (!filename.is_none() && !PyUnicode_Check(filename.ptr())) {
        if (truthy(plot)) raise(PyExc_ValueError, "Plot is specified twice. Use only one of both options!");
        plot = filename;
        filename = nb::none();
    }

    // A running stream keeps its plot queues, categories and error count.
    refuse_running(self);
    put(self, ID("_plotDataAvail"), Py_False);
    clear_plot_queues(self);
    get(self, ID("_plotCategories")).attr(ID("clear"))();
    put(self, ID("_pdErrors"), nb::int_(0));
    if (truthy(plot)) plot = setup_plots(self, plot, iodd, matlabFieldNaming, maxPlotRows, plotFigKwArgs);

    RecordingReaderHeld reader(filename);
    ThreadLockHeld held(self);
    self.attr(ID("_preparePdStream"))(filename, iodd, format, append, plot);
    nb::object logger;
    nb::object answer;
    try {
        put(self, ID("_pdPlot"), plot);
        put(self, ID("_pdCallback"), callback);
        if (truthy(callback)) callback_params(self, callback);
        self.attr(ID("disableEventChecking"))();
        logger = frontend_logger();
        answer = run_start_command(self, port, sampleTimeMs, timedSampling, logger);
        if (truthy(get(self, ID("_pdTimer"))))
            raise(velkor::toolkin::types().DriverException, "Stream timer already running");
    } catch (nb::python_error &) {
        // No stream runs: the file opened for it is closed again.
        close_recording_quietly(self);
        throw;
    }
    nb::handle code = PyTuple_GET_ITEM(answer.ptr(), 0), trueMs = PyTuple_GET_ITEM(answer.ptr(), 1);
    bool timed = compare(code, nb::int_(0), Py_LT);
    put(self, ID("_pdTimedReading"), nb::bool_(timed));
    nb::object period = timer_period(self, trueMs, timed);
    put(self, ID("_pdMaxNum"), nb::int_(0));
    put(self, ID("_pdIodd"), iodd);
    put(self, ID("_pdPort"), port);
    log(logger, LogOp::info, "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)",
        get(self, ID("address")), period, trueMs, nb::bool_(!timed));
    put(self, ID("_pdStreamReadNamedValues"), readNamedValues);
    try {
        start_timer(self, port, period, logger);
    } catch (nb::python_error &) {
        undo_unstarted_stream(self, timed);
        throw;
    }
    bump_counter(ID("_numStreamingActive"), 1);
    if (truthy(get(self, ID("_pdPlot")))) {
        bump_counter(ID("_numStreamPlottingActive"), 1);
        arm_plot_refresh(self);
    }
}

}  // namespace

void fill_stream_start(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("streamProcessDataStart", &stream_start, nb::arg("port"), nb::arg("filename") = none,
          nb::arg("sampleTimeMs") = 100, nb::arg("timedSampling") = none, nb::arg("iodd") = none,
          nb::arg("format") = "", nb::arg("append") = false, nb::arg("plot") = none,
          nb::arg("callback") = none, nb::arg("matlabFieldNaming") = false,
          nb::arg("readNamedValues") = none, nb::arg("maxPlotRows") = none, nb::arg("plotFigKwArgs"));
    c.def("streamProcessDataGetNumErrors", [](nb::handle self) { return get(self, ID("_pdErrors")); });
}

}  // namespace velkor::framework::streaming
