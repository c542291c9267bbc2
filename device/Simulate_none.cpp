// Builds without the simulator: --simulate has nothing to start.
#include "Simulate.h"

SimulatedDevice StartSimulatedDevice(bool) {
    SimulatedDevice device;
    device.error = "this build has no simulated Tolvane";
    return device;
}

void StopSimulatedDevice() {}
