// Peak memory and the time margin of the reliability figures; wall and CPU
// time come from the test support's Timing.h.
#pragma once

#include "Timing.h"

#include <cstdio>
#include <sys/resource.h>

namespace reliability {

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
