// Hidden module functions that let the benchmarks drive C++ call paths that
// only the drivers use (underscore names; not part of the interface).
#include "host/classes.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

void define_bench_hooks(nb::module_ &m) {
    // n suppressed-or-not debug calls from C++, the way a driver logs a trace.
    def_function(m, "_benchLog", [](nb::handle logger, long n) {
        for (long i = 0; i < n; ++i) log(logger, LogOp::debugSendRecv, "TMG-IP %s: send %s", i, i);
    }, nb::arg("logger"), nb::arg("n"));
}

}  // namespace velkor::toolkin
