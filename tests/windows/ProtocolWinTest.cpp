// The device protocol through the Windows serial link: exact frames against
// a scripted device on COM2 (the console on COM1), and whole exchanges with
// the simulated Tolvane on COM3 (at 9600 baud after start) and COM4 (at
// 115200 baud, with its demo card).
#include "ComPeer.h"
#include "Serial.h"
#include "Serinterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>

namespace {

struct FrameRow {
    const char* what;
    std::function<std::uint8_t()> command;
    const char* stale; // bytes waiting before the command (hex), or ""
    const char* frame; // what the device must receive
    const char* reply; // what it answers
    std::uint8_t result;
};

std::string EntryName(const std::uint8_t* entry) {
    return std::string(reinterpret_cast<const char*>(entry), 11);
}

// The 11-byte names in a DIR answer of n bytes (32-byte entries, then the
// three reply bytes).
std::vector<std::string> DirNames(const std::uint8_t* answer, std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at + 32 <= n - 3; at += 32) {
        names.push_back(EntryName(answer + at));
    }
    return names;
}

bool HasName(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct OnComPort : ::testing::Test {
    void TearDown() override { SerialClose(); }
};
struct ScriptedDevice : OnComPort {};    // COM1, device on COM2
struct SimulatorAtStart : OnComPort {};  // COM3
struct SimulatorWithCard : OnComPort {}; // COM4

} // namespace

TEST_F(ScriptedDevice, FramesGoOutExactlyAndRepliesAreJudged) {
    const FrameRow rows[] = {
        {"ping", [] { return CmdPing(); }, "", "A2 04 00 A6", "12 01 13", 1},
        {"ping, bad check", [] { return CmdPing(); }, "", "A2 04 00 A6", "12 01 00", 0},
        {"baud 115200", [] { return CmdSetBaudRate(1152); }, "", "A1 08 00 02 00 80 04 2F",
         "A1 01 A0", 1},
        {"baud refused", [] { return CmdSetBaudRate(1152); }, "", "A1 08 00 02 00 80 04 2F",
         "12 00 12", 0},
        {"stale bytes dropped", [] { return CmdPing(); }, "A2 01 A3 55", "A2 04 00 A6", "12 01 13",
         1},
    };
    ComPeer device("COM2");
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    for (const FrameRow& row : rows) {
        SCOPED_TRACE(row.what);
        if (*row.stale != '\0') {
            device.send(FromHex(row.stale));
            ASSERT_TRUE(SerialWaitPending(static_cast<std::uint32_t>(FromHex(row.stale).size()),
                                          Clock::now() + std::chrono::seconds(1)));
        }
        auto answer = std::async(std::launch::async, [&] {
            Bytes got = device.receive(FromHex(row.frame).size());
            device.send(FromHex(row.reply));
            return got;
        });
        EXPECT_EQ(row.command(), row.result);
        EXPECT_EQ(Hex(answer.get()), row.frame);
    }
}

TEST_F(SimulatorAtStart, AnswersPingAndSwitchesTo115200) {
    ASSERT_EQ(SerialOpen("COM3", "9600,N,8,1"), 1);
    EXPECT_NE(CmdPing(), 0);
    ASSERT_NE(CmdSetBaudRate(1152), 0);
    // The device talks at the new rate from now on; the console follows.
    ASSERT_EQ(SerialOpen("COM3", "115200,N,8,1"), 1);
    EXPECT_NE(CmdPing(), 0);
}

TEST_F(SimulatorWithCard, MountDirAndAFileWrittenAndReadBack) {
    ASSERT_EQ(SerialOpen("COM4", "115200,N,8,1"), 1);
    ASSERT_NE(CmdPing(), 0);
    ASSERT_NE(CmdMount(), 0);

    std::vector<std::uint8_t> dir(8192);
    std::uint16_t n = CmdReadDir(dir);
    ASSERT_GE(n, 3 + 32);
    ASSERT_EQ((n - 3) % 32, 0);
    EXPECT_TRUE(ReplyIsGood(std::span<const std::uint8_t, 3>(dir.data() + n - 3, 3)));
    auto names = DirNames(dir.data(), n);
    EXPECT_TRUE(HasName(names, "README  TXT"));
    EXPECT_TRUE(HasName(names, "SUB        "));
    EXPECT_FALSE(HasName(names, "WINE    TXT"));

    const DateTimeStamp stamp{30, 12, 45, 17, 6, 2006};
    Bytes data;
    for (int i = 0; i < 300; ++i) {
        data.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    }
    ASSERT_NE(CmdOpenFile(1, "wine.txt", 2, stamp), 0);
    ASSERT_NE(CmdWriteFile(1, data, 1, static_cast<std::uint16_t>(data.size())), 0);
    ASSERT_NE(CmdCloseFile(1, stamp), 0);

    ASSERT_NE(CmdOpenFile(1, "wine.txt", 1, stamp), 0);
    ASSERT_NE(CmdSeek(1, 0, 0), 0);
    std::vector<std::uint8_t> back(data.size() + 3);
    std::uint16_t got = CmdReadFile(1, back, 1, static_cast<std::uint16_t>(data.size()));
    ASSERT_EQ(got, data.size() + 3);
    EXPECT_EQ(Hex(std::span(back.data(), data.size())), Hex(data));
    EXPECT_TRUE(ReplyIsGood(std::span<const std::uint8_t, 3>(back.data() + data.size(), 3)));
    EXPECT_NE(CmdCloseFile(1, stamp), 0);

    n = CmdReadDir(dir);
    ASSERT_GE(n, 3);
    EXPECT_TRUE(HasName(DirNames(dir.data(), n), "WINE    TXT"));
}
