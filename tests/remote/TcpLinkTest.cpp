// The serial link to a port on the network, run in the test against
// scripted servers that check the exact bytes: the telnet framing both
// ways, the link's promises (the read limit, waits that sleep, a gone
// server), the reasons an open fails, and hostile servers.
#include "Serial.h"
#include "TcpPeer.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What the trace hook saw: the line's bytes each way, and the notes.
struct Seen {
    Bytes tx;
    Bytes rx;
    std::vector<std::string> notes;
};
Seen seen;

void Record(SerialTraceKind kind, std::chrono::steady_clock::time_point,
            std::span<const std::uint8_t> bytes, std::string_view note) {
    switch (kind) {
    case SerialTraceKind::Tx:
        seen.tx.insert(seen.tx.end(), bytes.begin(), bytes.end());
        break;
    case SerialTraceKind::Rx:
        seen.rx.insert(seen.rx.end(), bytes.begin(), bytes.end());
        break;
    case SerialTraceKind::Drop:
        break;
    case SerialTraceKind::Note:
        seen.notes.emplace_back(note);
        break;
    }
}

bool Noted(const std::string& note) {
    return std::find(seen.notes.begin(), seen.notes.end(), note) != seen.notes.end();
}

// Writes the bytes of `hex` and reads `count` bytes back: what came, as hex.
std::string WriteAndRead(std::string_view hex, std::size_t count) {
    const Bytes bytes = FromHex(hex);
    EXPECT_EQ(SerialWrite(bytes), bytes.size());
    Bytes reply(count);
    EXPECT_EQ(SerialRead(reply), count);
    return Hex(reply);
}

class TcpLink : public ::testing::Test {
  protected:
    void SetUp() override {
        seen = {};
        SerialSetTraceHook(&Record);
    }
    void TearDown() override {
        SerialClose();
        SerialSetTraceHook(nullptr);
    }
};

// A good server's side of the open at 9600.
bool ServeOpen(TcpConnection& c) {
    return c.read(9) == ClientOpening() && c.send(ServerAgrees()) &&
           c.read(ClientSettings(9600).size()) == ClientSettings(9600) &&
           c.send(SettingsAnswered(9600));
}

TEST_F(TcpLink, Rfc2217OpensTheOptionSetsTheLineAndEscapesIacBothWays) {
    Bytes wrote;
    Bytes later;
    bool opened = false;
    TcpPeer peer([&](TcpConnection& c) {
        opened = ServeOpen(c);
        // The purge of the server's buffer goes with the frame, 255 doubled.
        wrote = c.read(7 + 6);
        // The reply with a 255 in it, and the server's answer to the purge
        // between its bytes.
        c.send(FromHex("FF FF 01 FF FA 2C 70 01 FF F0 03"));
        // The same connection takes the new settings.
        later = c.read(ClientSettings(115200).size());
        c.send(SettingsAnswered(115200));
        c.readUntilQuiet(300ms);
    });
    ASSERT_EQ(SerialOpen(peer.url("rfc2217"), "9600,N,8,1"), 1) << SerialLastOpenError().detail;
    SerialPurgeInput();
    EXPECT_EQ(WriteAndRead("A2 FF 02 FF", 3), "FF 01 03");
    EXPECT_EQ(Hex(wrote), "FF FA 2C 0C 01 FF F0 A2 FF FF 02 FF FF");
    EXPECT_EQ(SerialOpen(peer.url("rfc2217"), "115200,N,8,1"), 1);
    EXPECT_EQ(later, ClientSettings(115200));
    EXPECT_EQ(SerialLineSpeed(), 115200u);
    EXPECT_EQ(SerialClose(), 1);
    peer.join();
    EXPECT_TRUE(opened);
    // The trace has the line's bytes, without the framing, and the options.
    EXPECT_EQ(Hex(seen.tx), "A2 FF 02 FF");
    EXPECT_EQ(Hex(seen.rx), "FF 01 03");
    for (const char* note : {"sent WILL COM-PORT-OPTION, WILL BINARY, DO BINARY",
                             "server DO COM-PORT-OPTION", "server DO BINARY", "server WILL BINARY",
                             "sent baud rate 9600, data size 8, parity none, stop size 1",
                             "server set baud rate 9600", "server set parity none",
                             "settings changed to 115200,N,8,1", "server set baud rate 115200"}) {
        EXPECT_TRUE(Noted(note)) << note;
    }
}

