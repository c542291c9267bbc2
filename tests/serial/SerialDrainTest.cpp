// The drain reads exactly the bytes that waited when it started, in pieces
// of 256; read(2) is wrapped to watch it.
#include "PtyPeer.h"
#include "Serial.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {
std::vector<std::size_t> readRequests;
bool recording = false;
int recordFd = -1;
PtyPeer* lateSender = nullptr;
} // namespace

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
    if (recording && fd != recordFd) {
        readRequests.push_back(count);
        if (lateSender != nullptr) {
            // Bytes that come while the drain runs must stay queued.
            lateSender->send({0xEE, 0xEE, 0xEE});
            lateSender = nullptr;
            std::this_thread::sleep_for(20ms);
        }
    }
    return __real_read(fd, buf, count);
}

TEST(SerialDrain, SixHundredBytesGoAs256And256And88AndLaterBytesStay) {
    PtyPeer peer;
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    peer.send(Bytes(600, 0x5A));
    ASSERT_TRUE(SerialWaitPending(600, std::chrono::steady_clock::now() + 1s));
    recordFd = peer.masterFd();
    lateSender = &peer;
    recording = true;
    SerialPurgeInput();
    recording = false;
    EXPECT_EQ(readRequests, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(SerialPending(), 3u);
    SerialClose();
}
