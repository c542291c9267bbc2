// The simulated Tolvane that `tolvane-console --simulate` runs inside the
// program, on a pseudo-terminal of its own.
#pragma once

#include "Failure.h"

#include <string>

// Starts the simulated device; its requests are logged to stderr when `log`.
// `path` receives the device to open; a Port failure says why it did not
// start.
Failure StartSimulatedDevice(bool log, std::string& path);
// Stops it again (nothing when none runs).
void StopSimulatedDevice();
