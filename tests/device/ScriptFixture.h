// The device layer's code in the test's own process, on the slave of a
// fresh pseudo-terminal pair, against a scripted device that checks the
// exact frames (tests/support/ExchangePlayer.h, CardFrames.h).
#pragma once

#include "CardFrames.h"
#include "Constants.h"
#include "ExchangePlayer.h"
#include "Serial.h"
#include "Serinterface.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

// Runs `console(device)` against a device that plays `exchanges`, then
// checks that every exchange was played and nothing more was sent.
template <typename Console>
void AgainstScript(const std::vector<Exchange>& exchanges, Console console) {
    PtyPeer peer;
    ASSERT_EQ(SerialOpen(peer.path(), Settings9600), 1);
    {
        ExchangePlayer device(peer, exchanges);
        console(device);
        device.finish();
    }
    SerialClose();
    SettleUnsettledLine(); // with no port: forgets an unsettled line at once
}
