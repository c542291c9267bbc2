// The device layer's code in the test's own process, on the slave of a
// fresh pseudo-terminal pair, against a scripted device that checks the
// exact frames (tests/support/ScriptedDevice.h).
#pragma once

#include "Constants.h"
#include "ScriptedDevice.h"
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
        ScriptedDevice device(peer, exchanges);
        console(device);
        device.finish();
    }
    SerialClose();
    SettleUnsettledLine(); // with no port: forgets an unsettled line at once
}

// The frames of the card's commands on handle 0, as patterns.
inline const std::string DirFrame = "0B 04 00 0F";
inline const std::string ReadFrame = "06 0F 00 01 00 00 02 00 00 02 02 00 01 00 CK";
inline const std::string CloseFrame = "03 10 00 01 00 00 07 00 ?? ?? ?? ?? ?? ?? ?? CK";

// The 11 bytes of a name as a command's edit gives them: blank-padded.
inline std::string Padded(std::string_view text) {
    std::string name(text);
    name.resize(11, ' ');
    return name;
}

inline std::string ChangeDirFrame(std::string_view name) {
    return "05 11 00 0B 00" + SpacedHex(Padded(name)) + " CK";
}

// OPEN on handle 0 of an 11-byte packed name.
inline std::string OpenFrame(std::string_view packed, int mode) {
    return "02 20 00 01 00 00 0B 00" + SpacedHex(packed) + " 01 00 0" + std::to_string(mode) +
           " 07 00 ?? ?? ?? ?? ?? ?? ?? CK";
}

// A READ answer: the bytes, then a good reply.
inline std::string Block(std::string_view data) {
    return SpacedHex(data) + (data.empty() ? "" : " ") + Reply(0x06);
}

// A WRITE of `data` on handle 0.
inline std::string WriteFrame(std::string_view data) {
    const auto size = static_cast<unsigned>(data.size());
    char head[64];
    std::snprintf(head, sizeof head, "07 %02X %02X 01 00 00 02 00 %02X %02X 02 00 01 00 %02X %02X",
                  (size + 17) & 0xFF, (size + 17) >> 8, size & 0xFF, size >> 8, size & 0xFF,
                  size >> 8);
    return head + SpacedHex(data) + " CK";
}

// A listing of the current directory: the label, README.TXT and DATA.BIN of `size` bytes.
inline std::string Listing(std::uint32_t size) {
    return SpacedHex(Entry("KORVE      ", 0x08, 0, 0, 0) + Entry("README  TXT", 0x20, 0, 0, 9) +
                     Entry("DATA    BIN", 0x20, 0, 0, size)) +
           " " + Reply(0x0B);
}
