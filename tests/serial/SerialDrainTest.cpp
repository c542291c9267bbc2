// The drain reads exactly the bytes that waited when it started, in pieces
// of 256; bytes that come while it runs stay queued.
#include "PtyPeer.h"
#include "Serial.h"
#include "SerialInternal.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
std::vector<std::size_t> pieces;
PtyPeer* lateSender = nullptr;

void WatchPiece(std::size_t piece) {
    pieces.push_back(piece);
    if (lateSender != nullptr) {
        lateSender->send({0xEE, 0xEE, 0xEE});
        lateSender = nullptr;
        std::this_thread::sleep_for(20ms);
    }
}
} // namespace

TEST(SerialDrain, SixHundredBytesGoAs256And256And88AndLaterBytesStay) {
    PtyPeer peer;
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    peer.send(Bytes(600, 0x5A));
    ASSERT_TRUE(SerialWaitPending(600, Clock::now() + 1s));
    lateSender = &peer;
    SetDrainObserver(WatchPiece);
    SerialPurgeInput();
    SetDrainObserver(nullptr);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(SerialPending(), 3u);
    SerialClose();
}

TEST(SerialQueue, HoldsAnswersLongerThanTheKernelBuffer) {
    // A directory answer of 2047 entries and the reply: 65,507 bytes.
    PtyPeer peer;
    ASSERT_EQ(SerialOpen(peer.path(), "115200,N,8,1"), 1);
    Bytes answer(65507);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        answer[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::thread sender([&] { peer.send(answer); });
    SerialIdleUntil(Clock::now() + 500ms);
    sender.join();
    EXPECT_EQ(SerialPending(), answer.size());
    Bytes got(answer.size());
    EXPECT_EQ(SerialRead(got), answer.size());
    EXPECT_EQ(got, answer);
    SerialClose();
}
