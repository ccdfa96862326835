/*
 * Lists the serial ports found in a sysfs tree, with the USB identity of those that sit on a USB
 * device. Each tty entry's device link is resolved to its real folder, and the climb from there
 * finds the folder whose attribute files fill the USB fields. Nothing is cached: every call reads
 * the tree again.
 */
#include "transport/usb_ports.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "proto/number_text.hpp"

namespace velkor::transport {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute file, without its line end.
std::optional<std::string> read_attr(const fs::path &dir, const char *name) {
    std::ifstream in(dir / name);
    if (!in) return std::nullopt;
    std::string line;
    // An empty file gives an empty string, while one that can't be opened gives none.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<int> read_hex(const fs::path &dir, const char *name) {
    auto text = read_attr(dir, name);
    if (!text || text->empty()) return std::nullopt;
    std::optional<std::uint64_t> v = velkor::proto::parse_hex(*text);
    // Rejects what exceeds 16 bits, so the cast to int loses nothing.
    if (!v || *v > 0xFFFF) return std::nullopt;
    return int(*v);
}

// The USB device folder (the one with idVendor) at or above `from`, looking
// at most a few levels up: port node, interface, device.
std::optional<fs::path> usb_device_of(fs::path from) {
    std::error_code ec;
    for (int level = 0; level < 4 && !from.empty(); ++level) {
        if (fs::exists(from / "idVendor", ec)) return from;
        // The root is its own parent, so climbing further would only repeat it.
        if (from == from.root_path()) break;
        from = from.parent_path();
    }
    return std::nullopt;
}

}  // namespace

std::vector<SerialPortEntry> list_serial_ports(const std::string &sysfs, const std::string &dev) {
    std::vector<SerialPortEntry> out;
    std::error_code ec;
    fs::path ttys = fs::path(sysfs) / "class" / "tty";
    fs::directory_iterator it(ttys, ec);
    if (ec) return out;
    for (const fs::directory_entry &entry : it) {
        fs::path link = entry.path() / "device";
        if (!fs::exists(link, ec)) continue;  // virtual terminals have no device
        // parent_path works on the text of a path, so the link must be resolved first for the
        // climb to pass through the device's real parents.
        fs::path node = fs::canonical(link, ec);
        if (ec) continue;
        SerialPortEntry port;
        port.name = entry.path().filename().string();
        port.device = dev + "/" + port.name;
        if (auto usb = usb_device_of(node)) {
            port.vid = read_hex(*usb, "idVendor");
            port.pid = read_hex(*usb, "idProduct");
            port.serial_number = read_attr(*usb, "serial");
            port.manufacturer = read_attr(*usb, "manufacturer");
            port.product = read_attr(*usb, "product");
        }
        port.description = port.product && !port.product->empty() ? *port.product : port.name;
        out.push_back(std::move(port));
    }
    // Directory order is unspecified; names compare as text, so ttyUSB10 precedes ttyUSB2.
    std::sort(out.begin(), out.end(),
              [](const SerialPortEntry &a, const SerialPortEntry &b) { return a.name < b.name; });
    return out;
}

}  // namespace velkor::transport
