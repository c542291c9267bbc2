// The protocol's time limits on a real clock, and that waiting costs no CPU
// while a reply is still noticed at once. Each case is its own test so that
// the long ones run side by side.
#include "ExchangeFixture.h"

#include <algorithm>
#include <string>
#include <vector>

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

// READ, PORT READ INPUT and FIRMWARE VERSION know how long their answer is:
// once it has all come they take it at once; anything shorter still gets the
// full 500 ms and then the port's 100 ms read limit.
TEST_F(TimingTest, FixedSizeAnswersEndWhenCompleteAndShortOnesWaitInFull) {
    struct Row {
        const char* what;
        std::size_t frameLength;
        const char* answer;
        std::uint32_t returned; // READ's count, or the reply code
        long long atLeastMs, belowMs;
    } rows[] = {
        {"READ 3, whole", 15, "41 42 43 12 01 13", 6, 0, 150},
        {"READ 512, short block", 15, "41 42 43 12 01 13", 6, 600, 900},
        {"PORT READ INPUT", 4, "02 01 12 01 13", 1, 0, 150},
        {"FIRMWARE", 4, "01 04 02 12 01 13", 1, 0, 150},
    };
    for (const Row& row : rows) {
        auto device = Device(row.frameLength, FromHex(row.answer));
        std::array<std::uint8_t, 515> buffer{};
        std::uint16_t value = 0;
        std::array<std::uint8_t, 3> version{};
        const std::string what = row.what;
        auto start = Clock::now();
        std::uint32_t result = 0;
        if (what.starts_with("READ 3")) {
            result = CmdReadFile(1, buffer, 3, 1);
        } else if (what.starts_with("READ 512")) {
            result = CmdReadFile(1, buffer, 512, 1);
        } else if (what == "PORT READ INPUT") {
            result = CmdPortRead(value);
            EXPECT_EQ(value, 258);
        } else {
            result = CmdFirmwareVersion(version);
            EXPECT_EQ(Hex(version), "01 04 02");
        }
        auto ms = MsSince(start);
        device.get();
        EXPECT_EQ(result, row.returned) << row.what;
        EXPECT_GE(ms, row.atLeastMs) << row.what;
        EXPECT_LT(ms, row.belowMs) << row.what;
        if (what.starts_with("READ ")) {
            EXPECT_EQ(Hex(std::span(buffer).first(6)), row.answer) << row.what;
        }
    }
}

namespace {

// Sends `first` `firstAtMs` after the request, then `second` `pauseMs` later
// (none when pauseMs is negative).
std::future<Bytes> TwoBursts(PtyPeer& peer, std::size_t frameLength, Bytes first, int firstAtMs,
                             Bytes second, int pauseMs) {
    return std::async(std::launch::async, [&peer, frameLength, first, firstAtMs, second, pauseMs] {
        Bytes got = peer.receive(frameLength, 2s);
        std::this_thread::sleep_for(std::chrono::milliseconds(firstAtMs));
        peer.send(first);
        if (pauseMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            peer.send(second);
        }
        return got;
    });
}

Bytes Entries(std::size_t n, std::uint8_t fill) {
    return Bytes(32 * n, fill);
}

// A listing in two bursts: two entries `firstAtMs` after the request, then
// one entry and the reply `pauseMs` later (pause < 0: the whole answer in
// the first burst); DIR must take `taken` bytes of it.
struct BurstRow {
    int firstAtMs, pauseMs;
    std::uint16_t taken;
};

void ExpectBurstsTaken(PtyPeer& peer, std::span<const BurstRow> rows) {
    const Bytes first = Entries(2, 0x41);
    Bytes rest(35, 0x42); // one entry and the reply
    rest[32] = 0x12;
    rest[33] = 0x01;
    rest[34] = 0x13;
    for (const BurstRow& row : rows) {
        Bytes whole = first;
        whole.insert(whole.end(), rest.begin(), rest.end());
        auto device = row.pauseMs < 0 ? TwoBursts(peer, 4, whole, row.firstAtMs, {}, -1)
                                      : TwoBursts(peer, 4, first, row.firstAtMs, rest, row.pauseMs);
        std::array<std::uint8_t, 1024> buffer{};
        const std::uint16_t n = CmdReadDir(buffer);
        EXPECT_EQ(Hex(device.get()), "0B 04 00 0F");
        EXPECT_EQ(n, row.taken) << "first burst at " << row.firstAtMs << " ms, pause "
                                << row.pauseMs << " ms";
        EXPECT_EQ(Hex(std::span(buffer).first(n)), Hex(std::span(whole).first(n)));
        SettleUnsettledLine(); // a cut answer leaves the line to settle
    }
}

} // namespace

