// The simulated Tolvane that `tolvane-console --simulate` runs inside the
// program, on a pseudo-terminal of its own.
#pragma once

#include <string>

struct SimulatedDevice {
    bool started = false;
    std::string path;  // the device to open, when started
    std::string error; // why it did not start, when not
};

// Starts the simulated device; its requests are logged to stderr when `log`.
SimulatedDevice StartSimulatedDevice(bool log);
// Stops it again (nothing when none runs).
void StopSimulatedDevice();
