// DeviceContent: a snapshot of one device's content with the master
// information, the port and the time it was taken.
#include <ctime>

#include "host/classes.hpp"
#include "proto/number_text.hpp"
#include "toolkin/records.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin::records {

using namespace velkor::host;

namespace {

// Holds what it is given and stamps itself once, at construction. content_init stores the master
// information, port, data and front-end handle, and adds a local date and time only when there is
// data; otherwise both stay None. The properties read those attributes back, and only master does
// further work, converting keys on access when the naming flag is set.
void content_init(nb::handle self, nb::handle masterInfo, nb::handle port, nb::handle data,
                  nb::handle linquo, nb::handle recordFieldNaming) {
    set_attr(self, ID("_masterInfo"), masterInfo);
    set_attr(self, ID("_port"), port);
    set_attr(self, ID("_data"), data);
    set_attr(self, ID("_linquo"), linquo);
    // Reduced to a bool once, so master need not interpret the naming argument again.
    set_attr(self, ID("_recordFieldNaming"), nb::bool_(is_matlab_naming(recordFieldNaming)));
    nb::object date = nb::none(), time_of_day = nb::none();
    if (!data.is_none()) {
        // Date and time from one reading of the precise clock (time() may
        // read a coarse clock that lags the host's datetime.now()).
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::time_t now = ts.tv_sec;
        std::tm local{};
        // localtime_r fills the caller's own struct, where localtime would use a static buffer
        // shared between threads.
        localtime_r(&now, &local);
        using velkor::proto::padded;
        // tm_year counts from 1900 and tm_mon from 0, hence the offsets: 124 stands for 2024 and 0
        // for January.
        const std::string day = padded(std::uint64_t(local.tm_year + 1900), 4) + '-' +
                                padded(std::uint64_t(local.tm_mon + 1), 2) + '-' + padded(std::uint64_t(local.tm_mday), 2);
        date = nb::str(day.c_str());
        time_of_day = nb::str(velkor::proto::clock_text(local.tm_hour, local.tm_min, local.tm_sec).c_str());
    }
    set_attr(self, ID("_date"), date);
    set_attr(self, ID("_time"), time_of_day);
}

// Unless keys are to be converted, the caller gets the stored object itself, so changes made to it
// show in this snapshot.
nb::object master(nb::handle self) {
    nb::object info = get_attr(self, ID("_masterInfo"));
    // Without master information there are no keys to convert.
    if (info.is_none() || !truthy(get_attr(self, ID("_recordFieldNaming")))) return info;
    return dict_matlab_replace(info);
}

// A string literal cannot be a template argument, so the attribute names are passed as the
// constexpr arrays declared below.
template <const char *Field>
nb::object field(nb::handle self) {
    return get_attr(self, nb::str(Field));
}

constexpr char kPort[] = "_port";
constexpr char kDate[] = "_date";
constexpr char kTime[] = "_time";

bool has_iodd(nb::handle self) { return truthy(get_attr(self, ID("_linquo"))); }

}  // namespace

void define_device_content(nb::module_ &m) {
    ClassBuilder c(m, "DeviceContent", {},
                   "Device content.\n\n"
                   "Returned by DataStorage.readDevice, DataStorage.readMaster and "
                   "DataStorage.readFile.");
    c.def("__init__", &content_init, nb::arg("masterInfo") = nb::none(),
          nb::arg("port") = nb::none(), nb::arg("data") = nb::none(),
          nb::arg("linquo") = nb::none(), nb::arg("recordFieldNaming") = "original");
    c.def_property("master", &master, "Master information.");
    c.def_property("port", &field<kPort>, "Port ID.");
    c.def_property("date", &field<kDate>, "Date of the snapshot.");
    c.def_property("time", &field<kTime>, "Time of the snapshot.");
    c.def("hasIodd", &has_iodd,
          "Check if IODD is loaded\n\nReturns:\n    True iff IODD is loaded");
    types().DeviceContent = c.type().release();
}

}  // namespace velkor::toolkin::records
