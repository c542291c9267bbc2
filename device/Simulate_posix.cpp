// The simulated Tolvane of --simulate: the simulator library's device on a
// pseudo-terminal, served on its own thread inside this process.
#include "Simulate.h"

#include "Simulator.h"

#include <iostream>
#include <memory>

namespace {

std::unique_ptr<tolvane::sim::Simulator> Running;

} // namespace

Failure StartSimulatedDevice(bool log, std::string& path) {
    tolvane::sim::Options options;
    options.log = log ? &std::cerr : nullptr;
    auto simulator = std::make_unique<tolvane::sim::Simulator>(options);
    if (!simulator->start()) {
        return {FailureKind::Port, "cannot open a pseudo-terminal for the simulated device"};
    }
    path = simulator->path();
    Running = std::move(simulator);
    return {};
}

void StopSimulatedDevice() {
    Running.reset();
}
