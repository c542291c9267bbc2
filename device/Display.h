// The display's two lines: DISPLAY WRITE for each, as both front-ends send it.
#pragma once

#include "Failure.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A text at a position of the display (0 for line 1, DisplayLine2 for line 2).
struct DisplayText {
    std::uint8_t position = 0;
    std::string text;
};

// The console's two test lines, "Hallo Welt!" and "Hello World!".
std::vector<DisplayText> DisplayTestLines();

// DISPLAY WRITE of each text in turn, with a purge between two, each sent
// whatever became of the one before; the reply of each (0 refused or
// unanswered).
std::vector<std::uint8_t> WriteDisplay(std::span<const DisplayText> lines);

// The outcome of WriteDisplay for a caller that wants one failure: the
// first refused line counts ("DISPLAY WRITE line 1: Command ERROR"), later
// ones are added to its message.
Failure DisplayOutcome(std::span<const DisplayText> lines, std::span<const std::uint8_t> replies);
