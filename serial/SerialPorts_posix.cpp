// Finding the serial ports of a Linux machine, from its device folder and
// sysfs.
//
// udev names each USB serial adapter by its maker, model and serial number
// under /dev/serial/by-id; such a name stays the same whichever ttyUSB
// number the adapter gets, so it comes first. The 8250 driver creates
// ttyS0 to ttyS31 whether or not a UART is there; sysfs tells the real ones:
// their device has a driver, and their `type` (the UART kind) is not 0.
#include "SerialInternal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// Names in `dir` that start with `prefix` and, when `digits` is set, go on
// with digits only; in natural order. Empty when the folder cannot be read.
std::vector<std::string> NamesIn(const fs::path& dir, std::string_view prefix, bool digits) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (digits && name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            continue;
        }
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
    return names;
}

// The path with every link resolved, or empty when it leads nowhere.
std::string Resolved(const fs::path& p) {
    std::error_code ec;
    fs::path target = fs::canonical(p, ec);
    return ec ? std::string() : target.string();
}

// The name of the driver behind a tty in sysfs, or empty.
std::string DriverOf(const fs::path& ttyClass) {
    std::string driver = Resolved(ttyClass / "device" / "driver");
    return driver.empty() ? driver : fs::path(driver).filename().string();
}

// A ttyS port with a UART behind it: a driver, and a UART type other than 0
// (the 8250 driver's placeholders read 0). A kernel without the type file
// is taken at the driver's word.
bool IsRealUart(const fs::path& ttyClass) {
    if (DriverOf(ttyClass).empty()) {
        return false;
    }
    std::ifstream typeFile(ttyClass / "type");
    if (!typeFile) {
        return true;
    }
    long type = 0;
    return (typeFile >> type) && type != 0;
}

} // namespace

std::vector<SerialPortInfo> SerialListPortsUnder(const std::string& devRoot,
                                                 const std::string& sysRoot) {
    const fs::path dev(devRoot);
    const fs::path ttyClasses = fs::path(sysRoot) / "class" / "tty";
    std::vector<SerialPortInfo> ports;
    std::set<std::string> listed; // devices already listed, resolved

    const fs::path byId = dev / "serial" / "by-id";
    for (const std::string& link : NamesIn(byId, "", false)) {
        std::string target = Resolved(byId / link);
        if (target.empty()) {
            continue; // a link left behind by an adapter that is gone
        }
        ports.push_back({(byId / link).string(), target, "USB serial (by-id)"});
        listed.insert(target);
    }

    for (std::string_view prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        for (const std::string& name : NamesIn(dev, prefix, true)) {
            const fs::path path = dev / name;
            std::string resolved = Resolved(path);
            if (resolved.empty() || listed.count(resolved) != 0) {
                continue;
            }
            const fs::path ttyClass = ttyClasses / name;
            if (prefix == "ttyS" && !IsRealUart(ttyClass)) {
                continue;
            }
            std::error_code ec;
            std::string device = fs::is_symlink(path, ec) ? resolved : path.string();
            ports.push_back({path.string(), device, DriverOf(ttyClass)});
            listed.insert(resolved);
        }
    }
    return ports;
}

std::vector<SerialPortInfo> SerialListPorts() {
    return SerialListPortsUnder("/dev", "/sys");
}
