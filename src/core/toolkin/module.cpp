// The build order of the utility module.
#include "host/classes.hpp"
#include "toolkin/clock_stamps.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

void build_toolkin(PyObject *module) {
    nb::module_ m = nb::borrow<nb::module_>(module);
    velkor::host::attach_nanobind(m);
    bind_facilities(m);

    // Module functions, in their documented order.
    define_rendering_functions_a(m);
    define_http_functions(m);
    define_rendering_functions_b(m);
    define_naming_functions_a(m);
    define_text_functions(m);
    define_mseq_functions(m);
    define_naming_functions_b(m);

    // Classes, bases first.
    define_records(m);
    define_master_commands(m);
    define_repeat_timer(m);
    define_stream_table(m);
    define_statistics(m);
    define_driver_options(m);
    define_driver_manager(m);
    define_logger(m);
    define_error_handler(m);
    define_errors(m);
    define_bench_hooks(m);
}

}  // namespace velkor::toolkin
