#include "Link.h"

#include "Constants.h"
#include "Serinterface.h"
#include "Simulate.h"
#include "Trace.h"

namespace {

// The wait hook: a device that has gone answers nothing, so its waits end.
void EndWaitOnDeadLine() {
    if (SerialLineDead()) {
        throw LineGone{};
    }
}

} // namespace

bool IsComName(std::string_view port) {
    return SerialComNumber(port) != 0;
}

std::string OpenFailureLine(const std::string& port, const SerialOpenError& error) {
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
        if (!error.what.empty()) {
            return port + ": " + error.device + " is " + error.what + ", not a serial port";
        }
        return port + ": " + error.device + " is not a serial port";
    case SerialOpenFailure::None:
    case SerialOpenFailure::Other:
        break;
    }
    return port + ": cannot open " + error.device + ": " + error.detail;
}

Failure OpenPort(const std::string& port, const char* settings) {
    if (SerialOpen(port, settings) == 0) {
        return {FailureKind::Port, OpenFailureLine(port, SerialLastOpenError())};
    }
    SerialPurgeInput();
    return {};
}

Failure SwitchTo115200(const std::function<Failure(const char* settings)>& reopen) {
    if (CmdPing() != 0) {
        if (CmdSetBaudRate(Rate115200) == 0) {
            return CommandFailed("SET BAUD RATE 115200");
        }
        return reopen(Settings115200);
    }
    if (Failure failure = reopen(Settings115200)) {
        return failure;
    }
    if (CmdPing() == 0) {
        return CommandFailed("PING at 9600 and at 115200");
    }
    return {};
}

std::string WentAwayLine(const std::string& port) {
    const std::string device = SerialResolvePort(port);
    return device == port ? device + " went away" : port + ": " + device + " went away";
}

Failure Connect(const LinkSettings& link, std::string& name) {
    for (const auto& [number, device] : link.coms) {
        SerialSetPortDevice(number, device);
    }
    std::string port = link.port;
    if (link.simulate) {
        std::string device;
        if (Failure failure = StartSimulatedDevice(false, device)) {
            failure.message = "--simulate: " + failure.message;
            return failure;
        }
        SerialSetPortDevice(1, device);
        port = "COM1";
    }
    name = port;
    SetWaitHook(&EndWaitOnDeadLine);
    // Not inside a write: a stalled write on a dead line ends by itself, and
    // nothing is thrown through the link's own state.
    SerialSetWaitHook(nullptr);
    std::string error;
    if (!link.trace.empty() &&
        !TraceStart(link.trace,
                    {link.program, link.version, port, SerialResolvePort(port), Settings9600},
                    error)) {
        return {FailureKind::LocalFile, error};
    }
    if (Failure failure = OpenPort(port, Settings9600)) {
        return failure;
    }
    if (link.baud != 115200) {
        return {};
    }
    return SwitchTo115200([&port](const char* settings) { return OpenPort(port, settings); });
}

Failure Disconnect() {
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
    std::string error = TraceWriteError();
    if (!error.empty()) {
        return {FailureKind::LocalFile, std::move(error)};
    }
    return {};
}
