// Answers that come too late, never, or without end, and frames that cannot
// be written: the command that follows must not take stray bytes for its own
// answer, and no command waits for ever.
#include "ExchangeFixture.h"

#include <vector>

namespace {

const Bytes GoodReply = {0x12, 0x01, 0x13};
std::vector<Clock::time_point> hookCalls;

} // namespace

using LateAnswerTest = ExchangeTest;

TEST_F(LateAnswerTest, AReplyAfterTheLimitIsNotTakenByTheNextCommand) {
    auto device = std::async(std::launch::async, [this] {
        Bytes mount = peer.receive(4, 2s);
        std::this_thread::sleep_for(4100ms);
        peer.send({0x41, 0x01, 0x40}); // MOUNT's reply, 100 ms too late
        Bytes remove = peer.receive(17, 3s);
        peer.send({0x0A, 0x00, 0x0A}); // REMOVE refused
        return Concat({mount, remove});
    });
    EXPECT_EQ(CmdMount(), 0);
    EXPECT_EQ(CmdRemove("nosuch.txt"), 0) << "MOUNT's late reply was taken as REMOVE's";
    EXPECT_EQ(Hex(device.get()), "41 04 00 45 0A 11 00 0B 00 4E 4F 53 55 43 48 20 20 54 58 54 44");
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

TEST_F(LateAnswerTest, DirOnALineThatNeverFallsQuietEndsAtItsLimit) {
    // At 115200 baud the largest listing takes 5.69 s on the wire; one byte
    // every 100 ms never lets a polling step pass quietly.
    ASSERT_EQ(SerialOpen(peer.path(), "115200,N,8,1"), 1);
    std::atomic<bool> stop = false;
    auto babbler = std::async(std::launch::async, [this, &stop] {
        peer.receive(4, 2s);
        while (!stop) {
            peer.send({0x55});
            std::this_thread::sleep_for(100ms);
        }
    });
    std::array<std::uint8_t, 1024> buffer{};
    auto start = Clock::now();
    EXPECT_EQ(CmdReadDir(buffer), 0);
    auto ms = MsSince(start);
    stop = true;
    babbler.get();
    EXPECT_GE(ms, 5890);
    EXPECT_LT(ms, 6600);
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
