// Port discovery over a device folder and sysfs of the shape Linux gives
// them, built in a temporary folder; and once over the machine's own.
#include "Serial.h"
#include "SerialInternal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Each test gets a new temporary folder with both trees in it, so what it finds does not depend on
// the machine's own ports.
struct FakeMachine : ::testing::Test {
    fs::path root;
    fs::path dev;
    fs::path sys;

    FakeMachine() {
        std::string pattern = (fs::temp_directory_path() / "tolvane-ports-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // Resolves links in the temporary path itself, so that a device path found by following a
        // by-id link compares equal to one built from `dev`.
        root = fs::canonical(pattern);
        dev = root / "dev";
        sys = root / "sys";
        fs::create_directories(dev / "serial" / "by-id");
        fs::create_directories(sys / "class" / "tty");
        fs::create_directories(sys / "bus" / "drivers");
    }
    ~FakeMachine() override {
        // The overload with an error code does not throw for a failed removal, which in a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // An ordinary file of one zero byte stands for the device node, since making a real one needs
    // privileges.
    void Node(const std::string& name) { std::ofstream(dev / name).put('\0'); }
    void ById(const std::string& link, const std::string& target) {
        // The target is relative to by-id, as udev writes it: two levels up from dev/serial/by-id
        // is dev.
        fs::create_symlink("../../" + target, dev / "serial" / "by-id" / link);
    }
    // sysfs: /sys/class/tty/NAME with a device whose driver is `driver`
    // (none when empty) and, unless empty, a UART type.
    void Tty(const std::string& name, const std::string& driver, const std::string& type) {
        fs::path tty = sys / "class" / "tty" / name;
        fs::create_directories(tty / "device");
        if (!driver.empty()) {
            fs::create_directories(sys / "bus" / "drivers" / driver);
            // Four levels up from class/tty/NAME/device is the sysfs root. The driver's name is
            // the last part of the link's target.
            fs::create_directory_symlink("../../../../bus/drivers/" + driver,
                                         tty / "device" / "driver");
        }
        if (!type.empty()) {
            std::ofstream(tty / "type") << type << "\n";
        }
    }
    std::string D(const std::string& name) const { return (dev / name).string(); }
};

// One line of text for each port, so that a failed comparison prints both lists in readable form.
std::string Show(const std::vector<SerialPortInfo>& ports) {
    std::string out;
    for (const SerialPortInfo& p : ports) {
        out += p.name + " -> " + p.device + " [" + p.description + "]\n";
    }
    return out;
}

} // namespace

// ttyUSB1 and ttyACM0 appear once, under their links. ttyUSB2 and ttyUSB10 have no sysfs entry and
// are still listed, with an empty description, while a ttyS port needs a driver and a type other
// than 0: ttyS1 and ttyS2 are left out. So are the dangling link and the names that are not a
// known prefix with a number.
TEST_F(FakeMachine, LinksFirstThenUsbThenRealUartsEachInNaturalOrder) {
    for (const char* n :
         {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyACM1", "ttyS0", "ttyS1",
          "ttyS2", "ttyS3", "ttyS10", "tty0", "ttyprintk", "ttyUSBfoo", "null"}) {
        Node(n);
    }
    ById("usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "ttyUSB1");
    ById("usb-Arduino_Uno_8573531-if00", "ttyACM0");
    ById("usb-Gone_Adapter_0001-if00-port0", "ttyUSB7"); // left behind, leads nowhere
    Tty("ttyUSB0", "ftdi_sio", "");
    Tty("ttyACM1", "cdc_acm", "");
    Tty("ttyS0", "serial8250", "4");  // a 16550A on the board
    Tty("ttyS1", "serial8250", "0");  // the 8250 driver's placeholder
    Tty("ttyS2", "", "");             // no device driver at all
    Tty("ttyS3", "port", "4");        // newer kernels: the serial core's port driver
    Tty("ttyS10", "serial8250", "4"); // no type read as 0: after ttyS3

    const std::string byId = D("serial/by-id/");
    std::vector<SerialPortInfo> want = {
        {byId + "usb-Arduino_Uno_8573531-if00", D("ttyACM0"), "USB serial (by-id)"},
        {byId + "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", D("ttyUSB1"), "USB serial (by-id)"},
        {D("ttyUSB0"), D("ttyUSB0"), "ftdi_sio"},
        {D("ttyUSB2"), D("ttyUSB2"), ""},
        {D("ttyUSB10"), D("ttyUSB10"), ""},
        {D("ttyACM1"), D("ttyACM1"), "cdc_acm"},
        {D("ttyS0"), D("ttyS0"), "serial8250"},
        {D("ttyS3"), D("ttyS3"), "port"},
        {D("ttyS10"), D("ttyS10"), "serial8250"},
    };
    EXPECT_EQ(Show(SerialListPortsUnder(dev.string(), sys.string())), Show(want));
}

TEST_F(FakeMachine, NothingThereGivesAnEmptyList) {
    fs::remove_all(dev);
    EXPECT_TRUE(SerialListPortsUnder(dev.string(), sys.string()).empty());
    EXPECT_TRUE(SerialListPortsUnder("", "").empty());
}

// Passes on a machine without ports too, as the loop then has nothing to check.
TEST(SerialPortList, ThisMachineListsOnlyPortsThatExist) {
    for (const SerialPortInfo& p : SerialListPorts()) {
        EXPECT_EQ(p.name.rfind("/dev/", 0), 0u) << p.name;
        EXPECT_TRUE(fs::exists(p.device)) << p.name << " -> " << p.device;
    }
}

// Runs of digits compare by value, so 2 comes before 10, and in the last row 10 against 9 decides
// before the letters are reached. Equal names are not less than each other, as a sort requires.
// "a02" and "a2" have the same value, yet one must come first to keep the order definite.
TEST(SerialPortList, NaturalOrderTable) {
    struct Row {
        const char* a;
        const char* b;
        bool less;
    } rows[] = {
        {"ttyUSB2", "ttyUSB10", true}, {"ttyUSB10", "ttyUSB2", false}, {"COM9", "COM10", true},
        {"ttyACM0", "ttyUSB0", true},  {"ttyS1", "ttyS1", false},      {"ttyS", "ttyS0", true},
        {"a02", "a2", true},           {"a2", "a02", false},           {"a2b", "a2c", true},
        {"a10b", "a9c", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(NaturalLess(r.a, r.b), r.less) << r.a << " < " << r.b;
    }
}
