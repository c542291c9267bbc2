// Sessions: two threads, each in a session of its own, talk to two ports at
// the same time through the same functions; each session keeps its port,
// its line state and its trace apart from the other's and from the
// process-wide one.
#include "PtyPeer.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Counts the peers that hold their request; each waits for the others
// before it answers, so the answers can come only when both requests are out
// at once.
class Meeting {
  public:
    explicit Meeting(int expected) : expected_(expected) {}
    bool arriveAndWait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(guard, limit, [this] { return arrived_ >= expected_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    const int expected_;
};

// The device on one port: a PING, then one more request; each is answered
// only once the other port's device holds its own request as well. Hands
// back the two requests taken.
std::future<std::vector<Bytes>> Device(PtyPeer& peer, Meeting& first, Meeting& second,
                                       const std::string& secondAnswer) {
    return std::async(std::launch::async, [&peer, &first, &second, secondAnswer] {
        std::vector<Bytes> got{peer.receive(4, 5s)};
        if (first.arriveAndWait(5s)) {
            peer.send(FromHex("12 01 13"));
            got.push_back(peer.receive(4, 5s));
            if (second.arriveAndWait(5s)) {
                peer.send(FromHex(secondAnswer));
            }
        }
        return got;
    });
}

// The console on one port, on a thread of its own in a session of its own:
// the trace into `trace`, the port opened, a PING, then `second`. The PING's
// reply and what `second` gives.
std::future<std::array<int, 3>> Console(PtyPeer& peer, const std::string& trace,
                                        std::function<std::array<int, 2>()> second) {
    return std::async(std::launch::async, [&peer, trace, second] {
        SerialSession session;
        SerialSessionScope scope(session);
        std::string error;
        EXPECT_TRUE(TraceStart(trace, {"test", "1", peer.path(), peer.path(), "9600,N,8,1"}, error))
            << error;
        EXPECT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
        const int ping = CmdPing();
        const auto [reply, value] = second();
        TraceStop();
        return std::array<int, 3>{ping, reply, value};
    });
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "session-" + std::to_string(getpid()) + "-" + name;
}

} // namespace

// The answer to each request comes only once the other port's request is
// out too: with one port for the whole program the two could not overlap.
// Each thread's bytes are its own command's, exactly, and each session's
// trace holds its own port's traffic only.
TEST(Sessions, TwoThreadsExchangeOnTwoPortsAtOnce) {
    PtyPeer portA;
    PtyPeer portB;
    Meeting first(2);
    Meeting second(2);
    const std::string traceA = TempPath("a.txt");
    const std::string traceB = TempPath("b.txt");
    auto deviceA = Device(portA, first, second, "02 01 12 01 13");
    auto deviceB = Device(portB, first, second, "01 02 03 12 01 13");

    auto consoleA = Console(portA, traceA, [] {
        std::uint16_t value = 0;
        const int read = CmdPortRead(value);
        return std::array<int, 2>{read, value};
    });
    auto consoleB = Console(portB, traceB, [] {
        std::array<std::uint8_t, 3> version{};
        const int firmware = CmdFirmwareVersion(version);
        return std::array<int, 2>{firmware, version[0] * 10000 + version[1] * 100 + version[2]};
    });

    EXPECT_EQ(consoleA.get(), (std::array<int, 3>{1, 1, 258}));
    EXPECT_EQ(consoleB.get(), (std::array<int, 3>{1, 1, 10203}));
    EXPECT_EQ(deviceA.get(), (std::vector<Bytes>{FromHex("A2 04 00 A6"), FromHex("C3 04 00 C7")}));
    EXPECT_EQ(deviceB.get(), (std::vector<Bytes>{FromHex("A2 04 00 A6"), FromHex("FF 04 00 FB")}));
    // Nothing more went to either port.
    EXPECT_EQ(Hex(portA.receiveUntilQuiet()), "");
    EXPECT_EQ(Hex(portB.receiveUntilQuiet()), "");

    const std::string textA = FileText(traceA);
    const std::string textB = FileText(traceB);
    EXPECT_NE(textA.find("opened " + portA.path()), std::string::npos) << textA;
    EXPECT_NE(textA.find("RX   02 01 12 01 13"), std::string::npos) << textA;
    EXPECT_EQ(textA.find(portB.path()), std::string::npos) << textA;
    EXPECT_EQ(textA.find("FF 04 00 FB"), std::string::npos) << textA;
    EXPECT_NE(textB.find("opened " + portB.path()), std::string::npos) << textB;
    EXPECT_NE(textB.find("RX   01 02 03 12 01 13"), std::string::npos) << textB;
    EXPECT_EQ(textB.find(portA.path()), std::string::npos) << textB;
    EXPECT_EQ(textB.find("C3 04 00 C7"), std::string::npos) << textB;
    std::remove(traceA.c_str());
    std::remove(traceB.c_str());
    // The process-wide session never saw a port.
    EXPECT_FALSE(SerialIsOpen());
}

// A session's port is its own: the process-wide session does not see it,
// and destroying the session closes it (the exclusive hold is lifted, so
// that another session opens the same port again).
TEST(Sessions, PortBelongsToItsSessionAndEndsWithIt) {
    PtyPeer port;
    {
        auto session = std::make_unique<SerialSession>();
        {
            SerialSessionScope scope(*session);
            ASSERT_EQ(SerialOpen(port.path(), "9600,N,8,1"), 1);
            EXPECT_TRUE(SerialIsOpen());
            EXPECT_EQ(SerialLineSpeed(), 9600u);
        }
        EXPECT_FALSE(SerialIsOpen());
        EXPECT_EQ(SerialLineSpeed(), 0u);
        SerialSession other;
        {
            SerialSessionScope scope(other);
            EXPECT_EQ(SerialOpen(port.path(), "9600,N,8,1"), 0);
            EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::Busy);
        }
        session.reset();
        SerialSessionScope scope(other);
        EXPECT_EQ(SerialOpen(port.path(), "9600,N,8,1"), 1);
        EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::None);
    }
    // The process-wide session's record is its own too.
    EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::None);
}
