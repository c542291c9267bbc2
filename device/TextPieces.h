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
// then one character per byte: a blank for 0, every other byte the character
// with its code, control characters included. The list draws each control
// character as one placeholder cell (see IsControlCharacter), so the columns
// stay aligned while a copied line holds the bytes that came.
std::vector<std::string> DumpLines(std::span<const std::uint8_t> data);

// The characters the list does not draw as they are but as one visible
// placeholder cell each: 0x00-0x1F, 0x7F and 0x80-0x9F. A line break or
// carriage return inside a name would otherwise hide the rest of its line.
constexpr bool IsControlCharacter(std::uint8_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// Exactly 11 characters: "dd.mm.yyyy " with blanks for leading tens.
void FormatFatDate(std::uint16_t date, std::span<char, 11> out);
std::string FormatFatDate(std::uint16_t date);
// Exactly 6 characters: "hh:mm " with blanks for leading tens.
void FormatFatTime(std::uint16_t time, std::span<char, 6> out);
std::string FormatFatTime(std::uint16_t time);

// The lines DIR shows for a received answer: `received` holds the n bytes
// CmdReadDir returned, the 32-byte entries followed by the three reply bytes.
// The data is the first n - 3 bytes (all n when fewer than 3 arrived); a
// trailing part of an entry is ignored. Each entry is read by DecodeEntry
// (Listing.h): a long name's part is skipped, the volume label gives the
// header line and an empty line, a directory a directory line and every
// other attribute byte a file line.
std::vector<std::string> DirectoryLines(std::span<const std::uint8_t> received);

// What a double-clicked line stands for.
enum class LineKind { None, Directory, File };
struct LineEntry {
    LineKind kind = LineKind::None;
    std::array<std::uint8_t, 11> name{}; // positions 24..31 and 33..35
};
// "DIR" at positions 19..21 is a directory line, three blanks there a file
// line. A line shorter than 36 characters (too short for the name) gives None.
LineEntry ReadListingLine(std::string_view line);

// The edit-field number rule: leading blanks (' ' only), then decimal with an
// optional sign in the int32 range, or hex after "$", "x", "X", "0x", "0X"
// whose value fits 32 bits, taken as a signed pattern ($FFFFFFFF is -1);
// nothing may follow. A prefix without digits ("$", "0x"), a sign before a
// hex prefix ("-$1", "+0x1"), an empty text and a trailing blank do not
// convert. Leading zeros are fine in both forms ("0012" is 12).
std::optional<std::int32_t> StrToInt(std::string_view text);
// The rule for the I/O port edits: the number (0 when it does not convert)
// cut to its low 16 bits.
std::uint16_t PortValue(std::string_view text);

// "a.b.c" in decimal.
std::string FirmwareText(const std::array<std::uint8_t, 3>& version);

// The three lines CARD STATUS appends for the status byte: bit 0 card
// inserted, bit 1 write protect, bit 2 mounted; the other bits are ignored.
std::array<std::string, 3> CardStatusLines(std::uint8_t status);

// The upload progress: "Sector : " and the whole 512-byte sectors sent.
std::string SectorText(std::uint32_t bytesSent);

// A FAT date and time as "YYYY-MM-DD" and "HH:MM".
std::string IsoDate(std::uint16_t date);
std::string IsoTime(std::uint16_t time);

// The device's names are Latin-1: each byte as its character in UTF-8.
std::string Latin1ToUtf8(std::string_view text);
