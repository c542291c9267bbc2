// The handlers' shared pieces: failures and the stop on a signal.
#include "CommandSupport.h"

#include "Constants.h"
#include "Serinterface.h"

Failure UsageError(std::string message) {
    return {FailureKind::Usage, std::move(message)};
}

Failure DeviceError(std::string message) {
    return {FailureKind::Device, std::move(message)};
}

Failure DataOutcome(std::uint8_t reply, std::string_view step) {
    if (!LastAnswerWhole()) {
        Failure failure(FailureKind::NoAnswer,
                        std::string(step) + ": " + CommandError +
                            " (the answer did not come whole within its wait)");
        failure.hint = NoAnswerHint;
        return failure;
    }
    return ReplyOutcome(reply, step);
}

StopCheck StopOnSignal() {
    return [] { return static_cast<int>(StopSignal); };
}
