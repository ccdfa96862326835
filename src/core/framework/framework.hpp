// The framework module `_PortdevBase`: what its parts reach from C++.
#pragma once

#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace velkor::framework {

namespace nb = nanobind;

// Class objects and module objects of `_PortdevBase`, filled while it loads.
struct Types {
    nb::handle module, Toolkin;
    nb::handle hybrid_method;
    nb::handle SubAccMode, MultiDataFunc, DrvEnum, DrvStrEnum, PlotBackendEnum;
    nb::handle DbgThreadingLock, IoddBaseDriver, PortmastBridge, PortmastDriver, Portdev;
    nb::handle BaseMaster, CommonMasterDriver, CommonDrv;
    nb::handle TcpListenerBaseDriver, EthBaseDriver, HttpBaseDriver, UdpBaseDriver;
    nb::handle BleBaseDriver, BleMasterDriver, CommDriver, UsbCommDriver, IpCommDriver;
    nb::handle IpMasterDriver, TcpMasterDriver, SerialBaseDriver, UsbSerialMasterDriver, UsbSerial;
    // the serial facility's errors: port error (an OSError) and time-out (also a TimeoutError)
    nb::handle SerialException, SerialTimeoutException;
    // nested in PortmastDriver
    nb::handle IpMasterCommands, MultiDataCapabilities, MultiDataWriteMode, BaudRate, Mode, DioMode,
        DataStorageCfg, DataStorageCmd, IolVersion, InspectionLevel;
    // nested in Portdev
    nb::handle EventInstance, EventType, EventMode, EventSource;
    // nested in HttpBaseDriver
    nb::handle ReqMode;
};
Types &types();

// True in a forked child for a master it inherited (fork_child.cpp): the
// master's session is the parent's, and nothing the child does with it
// (a close, a disconnect, a stop) may tell the master anything.
VELKOR_API bool inherited_session(nb::handle master);

// `lock`, just made for the drivers to keep for themselves, noted as the
// drivers' own and given back: a forked child makes exactly those anew
// (fork_child.cpp), never a lock of the program's.
nb::object own_lock(nb::object lock);

// Builds the whole module in its documented order (the module's entry point).
VELKOR_API void build_portdevbase(PyObject *module);

// Builders, in build order.
void define_startup(nb::module_ &m);            // imports, optional packages, Toolkin, IS_DARWIN
void define_hybrid_method(nb::module_ &m);      // hybrid_method
void define_fork_child();                       // what a forked child makes anew (no module member)
void define_module_enums(nb::module_ &m);       // SubAccMode .. PlotBackendEnum
void define_dbg_lock(nb::module_ &m);           // DbgThreadingLock
void define_iodd_base_driver(nb::module_ &m);   // IoddBaseDriver
void define_portmast_bridge(nb::module_ &m);    // PortmastBridge
void define_portmast_driver(nb::module_ &m);    // PortmastDriver, its tables and nested classes
void define_portdev(nb::module_ &m);            // Portdev and its event enumerations
void define_common_classes(nb::module_ &m);     // BaseMaster, CommonMasterDriver, CommonDrv
void define_net_base_drivers(nb::module_ &m);   // TcpListener, Eth, Http and Udp base drivers
void define_ble_comm_classes(nb::module_ &m);   // Bluetooth LE and comm-driver classes
void define_ip_serial_classes(nb::module_ &m);  // IP, TCP, serial errors, serial and USB classes
void finish_module_body(nb::module_ &m);        // completes the "IFM" master event table

// Behaviour of the declared operations, defined on the classes after the
// class statements (each replaces the declared operations it implements).
void fill_device_driver(nb::module_ &m);   // Portdev and CommonDrv
void fill_data_storage(nb::module_ &m);    // data-storage interface and codec of PortmastDriver
void fill_master_core(nb::module_ &m);     // PortmastDriver construction, connection, ports, access
void fill_master_events(nb::module_ &m);   // PortmastDriver and CommonMasterDriver events
void fill_master_streaming(nb::module_ &m);  // PortmastDriver process-data streaming and live plots
void fill_comm_drivers(nb::module_ &m);    // CommDriver, UsbCommDriver, IpCommDriver and their queues
void fill_common_master(nb::module_ &m);   // CommonMasterDriver (master/common/)
void fill_base_master(nb::module_ &m);     // BaseMaster, the inert master
void fill_serial_transport(nb::module_ &m);  // SerialBaseDriver, UsbSerialMasterDriver, UsbSerial
void fill_ble_transport(nb::module_ &m);     // BleBaseDriver, BleMasterDriver.reconnect
void fill_net_transports(nb::module_ &m);  // Eth, Http, Udp, TcpListener, IpMaster and TcpMaster drivers

// The merged driver options that a family's getMaster gives its master
// driver: getOptions of `self` (or getDriverOptions for the drivers `drvs`
// when not None) over the entries of `options` that are options rather than
// sections (their value is not a dictionary).
nb::object master_options(nb::handle self, nb::handle options, nb::handle drvs = nb::handle());

// The options that a family reading the options themselves (the simulator,
// the USB families) gives its master: `options` as they are, or, when they
// hold the general section or `self`'s own as a dictionary, the other
// entries with those sections merged over them.
nb::object flat_master_options(nb::handle self, nb::handle options);

// Nested enumerations, made by the class statements that hold them.
void define_port_enums(nb::handle portmastDriver);  // MultiDataCapabilities .. InspectionLevel
void define_event_enums(nb::handle portdev);        // EventInstance .. EventSource

}  // namespace velkor::framework
