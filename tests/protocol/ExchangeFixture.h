// The console's side of the link opened on the slave of a pseudo-terminal
// pair; the test plays the device on the master, from a second thread.
#pragma once

#include "PtyPeer.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
class ExchangeTest : public ::testing::Test {
  protected:
    PtyPeer peer;

    void SetUp() override { ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1); }
    void TearDown() override {
        SetWaitHook(nullptr);
        SerialClose();
    }

    // The device's side of one exchange: takes the request's `frameLength`
    // bytes, waits `delay`, sends `answer`, and hands back what it took.
    std::future<Bytes> Device(std::size_t frameLength, Bytes answer,
                              std::chrono::milliseconds delay = 0ms) {
        return std::async(std::launch::async, [this, frameLength, answer, delay] {
            Bytes got = peer.receive(frameLength, 3s);
            if (delay.count() > 0) {
                std::this_thread::sleep_for(delay);
            }
            peer.send(answer);
            return got;
        });
    }

    // Waits until the console's side holds n bytes (what the peer sent has
    // crossed the pseudo-terminal).
    bool PendingReaches(std::uint32_t n) {
        auto deadline = Clock::now() + 2s;
        while (SerialPending() < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return SerialPending() >= n;
    }
};
