// Serial-port enumeration on a fake sysfs tree.
#include "transport/usb_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace velkor::transport;
namespace fs = std::filesystem;

namespace {

// A throwaway tree that lives as long as the object: usb() lays out a device and returns its
// interface directory, and tty() links a port entry to that directory or to a node below it.
struct FakeSysfs {
    fs::path root;
    FakeSysfs() {
        // Process id and test name keep tests that run at once in separate trees.
        root = fs::temp_directory_path() / ("sysfs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before its destructor may have left files under the same process id.
        fs::remove_all(root);
        fs::create_directories(root / "class" / "tty");
    }
    ~FakeSysfs() { fs::remove_all(root); }
    static void put(const fs::path &file, const std::string &text) {
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the enumeration reads it.
        std::ofstream(file) << text << "\n";
    }
    // A USB device with one interface; `viaNode` puts the port's device link
    // on a node below the interface (usb-serial), else on the interface (acm).
    fs::path usb(const std::string &dev, const std::string &vid, const std::string &pid, const char *serial,
                 const char *manufacturer, const char *product) {
        fs::path d = root / "devices" / "usb1" / dev;
        put(d / "idVendor", vid);
        put(d / "idProduct", pid);
        // A null string leaves the file out, which is how a device without that attribute looks.
        if (serial) put(d / "serial", serial);
        if (manufacturer) put(d / "manufacturer", manufacturer);
        if (product) put(d / "product", product);
        fs::create_directories(d / (dev + ":1.0"));
        return d / (dev + ":1.0");
    }
    void tty(const std::string &name, const fs::path *node) {
        fs::path t = root / "class" / "tty" / name;
        fs::create_directories(t);
        // Without a node there is no device link, the one thing that sets a virtual console apart
        // here.
        if (node) fs::create_directory_symlink(*node, t / "device");
    }
};

}  // namespace

TEST(UsbPorts, ReadsTheUsbIdentityOfEachPort) {
    FakeSysfs sys;
    fs::path acm = sys.usb("1-1", "2843", "0207", "SN-1", " TMG TE ", "IO-Link Master");
    fs::path ser = sys.usb("1-2", "0403", "6001", nullptr, nullptr, nullptr);
    // The id files lie two levels above this node but one above the interface ttyACM0 links to, so
    // the lookup has to cope with both depths.
    fs::path node = ser / "ttyUSB0";
    fs::create_directories(node);
    fs::path platform = sys.root / "devices" / "platform" / "serial8250";
    fs::create_directories(platform);
    sys.tty("ttyACM0", &acm);
    sys.tty("ttyUSB0", &node);
    sys.tty("ttyS0", &platform);
    sys.tty("tty1", nullptr);  // virtual console: left out

    auto ports = list_serial_ports(sys.root.string(), "/dev");
    ASSERT_EQ(ports.size(), 3u);
    // The ports come back ordered by name, not as created: ttyS0 was added last but is expected
    // second.
    EXPECT_EQ(ports[0].device, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].name, "ttyACM0");
    EXPECT_EQ(ports[0].vid, 0x2843);
    EXPECT_EQ(ports[0].pid, 0x0207);
    EXPECT_EQ(ports[0].serial_number, "SN-1");
    // The newline put() adds must go, while the blanks around the text stay.
    EXPECT_EQ(ports[0].manufacturer, " TMG TE ");
    EXPECT_EQ(ports[0].description, "IO-Link Master");
    EXPECT_EQ(ports[1].name, "ttyS0");
    EXPECT_FALSE(ports[1].vid.has_value());
    EXPECT_FALSE(ports[1].pid.has_value());
    // With no product text the description falls back to the port name.
    EXPECT_EQ(ports[1].description, "ttyS0");
    EXPECT_EQ(ports[2].name, "ttyUSB0");
    EXPECT_EQ(ports[2].vid, 0x0403);
    EXPECT_FALSE(ports[2].serial_number.has_value());
    EXPECT_FALSE(ports[2].manufacturer.has_value());
    EXPECT_EQ(ports[2].description, "ttyUSB0");
}

TEST(UsbPorts, BadIdsAndMissingTree) {
    FakeSysfs sys;
    // "zz" is not hex and "12345" needs more than 16 bits; either leaves its id empty, yet the
    // port is still listed.
    fs::path bad = sys.usb("1-3", "zz", "12345", "S", "M", "P");
    sys.tty("ttyACM1", &bad);
    auto ports = list_serial_ports(sys.root.string());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_FALSE(ports[0].vid.has_value());
    EXPECT_FALSE(ports[0].pid.has_value());
    EXPECT_TRUE(list_serial_ports((sys.root / "nothing").string()).empty());
}
