#include "Failure.h"

#include "Constants.h"

#include <csignal>

Failure CommandFailed(std::string_view step) {
    std::string message(step);
    message += ": ";
    message += CommandError;
    return {FailureKind::Device, std::move(message)};
}

Failure FirstOf(Failure first, Failure later) {
    if (!first) {
        return later;
    }
    if (later) {
        first.add(later.message);
    }
    return first;
}

Failure ReplyOutcome(unsigned reply, std::string_view step) {
    return reply == 0 ? CommandFailed(step) : Failure{};
}

int StopRequested(const StopCheck& stop) {
    return stop ? stop() : 0;
}

std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
        return "SIGHUP";
#endif
    default:
        return "signal " + std::to_string(signal);
    }
}

Failure StoppedBy(int signal, std::string_view where) {
    Failure failure(FailureKind::Stopped,
                    "stopped by " + SignalName(signal) + " " + std::string(where));
    failure.signal = signal;
    return failure;
}
