// Opening the port for a command: the device layer's session, its failures
// as exit statuses.
#include "Cli.h"

#include "Link.h"

int ExitFor(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::None:
        return ExitOk;
    case FailureKind::Device:
        return ExitDevice;
    case FailureKind::Usage:
        return ExitUsage;
    case FailureKind::Port:
        return ExitPort;
    case FailureKind::LocalFile:
        return ExitLocalFile;
    case FailureKind::Stopped:
        return ExitForSignal(failure.signal);
    }
    return ExitDevice;
}

int Connect(const LinkOptions& link, std::string& name, std::string& error) {
    LinkSettings settings;
    settings.port = link.ports.empty() ? "COM1" : link.ports.front();
    settings.coms = link.coms;
    settings.simulate = link.simulate;
    settings.baud = link.baud;
    settings.trace = link.trace;
    settings.program = "tolvane";
    settings.version = TOLVANE_VERSION;
    const Failure failure = ::Connect(settings, name);
    error = failure.message;
    return ExitFor(failure);
}

int Disconnect(std::string& error) {
    const Failure failure = ::Disconnect();
    error = failure.message;
    return ExitFor(failure);
}
