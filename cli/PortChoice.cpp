// The ports file and the search for the one USB serial adapter.
#include "PortChoice.h"

#include "Link.h"
#include "Serial.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

// Finds the user's table of named ports and reads it into NamedPort entries, one line at a time,
// and separately picks a default port when exactly one USB serial adapter is present. The path
// comes from the environment alone, and an empty path means that no home folder is known. Reading
// stops at the first malformed line, while the adapter search succeeds only on a single match and
// otherwise explains the choice in its Failure.
std::string PortsFilePath() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        return std::string(config) + "/tolvane/ports";
    }
    const char* home = std::getenv("HOME");
#ifdef _WIN32
    if (home == nullptr || *home == '\0') {
        home = std::getenv("USERPROFILE");
    }
#endif
    if (home == nullptr || *home == '\0') {
        return "";
    }
    return std::string(home) + "/.config/tolvane/ports";
}

bool ParseBaud(const std::string& text, unsigned& baud) {
    if (text == "auto") {
        baud = BaudAuto;
    } else if (text == "9600" || text == "115200") {
        // The text is one of two fixed numerals here, so stoul cannot throw.
        baud = static_cast<unsigned>(std::stoul(text));
    } else {
        return false;
    }
    return true;
}

Failure ReadPortsFile(const std::string& path, std::vector<NamedPort>& ports) {
    ports.clear();
    std::ifstream file(path);
    if (!file) {
        return {};
    }
    std::string text;
    for (int number = 1; std::getline(file, text); ++number) {
        // Without a '#', find gives npos and substr keeps the whole line. A '#' inside a word cuts
        // it too: "a /dev/x#1" yields the device /dev/x.
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        NamedPort port;
        port.line = number;
        std::string rate;
        std::string extra;
        if (!(words >> port.name)) {
            continue; // blank or a comment
        }
        const bool ok = static_cast<bool>(words >> port.device);
        if (ok && (words >> rate)) {
            port.baudGiven = ParseBaud(rate, port.baud);
        }
        // An absent rate leaves `rate` empty and passes, but an unknown one fails, as does a
        // fourth word: "a /dev/x 9600 y" is refused. Entries from earlier lines stay in `ports`.
        if (!ok || (!rate.empty() && !port.baudGiven) || (words >> extra)) {
            return {FailureKind::Usage, path + ":" + std::to_string(number) +
                                            ": expected NAME DEVICE [9600|115200|auto]"};
        }
        ports.push_back(std::move(port));
    }
    return {};
}

std::vector<std::string> UsbSerialAdapters() {
    std::vector<std::string> found;
#ifndef _WIN32
    const char* root = std::getenv("TOLVANE_DEV_ROOT");
    const std::string dev = root != nullptr && *root != '\0' ? root : "/dev";
    const std::string byId = dev + "/serial/by-id/";
    for (const SerialPortInfo& port : SerialListPortsUnder(dev, "/sys")) {
        // Ports listed under other names, such as /dev/ttyS0, are not counted as adapters.
        if (port.name.starts_with(byId)) {
            found.push_back(port.name);
        }
    }
#endif
    return found;
}

Failure TheOneAdapter(std::string& port) {
    const std::vector<std::string> found = UsbSerialAdapters();
    // `port` is written only on this path, so a failure leaves the caller's value unchanged.
    if (found.size() == 1) {
        port = found.front();
        return {};
    }
    Failure failure;
    failure.kind = FailureKind::Port;
    if (found.empty()) {
        failure.message = "no port given and no USB serial adapter found";
        failure.reason = "no port";
        failure.hint = "plug the device in, or give --port DEVICE (tolvane ports lists them)";
        return failure;
    }
    failure.message =
        "no port given and " + std::to_string(found.size()) + " USB serial adapters found:";
    for (const std::string& name : found) {
        failure.message += " " + name;
    }
    failure.reason = "several ports";
    failure.hint = "choose one with --port DEVICE, or name them in " +
                   (PortsFilePath().empty() ? std::string("the ports file") : PortsFilePath());
    return failure;
}
