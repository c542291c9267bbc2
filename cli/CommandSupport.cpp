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

StopCheck StopOnSignal() {
    return [] { return static_cast<int>(StopSignal); };
}
