// SimMasterCore: the simulated process-data stream.  A RepeatTimer reads the
// streamed port once per sample time into the master's sample queue, which
// plays the part of a streaming master's buffer.
#include "sim/master_internal.hpp"
#include "toolkin/repeat_timer.hpp"

namespace velkor::sim {

namespace {

using velkor::toolkin::LogOp;

nb::object streaming_spec() { return nb::make_tuple(1, 10, 2550, 0.5); }

nb::object mul(nb::handle a, nb::handle b) { return check(PyNumber_Multiply(a.ptr(), b.ptr())); }

nb::object start_cmd(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    self.attr(ID("checkValid"))();
    if (!velkor::framework::master_core::less(nb::int_(0), sampleTimeMs)) return nb::make_tuple(1, 0);
    if (!get_attr(self, ID("_pdStreamTimer")).is_none()) return nb::make_tuple(2, 0);
    nb::object limits = check(PySequence_Tuple(self.attr(ID("getStreamingSpec"))().ptr()));
    if (PyTuple_GET_SIZE(limits.ptr()) != 4) raise(PyExc_ValueError, "the streaming limits are four values");
    auto at = [&](int i) { return nb::handle(PyTuple_GET_ITEM(limits.ptr(), i)); };
    nb::object setup = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, at(0), at(1), at(2), at(3), timedSampling);
    nb::object dt = setup[0], scale = setup[1], timed = setup[2];
    if (truthy(timed)) return nb::make_tuple(-1, mul(dt, scale));

    set_attr(self, ID("_pdPort"), port);
    HostMaster &h = host_master(self);
    h.stream = std::make_shared<SampleQueue>();
    set_attr(self, ID("_pdStreamData"), make_stream_view(get_attr(self, ID("_sim"))));
    nb::object name = fmt("SimPdStream ('%s', %s)", get_attr(self, ID("address")), port);
    nb::object period = check(PyNumber_TrueDivide(dt.ptr(), nb::int_(1000).ptr()));
    // The front-end's logger receives the overrun warnings; without a
    // front-end object the stream runs without one.
    nb::object timer = velkor::toolkin::make_repeat_timer(name, period, get_attr(self, ID("_pdGenStreamTimerCallback")),
                                                          frontend_logger());
    set_attr(self, ID("_pdStreamTimer"), timer);
    try {
        velkor::toolkin::start_timer(timer);
    } catch (nb::python_error &) {
        // A sample thread that could not start leaves the core idle.
        set_attr(self, ID("_pdStreamTimer"), nb::none());
        set_attr(self, ID("_pdPort"), nb::none());
        throw;
    }
    return nb::make_tuple(0, mul(dt, scale));
}

// Ends a running stream: the end marker after the samples, no timer.
void end_stream(nb::handle self, HostMaster &h) {
    if (!h.stream) h.stream = std::make_shared<SampleQueue>();
    h.stream->put(std::nullopt);
    nb::object timer = get_attr(self, ID("_pdStreamTimer"));
    velkor::toolkin::cancel_timer(timer);
    set_attr(self, ID("_pdStreamTimer"), nb::none());
    set_attr(self, ID("_pdPort"), nb::none());
}

// How long a stop waits for the sample thread's tick in progress.
constexpr double kTickWait = 1.0;

void stop_cmd(nb::handle self) {
    self.attr(ID("checkValid"))();
    nb::object timer = get_attr(self, ID("_pdStreamTimer"));
    if (timer.is_none()) return;
    end_stream(self, host_master(self));
    // As a master's streaming engine, the sample thread is done once its
    // stop is: its tick in progress ends (within a bound) before the stop
    // returns, unless the stop is that tick's own, or a signal handler's
    // inside a call that holds locks the tick may wait for (the stream's
    // end above keeps the tick from recording).
    if (host_class("threading", "current_thread")().ptr() != timer.ptr() && !velkor::transport::must_not_wait())
        timer.attr(ID("join"))(kTickWait);
}

void stream_tick(nb::handle self) {
    HostMaster &h = host_master(self);
    try {
        nb::object sample = self.attr(ID("readProcessData"))(get_attr(self, ID("_pdPort")), nb::none());
        std::string data;
        if (PyBytes_Check(sample.ptr()))
            data.assign(PyBytes_AS_STRING(sample.ptr()), PyBytes_GET_SIZE(sample.ptr()));
        else if (PyByteArray_Check(sample.ptr()))
            data.assign(PyByteArray_AS_STRING(sample.ptr()), PyByteArray_GET_SIZE(sample.ptr()));
        else
            raise(PyExc_TypeError, fmt("stream sample is no byte string: %r", sample));
        std::shared_ptr<SampleQueue> q = h.stream;
        if (q) q->put(std::move(data));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A reading that fails ends the stream: the reader gets the end
        // marker and the master is free for the next start.
        velkor::toolkin::log(frontend_logger(), LogOp::error, "Simulated stream of %s stopped: %s",
                             get_attr(self, ID("address")), e.value());
        if (!get_attr(self, ID("_pdStreamTimer")).is_none()) end_stream(self, h);
    }
}

nb::object parse_cmd(nb::handle self, nb::handle data, nb::handle finish) {
    HostMaster &h = host_master(self);
    std::optional<std::string> item;
    bool got = h.stream && h.stream->take(item);
    if (!got) {
        if (truthy(finish)) return nb::none();
        raise(host_class("queue", "Empty"));
    }
    if (!item) return nb::none();
    return nb::bytes(item->data(), item->size());
}

}  // namespace

void fill_core_stream(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("getStreamingSpec", [](nb::handle) { return streaming_spec(); });
    c.def("streamProcessDataStartCmd", &start_cmd, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    c.def("parseStreamProcessDataCmd", &parse_cmd, nb::arg("data"), nb::arg("finish"));
    c.def("streamProcessDataStopCmd", &stop_cmd);
    c.def("_pdGenStreamTimerCallback", &stream_tick);
}

}  // namespace velkor::sim
