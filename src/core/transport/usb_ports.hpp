// Serial ports of the system with the USB identity of the device behind each:
// read from sysfs (class/tty, the USB device above each port's device node).
// A plain engine without Python; tests point it at a fake sysfs tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkor::transport {

struct SerialPortEntry {
    std::string device;       // device path, such as /dev/ttyACM0
    std::string name;         // short name, such as ttyACM0
    std::string description;  // the USB product text, else the short name
    std::optional<int> vid, pid;             // none for a port that is no USB device
    std::optional<std::string> serial_number, manufacturer, product;
};

// The ports under `sysfs` (normally "/sys") that stand for hardware (those
// with a device node behind them), by name; device paths are `dev` + "/" +
// name.  A missing class/tty folder gives no ports.
std::vector<SerialPortEntry> list_serial_ports(const std::string &sysfs = "/sys",
                                               const std::string &dev = "/dev");

}  // namespace velkor::transport
