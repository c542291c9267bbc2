// How a simulated Tolvane starts.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace tolvane::sim {

struct Options {
    unsigned initialBaud = 9600;
    bool cardInserted = true;
    bool writeProtected = false;
    bool emptyCard = false; // start with an empty formatted card instead of the demo card
    std::array<std::uint8_t, 3> firmware{1, 4, 2};
    std::uint16_t externalInputs = 0; // input pins not driven by outputs or pull-ups
    std::string link;                 // symlink to create to the slave path ("" for none)
    std::ostream* log = nullptr;      // one line per request handled; nullptr = silent
    // Fault injection and pacing of the wire (dropped or corrupted replies, delays,
    // sending at the line's rate) belong here; the wire layer applies them in transmit().
};

} // namespace tolvane::sim
