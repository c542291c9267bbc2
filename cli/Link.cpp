// Opening the port: the console's port table, its reason lines and its
// BAUD 115200 sequence.
#include "Cli.h"

#include "Serial.h"
#include "Serinterface.h"
#include "Simulate.h"
#include "Trace.h"

namespace {

constexpr const char* Settings9600 = "9600,N,8,1";
constexpr const char* Settings115200 = "115200,N,8,1";
constexpr std::uint16_t Rate115200 = 1152; // in units of 100 baud

bool IsComName(const std::string& port) {
    return port.size() == 4 && port.starts_with("COM") && port[3] >= '1' && port[3] <= '9';
}

// The line the console's OPEN SERIAL shows when a port cannot be opened,
// with the hint that fits a command line.
std::string OpenFailureLine(const std::string& port) {
    const SerialOpenError& error = SerialLastOpenError();
    switch (error.failure) {
    case SerialOpenFailure::NoSuchDevice:
        if (IsComName(port)) {
            return port + ": no such device " + error.device + "; use --com " + port.substr(3) +
                   "=DEVICE";
        }
        return port + ": no such device " + error.device + "; use --port DEVICE";
    case SerialOpenFailure::PermissionDenied:
        if (error.group.empty()) {
            return port + ": permission denied on " + error.device + "; join the dialout group";
        }
        // A new group takes effect only in a new login session.
        return port + ": permission denied on " + error.device + "; join the " + error.group +
               " group, then log in again";
    case SerialOpenFailure::Busy:
        return port + ": " + error.device + " is busy; another program has the port open";
    case SerialOpenFailure::NotASerialPort:
        return port + ": " + error.device + " is not a serial port";
    case SerialOpenFailure::None:
    case SerialOpenFailure::Other:
        break;
    }
    return port + ": cannot open " + error.device + ": " + error.detail;
}

// The wait hook: a device that has gone answers nothing, so its waits end.
void EndWaitOnDeadLine() {
    if (SerialLineDead()) {
        throw LineGone{};
    }
}

bool Open(const std::string& port, const char* settings, std::string& error) {
    if (SerialOpen(port, settings) == 0) {
        error = OpenFailureLine(port);
        return false;
    }
    SerialPurgeInput();
    return true;
}

} // namespace

int Connect(const LinkOptions& link, std::string& name, std::string& error) {
    for (const auto& [number, device] : link.coms) {
        SerialSetPortDevice(number, device);
    }
    std::string port = link.ports.empty() ? "COM1" : link.ports.front();
    if (link.simulate) {
        const SimulatedDevice device = StartSimulatedDevice(false);
        if (!device.started) {
            error = "--simulate: " + device.error;
            return ExitPort;
        }
        SerialSetPortDevice(1, device.path);
        port = "COM1";
    }
    name = port;
    SetWaitHook(&EndWaitOnDeadLine);
    // Not inside a write: a stalled write on a dead line ends by itself, and
    // nothing is thrown through the link's own state.
    SerialSetWaitHook(nullptr);
    if (!link.trace.empty() &&
        !TraceStart(link.trace,
                    {"tolvane", TOLVANE_VERSION, port, SerialResolvePort(port), Settings9600},
                    error)) {
        return ExitLocalFile;
    }
    if (!Open(port, Settings9600, error)) {
        return ExitPort;
    }
    if (link.baud != 115200) {
        return ExitOk;
    }
    // The device may still talk at 9600 (then it is switched) or already at
    // 115200 (then the PING at 9600 goes unanswered).
    if (CmdPing() != 0) {
        if (CmdSetBaudRate(Rate115200) == 0) {
            error = "SET BAUD RATE 115200: Command ERROR";
            return ExitDevice;
        }
        return Open(port, Settings115200, error) ? ExitOk : ExitPort;
    }
    if (!Open(port, Settings115200, error)) {
        return ExitPort;
    }
    if (CmdPing() == 0) {
        error = "PING at 9600 and at 115200: Command ERROR";
        return ExitDevice;
    }
    return ExitOk;
}

int Disconnect(std::string& error) {
    // Whatever command left the line unsettled, the rest of its answer is
    // taken here, not left for the next program that opens the port.
    try {
        SettleUnsettledLine();
    } catch (const LineGone&) {
        // Gone while settling: nothing more will come.
    }
    SerialClose();
    StopSimulatedDevice();
    TraceStop();
    error = TraceWriteError();
    return error.empty() ? ExitOk : ExitLocalFile;
}

std::string WentAwayLine(const std::string& port) {
    const std::string device = SerialResolvePort(port);
    return device == port ? device + " went away" : port + ": " + device + " went away";
}
