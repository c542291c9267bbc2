// The frames of the card's file commands and the answers a scripted device
// gives to them (ExchangePlayer.h), for the tests of the transfers: the
// device layer's in-process ones and the command line's.
#pragma once

#include "ExchangePlayer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline const std::string DirFrame = "0B 04 00 0F";
// READ of a block of 512 on handle 0.
inline const std::string ReadFrame = "06 0F 00 01 00 00 02 00 00 02 02 00 01 00 CK";

// READ of `size` bytes (1 to 512) on handle 0: a file's last block.
inline std::string ReadFrameOf(unsigned size) {
    char frame[64];
    std::snprintf(frame, sizeof frame, "06 0F 00 01 00 00 02 00 %02X %02X 02 00 01 00 CK",
                  size & 0xFF, size >> 8);
    return frame;
}

// SEEK on handle 0 to `at` from the start.
inline std::string SeekFrame(std::uint32_t at) {
    char frame[80];
    std::snprintf(frame, sizeof frame, "08 11 00 01 00 00 04 00 %02X %02X %02X %02X 02 00 00 00 CK",
                  at & 0xFF, (at >> 8) & 0xFF, (at >> 16) & 0xFF, at >> 24);
    return frame;
}

// CLOSE of `handle`, with any stamp.
inline std::string CloseFrameOn(int handle) {
    char frame[64];
    std::snprintf(frame, sizeof frame, "03 10 00 01 00 %02X 07 00 ?? ?? ?? ?? ?? ?? ?? CK", handle);
    return frame;
}
inline const std::string CloseFrame = CloseFrameOn(0);

// The 11 bytes of a name as a command's edit gives them: blank-padded.
inline std::string Padded(std::string_view text) {
    std::string name(text);
    name.resize(11, ' ');
    return name;
}

inline std::string ChangeDirFrame(std::string_view name) {
    return "05 11 00 0B 00" + SpacedHex(Padded(name)) + " CK";
}

// OPEN on `handle` of an 11-byte packed name, with any stamp.
inline std::string OpenFrame(std::string_view packed, int mode, int handle = 0) {
    char head[32];
    std::snprintf(head, sizeof head, "02 20 00 01 00 %02X 0B 00", handle);
    return head + SpacedHex(packed) + " 01 00 0" + std::to_string(mode) +
           " 07 00 ?? ?? ?? ?? ?? ?? ?? CK";
}

// WRITE of `data` (1 to 512 bytes) on `handle`.
inline std::string WriteFrame(std::string_view data, int handle = 0) {
    const auto size = static_cast<unsigned>(data.size());
    char head[64];
    std::snprintf(head, sizeof head,
                  "07 %02X %02X 01 00 %02X 02 00 %02X %02X 02 00 01 00 %02X %02X",
                  (size + 17) & 0xFF, (size + 17) >> 8, handle, size & 0xFF, size >> 8, size & 0xFF,
                  size >> 8);
    return head + SpacedHex(data) + " CK";
}

// A listing of the current directory holding DATA.BIN of `size` bytes.
inline std::string Listing(std::uint32_t size) {
    return SpacedHex(Entry("KORVE      ", 0x08, 0, 0, 0) + Entry("README  TXT", 0x20, 0, 0, 9) +
                     Entry("DATA    BIN", 0x20, 0, 0, size)) +
           " " + Reply(0x0B);
}

// A READ answer: the bytes, then a good reply.
inline std::string Block(std::string_view data) {
    return SpacedHex(data) + (data.empty() ? "" : " ") + Reply(0x06);
}

// DIR with DATA.BIN of `size` bytes and OPEN for reading, both accepted.
inline std::vector<Exchange> ListAndOpen(std::uint32_t size) {
    return {{DirFrame, Listing(size)}, {OpenFrame("DATA    BIN", 1), Reply(0x02)}};
}

inline std::vector<Exchange> Then(std::vector<Exchange> first, const std::vector<Exchange>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}
