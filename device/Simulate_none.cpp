// Builds without the simulator: --simulate has nothing to start.
#include "Simulate.h"

Failure StartSimulatedDevice(bool, std::string&) {
    return {FailureKind::Port, "this build has no simulated Tolvane"};
}

void StopSimulatedDevice() {}
