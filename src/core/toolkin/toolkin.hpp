// The utility module: what other subsystems reach from C++.
#pragma once

#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "toolkin/clock_stamps.hpp"

namespace velkor::toolkin {

namespace nb = nanobind;

// Class objects of the module, filled while it loads (borrowed; they live as
// long as the process).
struct Types {
    // errors
    nb::handle NotImplementedAbstract, NotImplementedYet, LinquoException, NonConformIoddException,
        IoddCollectionException, DriverException, InvalidDataException, CouldNotOpenMasterException,
        InvalidCallException, MasterException, NotConnectedException, MasterNotConnectedException,
        NotSupportedError, CommunicationFailedError, MasterMalfunctionException, CommException,
        RequestException, PermissionDeniedException, IOLinkException, InvalidIoddException,
        NotSupportedBySimDeviceException, SimNotPluggedinException, NotSimulatorException,
        NotAvailableException, NoIoLinkException, IndexUnavailableException, TTimeException,
        RecordFieldException, BlockParameterException, BlockParameterNotAllowedException,
        BlockParameterAlreadyActiveException, BlockParameterWritingNotActiveException,
        BlockParameterReadingNotActiveException;
    // other classes
    nb::handle Logger, ErrorHandler, RepeatTimer, MasterCommands;
    nb::handle DeviceStatus, IoddDev, IoddEvent, _IoddVarAccess, _IoddSysAccess, AccessLocks,
        DeviceContent, ProcessDataStreamTable, Stat, StatMs, StatSec, StatMerge, BaseStatistics,
        Statistics, MasterStatistics, DevStatistics, ConnStatistics, DriverOptions,
        CommonDriverManager;
    // module objects
    nb::handle module;
};
Types &types();

// Builds the whole module, in its documented order (the module's entry point).
extern "C++" VELKOR_API void build_toolkin(PyObject *module);

// Builders, called by build_toolkin in its build order.  Each defines its
// functions or classes on `m` and records them in types().
void bind_facilities(nb::module_ &m);           // np, _http and the required host packages
nb::object make_http_pool(nb::handle module);    // _http, on its first use
void define_rendering_functions_a(nb::module_ &m);  // checkModuleVersion .. dict_depth
void define_http_functions(nb::module_ &m);         // postUrl .. readUrlNoException
void define_rendering_functions_b(nb::module_ &m);  // format_exception .. is_list_none
void define_naming_functions_a(nb::module_ &m);     // matlabConvert, isMatlabNaming
void define_text_functions(nb::module_ &m);         // find_line_data .. getModuleVersions
void define_mseq_functions(nb::module_ &m);         // parseMseqCapability
void define_naming_functions_b(nb::module_ &m);     // dictRename .. _convertMatlabFieldName

void define_records(nb::module_ &m);          // DeviceStatus .. DeviceContent
void define_master_commands(nb::module_ &m);  // MasterCommands
void define_repeat_timer(nb::module_ &m);     // RepeatTimer
void define_stream_table(nb::module_ &m);     // ProcessDataStreamTable
void define_statistics(nb::module_ &m);       // Stat .. ConnStatistics
void define_driver_options(nb::module_ &m);   // DriverOptions
void define_driver_manager(nb::module_ &m);   // CommonDriverManager
void define_logger(nb::module_ &m);           // Logger
void define_error_handler(nb::module_ &m);    // ErrorHandler
void define_errors(nb::module_ &m);           // NotImplementedAbstract .. BlockParameter*
void define_bench_hooks(nb::module_ &m);      // hidden helpers of the benchmarks

}  // namespace velkor::toolkin
