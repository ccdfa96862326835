// PortmastDriver live plots: the plot set-up of a stream start, the refresh
// arming, the plot target conversion and the GUI-side refresh.
#include "framework/declarations.hpp"
#include "framework/master/streaming_internal.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;

nb::object setup_plots(nb::handle self, nb::handle plot, nb::handle iodd, nb::handle matlabFieldNaming,
                       nb::handle maxPlotRows, nb::handle figKwArgs) {
    raise_abstract();
}

void arm_plot_refresh(nb::handle self) {}

void fill_plot_setup(ClassBuilderRef c) {}

}  // namespace velkor::framework::streaming