TEST_F(TcpLink, ARawSocketSendsTheBytesAsTheyAreAndNoSettings) {
    Bytes wrote;
    TcpPeer peer([&](TcpConnection& c) {
        wrote = c.read(3);
        c.send(FromHex("FF 01 FE"));
        c.readUntilQuiet(300ms);
    });
    ASSERT_EQ(SerialOpen(peer.url("socket"), "9600,N,8,1"), 1) << SerialLastOpenError().detail;
    EXPECT_EQ(WriteAndRead("A2 FF 02", 3), "FF 01 FE");
    EXPECT_EQ(Hex(wrote), "A2 FF 02");
    EXPECT_EQ(SerialOpen(peer.url("socket"), "115200,N,8,1"), 1);
    EXPECT_TRUE(Noted("a raw socket has no line settings: 9600,N,8,1 not sent"));
    EXPECT_TRUE(Noted("settings not sent: a raw socket has no line settings"));
}

TEST_F(TcpLink, ReadsEndAfter100msAndWaitsSleepOnTheSocket) {
    TcpPeer peer([&](TcpConnection& c) {
        ServeOpen(c);
        c.read(8); // the purge and the byte written
        c.send(FromHex("41"));
        c.readUntilQuiet(1500ms);
    });
    ASSERT_EQ(SerialOpen(peer.url("rfc2217"), "9600,N,8,1"), 1);
    EXPECT_EQ(SerialWrite(FromHex("01")), 1);
    ASSERT_TRUE(Eventually([] { return SerialPending() == 1; }, 2000ms));
    std::uint8_t buffer[3] = {};
    const auto start = Clock::now();
    EXPECT_EQ(SerialRead(buffer), 1);
    const double took = MsSince(start);
    EXPECT_GE(took, 99.0);
    EXPECT_LT(took, 1000.0);
    CpuMeter cpu;
    EXPECT_FALSE(SerialWaitPending(3, Clock::now() + 400ms));
    EXPECT_LT(cpu.ms(), 40.0) << "a wait on a silent connection spins";
}

TEST_F(TcpLink, AServerThatClosesLeavesADeadLineThatReadsAsSilence) {
    TcpPeer peer([&](TcpConnection& c) {
        ServeOpen(c);
        c.read(8); // the purge and the byte written
        c.send(FromHex("41 42"));
        c.close();
    });
    ASSERT_EQ(SerialOpen(peer.url("rfc2217"), "9600,N,8,1"), 1);
    EXPECT_EQ(SerialWrite(FromHex("01")), 1);
    peer.join();
    EXPECT_TRUE(Eventually([] { return SerialPending() == 2 && SerialLineDead(); }, 1000ms));
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(SerialRead(std::span(buffer, 2)), 2); // what came before the end is kept
    const auto start = Clock::now();
    EXPECT_EQ(SerialRead(buffer), 0);
    EXPECT_GE(MsSince(start), 99.0); // silence, not a loop that returns at once
    EXPECT_EQ(SerialWrite(FromHex("A2 04 00 A6")), 0);
    EXPECT_TRUE(Noted("the server closed the connection"));
    EXPECT_TRUE(Noted("hung up"));
}

