// The simulated Tolvane's reading of request frames: pure functions, no state.
//
// A frame is: code, 16-bit LE total length L (check byte included), parameter
// fields (each a 16-bit LE length n and n value bytes), and a check byte, the
// XOR of bytes 0 to L-2. ParseRequest checks the frame as a whole and the
// field layout of its command, so that a handler may take every field it reads
// for granted.
#pragma once

#include "Codes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sim {

// Frames shorter than this cannot be a request (code, length, check).
inline constexpr std::size_t kMinFrame = 4;
// The console's request buffer is 1024 bytes; a longer frame is impossible.
inline constexpr std::size_t kMaxFrame = 1024;

enum class ParseError {
    TooShort,       // fewer than kMinFrame bytes
    LengthMismatch, // the length word is not the number of bytes given
    BadCheck,       // the check byte is not the XOR of the bytes before it
    UnknownCommand, // a code the device does not serve
    BadFields,      // fields run past the frame, leave bytes over, or do not fit the command
};
std::string_view ParseErrorText(ParseError error);

struct ParsedRequest {
    std::uint8_t code = 0;
    std::vector<std::vector<std::uint8_t>> fields;

    // Field accessors; ParseRequest guarantees the widths of each command's fields.
    std::span<const std::uint8_t> bytes(std::size_t i) const { return fields.at(i); }
    std::uint8_t u8(std::size_t i) const { return fields.at(i).at(0); }
    std::uint16_t u16(std::size_t i) const;
    std::uint32_t u32(std::size_t i) const;
};

// The command's name ("OPEN", "DISPLAY WRITE"), or "" for a code the device does not serve.
std::string_view CommandName(std::uint8_t code);

// Never throws and never reads outside `frame`, whatever it holds.
std::optional<ParsedRequest> ParseRequest(std::span<const std::uint8_t> frame,
                                          ParseError* error = nullptr);

// The three-byte reply: lead byte, status (1 success, 0 failure), their XOR.
std::vector<std::uint8_t> EncodeReply(std::uint8_t lead, bool ok);

} // namespace tolvane::sim
