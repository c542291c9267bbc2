// Pure text pieces of the window: the dump, directory listing lines, FAT date
// and time, the double-click's reading of a line, the edit-field number rule,
// the I/O port value and the firmware text.
//
// Lines are Latin-1 byte strings: one byte is one character, so positions are
// character positions, and name bytes 0x80 to 0xFF travel unchanged from the
// device to a line and back. The window converts with QString::fromLatin1 and
// QString::toLatin1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// "Datenträgername: " in Latin-1 (17 characters).
inline constexpr std::string_view VolumeHeaderPrefix = "Datentr\xE4gername: ";

// The dump of a READ block: 16 bytes per line, " XX" per byte, two blanks,
// then one character per byte (a blank for 0, a placeholder for control
// characters so that every byte takes exactly one cell).
std::vector<std::string> DumpLines(std::span<const std::uint8_t> data);

// Exactly 11 characters: "dd.mm.yyyy " with blanks for leading tens.
void FormatFatDate(std::uint16_t date, std::span<char, 11> out);
std::string FormatFatDate(std::uint16_t date);
// Exactly 6 characters: "hh:mm " with blanks for leading tens.
void FormatFatTime(std::uint16_t time, std::span<char, 6> out);
std::string FormatFatTime(std::uint16_t time);

// The lines DIR shows for a received answer (data then the three reply bytes);
// `received` is what CmdReadDir returned, data.size() >= received.
std::vector<std::string> DirectoryLines(std::span<const std::uint8_t> received);

// What a double-clicked line stands for.
enum class LineKind { None, Directory, File };
struct LineEntry {
    LineKind kind = LineKind::None;
    std::array<std::uint8_t, 11> name{}; // positions 24..31 and 33..35
};
// A line shorter than 36 characters (too short for the name) gives None.
LineEntry ReadListingLine(std::string_view line);

// The edit-field number rule: leading blanks, then decimal with sign, or hex
// after "$", "x", "X", "0x", "0X" taken as a 32-bit pattern; nothing after.
std::optional<std::int32_t> StrToInt(std::string_view text);
// The rule for the I/O port edits: the number (0 when it does not convert)
// cut to its low 16 bits.
std::uint16_t PortValue(std::string_view text);

// "a.b.c" in decimal.
std::string FirmwareText(const std::array<std::uint8_t, 3>& version);