// A listening socket whose queue of connections is full: a further connect
// is never answered.
struct Unanswering {
    Unanswering() {
        sockaddr_in a{};
        listener = BindLoopback(a);
        listen(listener, 0);
        port = ntohs(a.sin_port);
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Unanswering() {
        close(filler);
        close(listener);
    }
    int listener = -1;
    int filler = -1;
    int port = 0;
};

// A port that is bound and not listening: a connect is refused.
struct Refusing {
    Refusing() {
        sockaddr_in a{};
        fd = BindLoopback(a);
        port = ntohs(a.sin_port);
    }
    ~Refusing() { close(fd); }
    int fd = -1;
    int port = 0;
};

TEST_F(TcpLink, AnOpenThatFailsSaysWhy) {
    Refusing refusing;
    Unanswering unanswering;
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(refusing.port);
    const std::string unanswered = "socket://127.0.0.1:" + std::to_string(unanswering.port);
    struct Case {
        std::string port;
        SerialOpenFailure failure;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {refused, SerialOpenFailure::Other, "connection refused"},
        {"socket://no-such-host.invalid:4000", SerialOpenFailure::Other, "no such host"},
        {unanswered, SerialOpenFailure::Other, "timed out after 3 s"},
        {"rfc2217://127.0.0.1", SerialOpenFailure::NoSuchDevice, "no port number: HOST:PORT"},
        {"socket://:4000", SerialOpenFailure::NoSuchDevice,
         "not HOST:PORT with a port number 1 to 65535"},
        {"rfc2217://127.0.0.1:0", SerialOpenFailure::NoSuchDevice,
         "not HOST:PORT with a port number 1 to 65535"},
        {"rfc2217://127.0.0.1:65536", SerialOpenFailure::NoSuchDevice,
         "not HOST:PORT with a port number 1 to 65535"},
        {"socket://[::1:4000", SerialOpenFailure::NoSuchDevice, "not HOST:PORT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialOpen(c.port, "9600,N,8,1"), 0) << c.port;
        EXPECT_FALSE(SerialIsOpen());
        EXPECT_EQ(SerialLastOpenError().failure, c.failure) << c.port;
        EXPECT_EQ(SerialLastOpenError().detail, c.detail) << c.port;
        EXPECT_EQ(SerialLastOpenError().device, c.port);
        EXPECT_TRUE(Noted("cannot open " + c.port + ": " + c.detail)) << c.port;
    }
}

// Servers that do not speak RFC 2217 as they should: each open or read
// ends, with the reason, in bounded time and memory.
TEST_F(TcpLink, ServersThatAreNotRfc2217PortsAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        Bytes send; // after the client's opening
        SerialOpenFailure failure;
        std::string detail;
    };
    const Bytes endless = Concat({FromHex("FF FA 2C 65"), Bytes(100000, 'x')});
    const std::vector<Case> cases = {
        {"refuses the option", FromHex("FF FE 2C"), SerialOpenFailure::Other,
         "the server refused COM-PORT-OPTION: not an RFC 2217 port (a raw TCP port is "
         "socket://HOST:PORT)"},
        {"never ends a subnegotiation", endless, SerialOpenFailure::Other,
         "the server sent a telnet subnegotiation longer than 256 bytes"},
        {"lets another client in only", Concat({ServerAgrees(), Text("Port already in use\r\n")}),
         SerialOpenFailure::Busy, "Port already in use"},
    };
    for (const Case& c : cases) {
        TcpPeer peer([&](TcpConnection& conn) {
            conn.read(9);
            conn.send(c.send);
            if (c.failure == SerialOpenFailure::Busy) {
                conn.close();
            } else {
                conn.readUntilQuiet(300ms);
            }
        });
        EXPECT_EQ(SerialOpen(peer.url("rfc2217"), "9600,N,8,1"), 0) << c.name;
        EXPECT_EQ(SerialLastOpenError().failure, c.failure) << c.name;
        EXPECT_EQ(SerialLastOpenError().detail, c.detail) << c.name;
    }
}

TEST_F(TcpLink, ASilentServerIsNoRfc2217Port) {
    TcpPeer peer([&](TcpConnection& c) { c.readUntilQuiet(2500ms); });
    const auto start = Clock::now();
    EXPECT_EQ(SerialOpen(peer.url("rfc2217"), "9600,N,8,1"), 0);
    EXPECT_LT(MsSince(start), 10000.0);
    EXPECT_EQ(SerialLastOpenError().detail,
              "no RFC 2217 answer within 2 s (a raw TCP port is socket://HOST:PORT)");
}

TEST_F(TcpLink, AStormOfOptionsAndMalformedSequencesCostsNoAnswersAndKeepsTheData) {
    Bytes answered;
    TcpPeer peer([&](TcpConnection& c) {
        c.read(9);
        Bytes storm;
        for (int i = 0; i < 20000; ++i) {
            // ECHO on and off, an unknown option asked for, NOP, a stray SE.
            const Bytes round = FromHex("FF FB 01 FF FC 01 FF FD 05 FF FE 05 FF FB 2A FF F1 FF F0");
            storm.insert(storm.end(), round.begin(), round.end());
        }
        c.send(storm);
        c.send(ServerAgrees());
        answered = c.read(ClientSettings(9600).size() + 200, 1000ms);
        c.send(SettingsAnswered(9600));
        c.read(8); // the purge and the byte written
        // Data among malformed sequences: a command inside a subnegotiation
        // (which ends it), an unknown command, a subnegotiation of another
        // option, a short one.
        c.send(FromHex("41 FF FA 2C 65 FF FB 03 42 FF 07 43 FF FA 18 01 FF F0 44 FF FA FF F0 45"));
        c.readUntilQuiet(300ms);
    });
    ASSERT_EQ(SerialOpen(peer.url("rfc2217"), "9600,N,8,1"), 1) << SerialLastOpenError().detail;
    EXPECT_EQ(WriteAndRead("01", 5), "41 42 43 44 45");
    EXPECT_FALSE(SerialLineDead());
    peer.join();
    // Each option answered a few times at most, then the settings.
    ASSERT_GE(answered.size(), ClientSettings(9600).size());
    EXPECT_LE(answered.size(), ClientSettings(9600).size() + 3 * 4 * 3);
    const Bytes settings = ClientSettings(9600);
    EXPECT_TRUE(std::equal(settings.rbegin(), settings.rend(), answered.rbegin())) << Hex(answered);
}

} // namespace
