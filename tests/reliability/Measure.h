// Wall time, process CPU time and peak memory, for the reliability figures.
#pragma once

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

namespace reliability {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User plus system time of the whole process so far, in milliseconds.
inline double ProcessCpuMs() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(use.ru_utime) + ms(use.ru_stime);
}

// The process's peak resident set so far, in KiB.
inline long PeakRssKiB() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss;
}

// Extra time every limit is allowed: scheduling on a loaded machine and the
// sanitizer builds' slower code.
inline constexpr double MarginMs = 700;

} // namespace reliability
