// tolvane finding the device's rate: `tolvane --baud 115200 ping` as a whole
// process against a paced device already at 115200 and against one still at
// 9600 (a fresh device each round, for the switch leaves it at 115200), and
// the start of tolvane to the first byte on the wire.
#include "Figures.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int Rounds = 10;

// One `tolvane --baud 115200 ping` on `port`: its wall time in ms, or -1 when
// it failed.
double PingProcessMs(const std::string& port) {
    const auto t0 = Clock::now();
    Child child =
        Spawn({(ExeDir() / "tolvane").string(), "--port", port, "--baud", "115200", "ping"}, true,
              {"TOLVANE_PORT="});
    ReadLine(child.out, std::chrono::seconds(30));
    const int status = Reap(child);
    const double ms = MsOf(Clock::now() - t0);
    return status == 0 ? ms : -1;
}

// From the spawn of tolvane to the first byte it writes on a pseudo-terminal
// that nobody answers, in ms (-1 when none came within a second).
double FirstByteMs() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        Die("no pseudo-terminal for the first byte");
    }
    const std::string slave = ptsname(master);
    const auto t0 = Clock::now();
    Child child = Spawn(
        {(ExeDir() / "tolvane").string(), "--port", slave, "--probe-wait", "1", "ping"}, true);
    pollfd p{master, POLLIN, 0};
    double ms = -1;
    if (::poll(&p, 1, 1000) == 1 && (p.revents & POLLIN) != 0) {
        ms = MsOf(Clock::now() - t0);
    }
    Reap(child);
    ::close(master);
    return ms;
}

void Figure(const char* what, std::vector<double> ms, double goal) {
    const bool all = std::find(ms.begin(), ms.end(), -1.0) == ms.end();
    const double median = Median(ms);
    Add(what,
        Format("%.1f ms median, %.1f ms worst of %zu", median,
               *std::max_element(ms.begin(), ms.end()), ms.size()),
        Format("<= %.0f ms", goal), all && median <= goal);
    if (!all) {
        Note(std::string(what) + ": A RUN FAILED");
    }
}

} // namespace

void RateFindingFigures() {
    Group("Finding the rate (tolvane, tolvane-sim --pace)");
    {
        Sim fast({"--pace", "--baud", "115200"});
        std::vector<double> ms;
        for (int i = 0; i < Rounds; ++i) {
            ms.push_back(PingProcessMs(fast.path()));
        }
        Figure("11a --baud 115200 ping, device at 115200", ms, 50);
    }
    {
        std::vector<double> ms;
        for (int i = 0; i < Rounds; ++i) {
            Sim slow({"--pace"});
            ms.push_back(PingProcessMs(slow.path()));
        }
        Figure("11b --baud 115200 ping, device at 9600", ms, 150);
    }
    std::vector<double> ms;
    for (int i = 0; i < 2 * Rounds; ++i) {
        ms.push_back(FirstByteMs());
    }
    Figure("11c tolvane start to first byte", ms, 5);
}
