// wait-figures: what waiting for the device costs and how fast a reply is
// noticed.
//
//  1. CPU share of the process during an unanswered AwaitReply(4000).
//  2. Reply latency of answered PINGs: a device thread on a pseudo-terminal
//     answers each request at once; the latency is the time from the write
//     of the reply's last byte to CmdPing's return.
//
// Usage: wait-figures [pings]   (default 200)
#include "Serial.h"
#include "Serinterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads exactly n bytes from fd, waiting with poll; false when the other side
// is gone or `stop` is set.
bool ReadExactly(int fd, std::uint8_t* buf, std::size_t n, const std::atomic<bool>& stop) {
    std::size_t got = 0;
    while (got < n) {
        if (stop) {
            return false;
        }
        ssize_t r = read(fd, buf + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
    }
    return true;
}

double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    int pings = argc > 1 ? std::atoi(argv[1]) : 200;
    if (pings < 1) {
        pings = 1;
    }

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (SerialOpen(name, "9600,N,8,1") != 1) {
        std::fprintf(stderr, "cannot open %s\n", name);
        return 1;
    }

    // 1. An unanswered command: nobody answers on the master.
    auto start = Clock::now();
    double cpu = CpuSeconds();
    std::uint8_t result = AwaitReply(ReplyLimitMs);
    double cpuUsed = CpuSeconds() - cpu;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("unanswered AwaitReply(%u): result %u, wall %.3f s, CPU %.4f s = %.3f%% of one "
                "core\n",
                ReplyLimitMs, result, wall, cpuUsed, 100.0 * cpuUsed / wall);

    // 2. Answered PINGs.
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> replyWritten(static_cast<std::size_t>(pings));
    std::thread device([&] {
        const std::uint8_t reply[3] = {0x12, 0x01, 0x13};
        for (auto& written : replyWritten) {
            std::uint8_t frame[4];
            if (!ReadExactly(master, frame, sizeof frame, stop)) {
                return;
            }
            if (write(master, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
                return;
            }
            written = Clock::now();
        }
    });
    std::vector<double> latencyUs;
    int failed = 0;
    cpu = CpuSeconds();
    start = Clock::now();
    for (int i = 0; i < pings; ++i) {
        std::uint8_t r = CmdPing();
        auto returned = Clock::now();
        if (r == 0) {
            ++failed;
            continue;
        }
        latencyUs.push_back(std::chrono::duration<double, std::micro>(
                                returned - replyWritten[static_cast<std::size_t>(i)])
                                .count());
    }
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpuUsed = CpuSeconds() - cpu;
    stop = true;
    device.join();
    SerialClose();
    close(master);
    close(slave);

    if (latencyUs.empty()) {
        std::printf("answered PING: all %d failed\n", pings);
        return 1;
    }
    std::printf("answered PING x%d (%d failed): reply latency median %.0f us, p99 %.0f us, max "
                "%.0f us; %.2f ms per exchange, CPU %.1f%% of one core (device thread included)\n",
                pings, failed, Percentile(latencyUs, 0.5), Percentile(latencyUs, 0.99),
                Percentile(latencyUs, 1.0), 1000.0 * wall / pings, 100.0 * cpuUsed / wall);
    return failed == 0 ? 0 : 1;
}
