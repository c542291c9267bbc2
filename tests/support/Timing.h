// Wall time and CPU time for tests that bound how long something takes or
// what it costs. Portable: the Windows tests use it too.
#pragma once

#include <chrono>
#include <thread>

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`, with their fraction.
double MsSince(Clock::time_point start);

// User plus system time the whole process (every thread) has used so far, in
// milliseconds.
double ProcessCpuMs();

// The process's CPU time from the meter's start: what the code between
// costs, whichever thread spends it.
class CpuMeter {
  public:
    CpuMeter() : start_(ProcessCpuMs()) {}
    double ms() const { return ProcessCpuMs() - start_; }

  private:
    double start_;
};

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed
// (false).
template <class Condition> bool Eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
