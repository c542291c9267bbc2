#include "Link.h"

#include "Codes.h"
#include "Constants.h"
#include "Serinterface.h"
#include "Simulate.h"
#include "Trace.h"

#include <algorithm>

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

namespace {

// One PING that waits `waitMs` for its reply: true for a good one.
bool ProbePing(unsigned waitMs) {
    TxFrame[0] = static_cast<std::uint8_t>(Code::Ping);
    TxFrame[1] = 4;
    TxFrame[2] = 0;
    if (SendFrame() != 4) {
        return false;
    }
    return AwaitReply(static_cast<std::uint16_t>(std::min(waitMs, 60000u))) != 0;
}

// Reopens at `rate`. A probe at the wrong rate leaves nothing to settle: the
// device took it as noise, so what the next frame would wait out is dropped
// with the closed port.
Failure ReopenAt(const std::function<Failure(const char*)>& reopen, unsigned rate) {
    SerialClose();
    SettleUnsettledLine(); // the port is closed: only forgets the unanswered probe
    return reopen(rate == 115200 ? Settings115200 : Settings9600);
}

} // namespace

Failure FindRate(const std::function<Failure(const char* settings)>& reopen, unsigned first,
                 unsigned waitMs, unsigned& found) {
    found = 0;
    const unsigned second = first == 115200 ? 9600 : 115200;
    if (first == 115200) {
        if (Failure failure = ReopenAt(reopen, 115200)) {
            return failure;
        }
    }
    // A reply lost to a noisy line is not taken for a missing device: each
    // rate is asked up to ProbeRounds times, in turn.
    for (unsigned round = 0; round < ProbeRounds; ++round) {
        if (round > 0) {
            if (Failure failure = ReopenAt(reopen, first)) {
                return failure;
            }
        }
        if (ProbePing(waitMs)) {
            found = first;
            return {};
        }
        if (Failure failure = ReopenAt(reopen, second)) {
            return failure;
        }
        if (ProbePing(waitMs)) {
            found = second;
            return {};
        }
    }
    if (Failure failure = ReopenAt(reopen, 9600)) {
        return failure;
    }
    Failure failure(FailureKind::NoAnswer, "PING: " + std::string(CommandError) +
                                               " (no answer at " + std::to_string(first) +
                                               " or at " + std::to_string(second) + " baud, " +
                                               std::to_string(ProbeRounds) + " times each, " +
                                               std::to_string(waitMs) + " ms a time)");
    failure.hint = NoAnswerHint;
    return failure;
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
    // A listing from a device that is slow to begin it (a busy card, a
    // loaded machine) is waited for as long as any reply.
    SetFirstByteWait(ReplyLimitMs);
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
    if (link.foundBaud != nullptr) {
        *link.foundBaud = 9600;
    }
    if (link.baud != 115200 && link.baud != BaudAuto) {
        return {};
    }
    const auto reopen = [&port](const char* settings) { return OpenPort(port, settings); };
    unsigned found = 0;
    if (Failure failure =
            FindRate(reopen, link.baud == 115200 ? 115200 : 9600, link.probeWaitMs, found)) {
        return failure;
    }
    if (link.baud == 115200 && found == 9600) {
        if (CmdSetBaudRate(Rate115200) == 0) {
            return CommandFailed("SET BAUD RATE 115200");
        }
        if (Failure failure = reopen(Settings115200)) {
            return failure;
        }
        found = 115200;
    }
    if (link.foundBaud != nullptr) {
        *link.foundBaud = found;
    }
    return {};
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
