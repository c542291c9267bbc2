// What the device's commands take and give, as both front-ends send them:
// the open modes, the block, reply and entry sizes, the display's test lines,
// the format label and the two line settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// OPEN modes and the SEEK origin the console sends.
inline constexpr std::uint8_t OpenForReading = 1;
inline constexpr std::uint8_t OpenForWriting = 2;
inline constexpr std::uint8_t SeekFromStart = 0;

// One READ or WRITE block.
inline constexpr std::uint16_t BlockSize = 512;
// The device's reply: lead, status, their XOR.
inline constexpr std::size_t ReplySize = 3;
// One directory entry of a DIR answer.
inline constexpr std::size_t DirEntrySize = 32;
// The most a DIR answer may hold (entries and reply).
inline constexpr std::size_t MaxDirAnswer = 65535;

// The display: two lines of 16 characters; line 2 starts at position 0x40.
inline constexpr std::size_t DisplayWidth = 16;
inline constexpr std::uint8_t DisplayLine2 = 0x40;
inline constexpr std::string_view DisplayText1 = "Hallo Welt!     ";
inline constexpr std::string_view DisplayText2 = "Hello World!    ";

// The volume label FORMAT gives the card unless told otherwise.
inline constexpr std::string_view FormatLabel = "KORVE   ";

// The line settings at start and after the switch, and the switch's rate in
// units of 100 baud.
inline constexpr const char* Settings9600 = "9600,N,8,1";
inline constexpr const char* Settings115200 = "115200,N,8,1";
inline constexpr std::uint16_t Rate115200 = 1152;

// The words for a command the device refused or did not answer.
inline constexpr const char* CommandError = "Command ERROR";
