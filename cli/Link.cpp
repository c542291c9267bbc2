// The exit status of a failure, and the device layer's session for the
// global options.
#include "Cli.h"

// The switch names each kind and has no default, so a compiler can warn when a new kind lacks its
// exit status.
int ExitFor(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::None:
        return ExitOk;
    case FailureKind::Device:
        return ExitDevice;
    case FailureKind::NoAnswer:
        return ExitNoAnswer;
    case FailureKind::Usage:
        return ExitUsage;
    case FailureKind::Port:
        return ExitPort;
    case FailureKind::LocalFile:
        return ExitLocalFile;
    case FailureKind::Stopped:
        return ExitForSignal(failure.signal);
    }
    // Catches a value outside the named kinds.
    return ExitDevice;
}

LinkSettings SessionSettings(const LinkOptions& link) {
    LinkSettings settings;
    // Only the first port given is used for this session; the others are ignored here, and an
    // empty list means COM1.
    settings.port = link.ports.empty() ? "COM1" : link.ports.front();
    settings.coms = link.coms;
    settings.simulate = link.simulate;
    settings.baud = link.baud;
    settings.probeWaitMs = link.probeWaitMs;
    settings.trace = link.trace;
    settings.program = "tolvane";
    settings.version = TOLVANE_VERSION;
    return settings;
}
