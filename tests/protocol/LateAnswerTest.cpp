// Answers that come too late, never, or without end, and frames that cannot
// be written: the command that follows must not take stray bytes for its own
// answer, and no command waits for ever.
#include "ExchangeFixture.h"

#include <ostream>
#include <vector>

namespace {

const Bytes GoodReply = {0x12, 0x01, 0x13};
std::vector<Clock::time_point> hookCalls;

} // namespace

using LateAnswerTest = ExchangeTest;

namespace {

struct LateReply {
    const char* name;
    int afterMs;    // when MOUNT's reply comes, from its request
    bool createDir; // the next command: CREATE DIR, else REMOVE
};

void PrintTo(const LateReply& row, std::ostream* out) {
    *out << row.name;
}

} // namespace

class LateReplyTest : public ExchangeTest, public ::testing::WithParamInterface<LateReply> {};

// MOUNT's reply comes after its 4 s limit; the next command, which the
// device refuses, must not take it for its own. The line is given a second
// of quiet before the next frame, so a reply up to a second late is purged.
TEST_P(LateReplyTest, AReplyAfterTheLimitIsNotTakenByTheNextCommand) {
    const LateReply late = GetParam();
    const DateTimeStamp stamp{9, 14, 7, 15, 3, 2006};
    const Bytes next = late.createDir
                           ? Frame(0x04, {Text("SUB        "), StampField(9, 7, 14, 15, 3, 2006)})
                           : FromHex("0A 11 00 0B 00 4E 4F 53 55 43 48 20 20 54 58 54 44");
    auto device = std::async(std::launch::async, [this, late, &next] {
        Bytes mount = peer.receive(4, 2s);
        std::this_thread::sleep_for(std::chrono::milliseconds(late.afterMs));
        peer.send({0x41, 0x01, 0x40}); // MOUNT's reply, too late
        Bytes frame = peer.receive(next.size(), 4s);
        peer.send({next[0], 0x00, next[0]}); // refused
        return Concat({mount, frame});
    });
    EXPECT_EQ(CmdMount(), 0);
    EXPECT_FALSE(LastAnswerWhole());
    const std::uint8_t result =
        late.createDir ? CmdCreateDir("sub", stamp) : CmdRemove("nosuch.txt");
    EXPECT_EQ(result, 0) << "MOUNT's late reply was taken as the next command's";
    EXPECT_EQ(Hex(device.get()), Hex(Concat({FromHex("41 04 00 45"), next})));
    EXPECT_TRUE(LastAnswerWhole());
}

INSTANTIATE_TEST_SUITE_P(Replies, LateReplyTest,
                         ::testing::Values(LateReply{"At4100MsThenRemove", 4100, false},
                                           LateReply{"At4300MsThenRemove", 4300, false},
                                           LateReply{"At4300MsThenCreateDir", 4300, true},
                                           LateReply{"At4600MsThenRemove", 4600, false},
                                           LateReply{"At4600MsThenCreateDir", 4600, true}),
                         [](const ::testing::TestParamInfo<LateReply>& info) {
                             return info.param.name;
                         });

// The quiet wait before the next frame is bounded: on a line that never
// falls quiet for a second the frame goes out after two.
TEST_F(LateAnswerTest, TheWaitForQuietEndsAfterTwoSecondsOnABabblingLine) {
    Clock::time_point pingCame{};
    auto device = std::async(std::launch::async, [this, &pingCame] {
        Bytes mount = peer.receive(4, 2s);
        std::this_thread::sleep_for(3900ms); // no reply; then a byte every 100 ms
        Bytes ping;
        while (ping.size() < 4) {
            peer.send({0x55});
            const Bytes got = peer.receive(4 - ping.size(), 100ms);
            ping.insert(ping.end(), got.begin(), got.end());
        }
        pingCame = Clock::now();
        peer.send({0xA2, 0x01, 0xA3});
        return Concat({mount, ping});
    });
    EXPECT_EQ(CmdMount(), 0);
    const auto failed = Clock::now();
    CmdPing(); // its reply may follow a last stray byte: the time is what counts here
    EXPECT_EQ(Hex(device.get()), "41 04 00 45 A2 04 00 A6");
    const double waitedMs = std::chrono::duration<double, std::milli>(pingCame - failed).count();
    EXPECT_GE(waitedMs, 1950);
    EXPECT_LT(waitedMs, 2500);
}

TEST_F(LateAnswerTest, ABlockAfterTheReadLimitIsNotTakenAsAListing) {
    const Bytes listing = Concat({Bytes(64, 0x20), GoodReply});
    auto device = std::async(std::launch::async, [this, listing] {
        Bytes read = peer.receive(15, 2s);
        std::this_thread::sleep_for(700ms);
        peer.send(Concat({Bytes(100, 'x'), GoodReply})); // READ's block, too late
        Bytes dir = peer.receive(4, 3s);
        peer.send(listing);
        return Concat({read, dir});
    });
    std::array<std::uint8_t, 1024> buffer{};
    EXPECT_EQ(CmdReadFile(1, buffer, 512, 1), 0);
    const std::uint16_t n = CmdReadDir(buffer);
    ASSERT_EQ(n, listing.size());
    EXPECT_EQ(Hex(std::span(buffer).first(n)), Hex(listing));
    EXPECT_EQ(Hex(device.get()), "06 0F 00 01 00 01 02 00 00 02 02 00 01 00 0A 0B 04 00 0F");
}

TEST_F(LateAnswerTest, ACompleteAnswerLeavesNoWaitBeforeTheNextCommand) {
    auto device = std::async(std::launch::async, [this] {
        for (int i = 0; i < 5; ++i) {
            peer.receive(4, 2s);
            peer.send({0xA2, 0x00, 0xA2}); // refused, but a whole answer
        }
    });
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(CmdPing(), 0);
    }
    EXPECT_LT(MsSince(start), 150) << "a refusal is a complete answer: nothing to settle";
    device.get();
}

TEST_F(LateAnswerTest, AFrameThatCouldNotBeWrittenIsAFailureWithoutAWait) {
    // A device that never reads: fill the line until a write stalls.
    const Bytes block(4096, 0x00);
    while (SerialWrite(block) == block.size()) {
    }
    auto device = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(300ms);
        peer.send({0xA2, 0x01, 0xA3}); // reply-shaped bytes while PING's frame is stuck
    });
    hookCalls.clear();
    SetWaitHook([] { hookCalls.push_back(Clock::now()); });
    auto start = Clock::now();
    EXPECT_EQ(CmdPing(), 0) << "PING's frame never left";
    auto end = Clock::now();
    device.get();
    EXPECT_LT(MsSince(start), 3000) << "no reply is awaited for a frame that was not written";
    // The stalled write kept the caller's hook running.
    Clock::time_point last = start;
    hookCalls.push_back(end);
    for (auto t : hookCalls) {
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count(), 100);
        last = t;
    }
}
