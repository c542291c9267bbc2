// The protocol's time limits on a real clock, and that waiting costs no CPU
// while a reply is still noticed at once. Each case is its own test so that
// the long ones run side by side.
#include "ExchangeFixture.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

using TimingTest = ExchangeTest;

TEST_F(TimingTest, TwoBytesOnlyFailAfterTheReplyLimit) {
    auto device = Device(4, FromHex("12 01"));
    auto start = Clock::now();
    EXPECT_EQ(CmdPing(), 0);
    auto ms = MsSince(start);
    EXPECT_GE(ms, 4000);
    EXPECT_LT(ms, 4150);
    device.get();
    EXPECT_EQ(SerialPending(), 2u) << "the two bytes stay queued for the next frame to discard";
}

TEST_F(TimingTest, SilentCardStatusLeavesStatusAndTakesEightSeconds) {
    auto device = Device(4, {});
    std::uint8_t status = 0xA5;
    auto start = Clock::now();
    EXPECT_EQ(CmdCardStatus(status), 0);
    auto ms = MsSince(start);
    EXPECT_EQ(status, 0xA5);
    EXPECT_GE(ms, 8000);
    EXPECT_LT(ms, 8200);
    EXPECT_EQ(Hex(device.get()), "43 04 00 47");
}

TEST_F(TimingTest, DirStartingLaterThanOneStepCountsAsEmpty) {
    auto device = Device(4, FromHex("41 42 43 44 12 01 13"), 300ms);
    std::array<std::uint8_t, 64> buffer{};
    auto start = Clock::now();
    EXPECT_EQ(CmdReadDir(buffer), 0);
    auto ms = MsSince(start);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 290);
    device.get();
}

TEST_F(TimingTest, ReadWaitsHalfASecondBeforeTakingTheBlock) {
    auto device = Device(15, FromHex("41 42 43 12 01 13"));
    std::array<std::uint8_t, 515> buffer{};
    auto start = Clock::now();
    EXPECT_EQ(CmdReadFile(1, buffer, 3, 1), 6);
    auto ms = MsSince(start);
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 560) << "all six bytes were there: no read time limit to run out";
    device.get();
}

TEST_F(TimingTest, PortReadWaitsHalfASecondThenTakesDataAndReply) {
    auto device = Device(4, FromHex("02 01 12 01 13"));
    std::uint16_t value = 0;
    auto start = Clock::now();
    EXPECT_EQ(CmdPortRead(value), 1);
    auto ms = MsSince(start);
    EXPECT_EQ(value, 258);
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 560);
    device.get();
}

TEST_F(TimingTest, WaitingCostsNoCpu) {
    auto start = Clock::now();
    double cpu = CpuSeconds();
    EXPECT_EQ(AwaitReply(1000), 0);
    double cpuShare = (CpuSeconds() - cpu) / WallSeconds(start);
    EXPECT_LT(cpuShare, 0.05) << "AwaitReply used " << cpuShare * 100 << "% of a core";

    start = Clock::now();
    cpu = CpuSeconds();
    WaitMs(1000);
    cpuShare = (CpuSeconds() - cpu) / WallSeconds(start);
    EXPECT_LT(cpuShare, 0.05) << "WaitMs used " << cpuShare * 100 << "% of a core";
}

TEST_F(TimingTest, ReplyArrivingWhileWaitingIsNoticedAtOnce) {
    std::vector<double> latenciesMs;
    for (int round = 0; round < 7; ++round) {
        Clock::time_point sent;
        auto device = std::async(std::launch::async, [this, &sent] {
            Bytes got = peer.receive(4, 2s);
            std::this_thread::sleep_for(150ms);
            peer.send({0x12, 0x01});
            std::this_thread::sleep_for(30ms);
            peer.send({0x13});
            sent = Clock::now();
            return got;
        });
        EXPECT_EQ(CmdPing(), 1);
        auto returned = Clock::now();
        device.get();
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(returned - sent).count());
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    EXPECT_LT(latenciesMs[latenciesMs.size() / 2], 5.0) << "median reply latency";
    EXPECT_LT(latenciesMs.back(), 50.0) << "worst reply latency";
}
