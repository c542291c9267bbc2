// A port on another machine whose connection is lost without a word (a
// cable pulled, a machine gone: no FIN, no RST, nothing at all comes back).
// The link finds it by itself while it waits, and a server that is merely
// silent is not taken for a lost one.
//
// The loss is real: the test's code runs in a child with a network of its
// own (a new user and network namespace), whose loopback it takes down under
// an open connection, so that every packet of it goes nowhere.
#include "ChildProcess.h"
#include "Serial.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Brings the namespace's loopback up or down; false when it cannot.
bool SetLoopback(bool up) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        return false;
    }
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool done = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags =
            static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
        done = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    close(s);
    return done;
}

// A listening socket on 127.0.0.1 and a free port; -1 when none.
int Listen(int& port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, 1) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    return s;
}

std::vector<std::string> notes;
void RecordNote(SerialTraceKind kind, Clock::time_point, std::span<const std::uint8_t>,
                std::string_view note) {
    if (kind == SerialTraceKind::Note) {
        notes.emplace_back(note);
    }
}

// Waits in the link's own short waits, as a command's reply wait does, until
// the line is dead or `limit` has passed; the milliseconds it took.
double WaitForDeadLine(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    while (!SerialLineDead() && Clock::now() - start < limit) {
        SerialWaitPending(1, Clock::now() + 200ms);
    }
    return MsSince(start);
}

} // namespace

TEST(SerialNetworkPort, ASilentLossIsFoundWhileWaitingAndASilentServerIsNotOne) {
    const ForkedResult run = RunForked([] {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return "skip: no network namespace of its own (" + std::string(std::strerror(errno)) +
                   ")";
        }
        int port = 0;
        const int listener = SetLoopback(true) ? Listen(port) : -1;
        if (listener < 0) {
            return std::string("skip: no loopback in the namespace");
        }
        notes.clear();
        SerialSetTraceHook(RecordNote);
        std::string out;
        if (SerialOpen("socket://127.0.0.1:" + std::to_string(port), "9600,N,8,1") != 1) {
            return "open failed: " + SerialLastOpenError().detail;
        }
        const int server = accept(listener, nullptr, nullptr);
        const std::uint8_t reply[] = {0xA2, 0x01, 0xA3};
        std::uint8_t got[3] = {};
        const bool answered = server >= 0 && write(server, reply, sizeof reply) == 3 &&
                              SerialWaitPending(3, Clock::now() + 2s) && SerialRead(got) == 3 &&
                              std::memcmp(got, reply, 3) == 0;
        out += std::string("answered ") + (answered ? "yes" : "no");

        // Silent, but there: the server's side still acknowledges the probes.
        WaitForDeadLine(3s);
        out +=
            std::string(", dead while the server was silent ") + (SerialLineDead() ? "yes" : "no");

        // Gone without a word.
        if (!SetLoopback(false)) {
            return out + ", cannot take the loopback down";
        }
        const double ms = WaitForDeadLine(20s);
        out += std::string(", dead after the loss ") + (SerialLineDead() ? "yes" : "no");
        out += ", after " + std::to_string(static_cast<long>(ms)) + " ms";
        SerialSetTraceHook(nullptr);
        for (const std::string& note : notes) {
            if (note.rfind("connection lost: ", 0) == 0) {
                out += ", noted \"connection lost\"";
            }
        }
        SerialClose();
        close(server);
        close(listener);
        return out;
    });
    if (run.output.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << run.output;
    }
    EXPECT_EQ(run.status, 0);
    const std::string expected = "answered yes, dead while the server was silent no, "
                                 "dead after the loss yes, after ";
    ASSERT_EQ(run.output.substr(0, expected.size()), expected) << run.output;
    EXPECT_NE(run.output.find("noted \"connection lost\""), std::string::npos) << run.output;
    // Found by the link's own keepalive (about two seconds), long before the
    // system's default of more than two hours; the figure is tolvane-bench's.
    const long ms = std::stol(run.output.substr(expected.size()));
    EXPECT_LT(ms, 15000) << run.output;
}