// DIR polls in steps of 200 ms from the moment its frame has gone out: an
// answer that grew during a step is given another, and the count taken ahead
// of the first quiet step is the answer. Every time is at least 45 ms away
// from a step boundary, so that a thread that wakes late on a loaded machine
// does not move a burst across one.
TEST_F(TimingTest, DirPollsInWholeStepsFromTheRequest) {
    const BurstRow rows[] = {
        {5, 150, 99},   // both bursts within the first step
        {5, 300, 99},   // a pause longer than a step, bridged across its boundary
        {100, 250, 99}, // late in the first step, then late in the second
        {5, 500, 64},   // a whole step without a byte: cut after the first burst
        {300, -1, 0},   // nothing in the first step: empty
    };
    ExpectBurstsTaken(peer, rows);
}

// A session that waits for a first byte (tolvane's) takes a listing that
// begins after the first step, polling in whole steps from its first byte;
// one that begins within the first step is taken as without the wait, and a
// device that says nothing is given up once the wait is over.
TEST_F(TimingTest, AFirstByteWaitTakesALateListingAndChangesNothingElse) {
    struct Patience {
        Patience() { SetFirstByteWait(1000); }
        ~Patience() { SetFirstByteWait(0); }
    } patience;
    const BurstRow rows[] = {
        {300, 150, 99}, // late, then the rest within a step of its first byte
        {700, 500, 64}, // late, then a whole step without a byte: cut there
        {5, 500, 64},   // in time: as without the wait
    };
    ExpectBurstsTaken(peer, rows);
    auto device = Device(4, {});
    std::array<std::uint8_t, 64> buffer{};
    const auto start = Clock::now();
    EXPECT_EQ(CmdReadDir(buffer), 0);
    const double ms = MsSince(start);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1200);
    device.get();
}

TEST_F(TimingTest, TellPollsInWholeStepsFromTheRequest) {
    struct Row {
        const char* first;
        const char* second;
        int pauseMs;
        std::int32_t result;
    } rows[] = {
        {"E8 03 00 00", "12 01 13", 255, 1000},  // bridged by the second step
        {"E8 03 00 00 12 01 13", "EE", 295, -1}, // an eighth byte in the second step
    };
    for (const Row& row : rows) {
        auto device = TwoBursts(peer, 7, FromHex(row.first), 5, FromHex(row.second), row.pauseMs);
        EXPECT_EQ(CmdTell(1), row.result) << row.first << " + " << row.second;
        EXPECT_EQ(Hex(device.get()), "0C 07 00 01 00 01 0B");
    }
}

TEST_F(TimingTest, WaitingCostsNoCpu) {
    auto start = Clock::now();
    CpuMeter cpu;
    EXPECT_EQ(AwaitReply(1000), 0);
    double cpuShare = cpu.ms() / MsSince(start);
    EXPECT_LT(cpuShare, 0.05) << "AwaitReply used " << cpuShare * 100 << "% of a core";

    start = Clock::now();
    cpu = CpuMeter();
    WaitMs(1000);
    cpuShare = cpu.ms() / MsSince(start);
    EXPECT_LT(cpuShare, 0.05) << "WaitMs used " << cpuShare * 100 << "% of a core";
}

// A reply in two pieces, early (within the first tenth of a second) or
// late, is taken as soon as its last byte has come.
TEST_F(TimingTest, ReplyArrivingWhileWaitingIsNoticedAtOnce) {
    std::vector<double> latenciesMs;
    for (int round = 0; round < 8; ++round) {
        Clock::time_point sent;
        const auto firstPiece = round % 2 == 0 ? 150ms : 10ms;
        auto device = std::async(std::launch::async, [this, &sent, firstPiece] {
            Bytes got = peer.receive(4, 2s);
            std::this_thread::sleep_for(firstPiece);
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

// A short block longer than the kernel's pieces: every byte that came, the
// reply included, is taken, with or without the window's wait hook.
TEST_F(TimingTest, LongShortBlockIsTakenWhole) {
    Bytes answer(1500, 0x5A);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        answer[i] = static_cast<std::uint8_t>(i * 7);
    }
    answer.insert(answer.end(), {0x12, 0x01, 0x13});
    for (bool hook : {false, true}) {
        SetWaitHook(hook ? [] {} : WaitHook(nullptr));
        auto device = Device(15, answer);
        std::array<std::uint8_t, 2048> buffer{};
        EXPECT_EQ(CmdReadFile(1, buffer, 2048, 1), answer.size()) << "hook " << hook;
        device.get();
        EXPECT_TRUE(std::ranges::equal(std::span(buffer).first(answer.size()), answer))
            << "hook " << hook;
    }
}
