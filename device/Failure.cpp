#include "Failure.h"

#include "Constants.h"

Failure CommandFailed(std::string_view step) {
    std::string message(step);
    message += ": ";
    message += CommandError;
    return {FailureKind::Device, std::move(message)};
}

Failure ReplyOutcome(unsigned reply, std::string_view step) {
    return reply == 0 ? CommandFailed(step) : Failure{};
}
