/*
 * Sends each text as its own DISPLAY WRITE and folds the replies into one failure. WriteDisplay
 * gives one reply per line in the order of the lines, and DisplayOutcome relies on that order to
 * pair them by index.
 */
#include "Display.h"

#include "Constants.h"
#include "Serial.h"
#include "Serinterface.h"

std::vector<DisplayText> DisplayTestLines() {
    return {{0, std::string(DisplayText1)}, {DisplayLine2, std::string(DisplayText2)}};
}

std::vector<std::uint8_t> WriteDisplay(std::span<const DisplayText> lines) {
    std::vector<std::uint8_t> replies;
    replies.reserve(lines.size());
    for (const DisplayText& line : lines) {
        // The list is empty only before the first write, so the purge falls between two writes and
        // drops input left from the line before.
        if (!replies.empty()) {
            SerialPurgeInput();
        }
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(line.text.data()),
                              line.text.size());
        replies.push_back(
            CmdDisplayWrite(line.position, static_cast<std::uint8_t>(bytes.size()), bytes));
    }
    return replies;
}

Failure DisplayOutcome(std::span<const DisplayText> lines, std::span<const std::uint8_t> replies) {
    Failure failure;
    for (std::size_t i = 0; i < lines.size() && i < replies.size(); ++i) {
        failure =
            FirstOf(std::move(failure),
                    ReplyOutcome(replies[i], lines[i].position == 0 ? "DISPLAY WRITE line 1"
                                                                    : "DISPLAY WRITE line 2"));
    }
    return failure;
}
