// How a simulated Tolvane starts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tolvane::sim {

// "." and ".." and 2045 files: 2047 entries, 65,504 bytes, the longest listing
// whose answer (with the 3-byte reply) a 16-bit count still holds.
inline constexpr std::size_t kMaxBigDirFiles = 2045;

// Faults the wire layer injects, chosen per answer. Every random choice comes
// from `seed`: the same options and the same requests give the same faults.
//
// A dropped, corrupted, noisy or delayed answer belongs to a command that WAS
// carried out (the device did the work, the line lost or spoilt the answer);
// so does one cut short or paused. A refused command is not carried out. A deaf
// device answers first, then leaves the next requests waiting on the line.
struct Faults {
    std::uint64_t seed = 1;
    double dropReply = 0;                 // fraction of answers not sent at all
    double corruptCheck = 0;              // fraction of answers whose reply check byte is wrong
    double noise = 0;                     // fraction of answers preceded by 1..8 random bytes
    double delay = 0;                     // fraction of answers sent late ...
    std::chrono::milliseconds delayBy{0}; // ... by this much
    std::vector<std::uint8_t> refuse;     // command codes always answered with a failure reply
    double cutShort = 0;    // fraction of DIR/READ answers cut short (a random prefix, no rest)
    double pauseMidway = 0; // fraction of DIR/READ answers that pause in the middle ...
    std::chrono::milliseconds pauseBy{0}; // ... for this long
    // Fraction of requests after whose answer the device stops reading the line
    // and holds it (flow control, as a full receive buffer does), so that the
    // console's writes stall ...
    double deaf = 0;
    std::chrono::milliseconds deafFor{0};   // ... for this long
    std::optional<std::size_t> hangUpAfter; // close the pty after this many requests
    std::optional<std::chrono::milliseconds> comeBackAfter; // then a new pty under `link`
};

struct Options {
    unsigned initialBaud = 9600;
    bool cardInserted = true;
    bool writeProtected = false;
    bool emptyCard = false; // start with an empty formatted card instead of the demo card
    std::array<std::uint8_t, 3> firmware{1, 4, 2};
    std::uint16_t externalInputs = 0; // input pins not driven by outputs or pull-ups
    std::string link;                 // symlink to create to the slave path ("" for none)
    std::ostream* log = nullptr;      // one line per request handled; nullptr = silent
    Faults faults;
    // The line behaves like a serial line at the device's current rate: every
    // byte takes 10 bit times, in both directions.
    bool pace = false;
    std::uint64_t cardBytes = 16 * 1024 * 1024; // bytes of file contents the card holds
    // When nonzero: a directory BIG in the root with this many empty files
    // (at most kMaxBigDirFiles, so that its listing fits a 16-bit count).
    std::size_t bigDirFiles = 0;
    // When not empty: also served over TCP at this address ("PORT" on the
    // loopback, or "HOST:PORT"), raw or with RFC 2217 (tolvane-sim only).
    std::string listen;
    bool rfc2217 = false;
    // The card as a FAT image file instead of in memory ("" for the in-memory card),
    // and the write to it after which the power goes (0: never), then calling onPowerCut.
    std::string image;
    std::uint64_t imageSize =
        0; // when nonzero: create `image` with a fresh file system of this size
    std::uint64_t powerCutAfter = 0;
    void (*onPowerCut)() = nullptr;
};

} // namespace tolvane::sim
