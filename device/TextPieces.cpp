/*
 * Turns packed device data into lines of text and reads typed or listed text back into values. For
 * a listing, DirectoryLines has DecodeEntries split the received bytes, and EntryLine builds one
 * line per file or directory from the FAT date and time pieces and the name. ReadListingLine later
 * cuts the kind and name out of such a line by fixed positions, so the widths written by EntryLine
 * and the positions read there must change together. The number rule works the other way, from
 * text to value: StrToInt decides what converts and PortValue builds on it. The functions here
 * keep no state between calls.
 */
#include "TextPieces.h"

#include "Constants.h"
#include "Listing.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";
constexpr std::size_t DumpBytesPerLine = 16;

// A number from 0 to 99 as two characters, a blank instead of a leading 0.
void TwoDigits(unsigned value, char* out) {
    // Only one tens digit is written, so the value must stay below 100: 7 gives " 7" and 42 gives
    // "42". The bit masks of the callers allow at most 63.
    out[0] = value > 9 ? static_cast<char>('0' + value / 10) : ' ';
    out[1] = static_cast<char>('0' + value % 10);
}

// Name and label bytes go in as they stand; a zero byte adds nothing.
void AppendNameBytes(std::string& line, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        if (byte != 0) {
            line.push_back(static_cast<char>(byte));
        }
    }
}

// The date fills positions 0 to 10, the time 12 to 17, the kind 19 to 23 and the name starts at
// 24; ReadListingLine relies on these columns.
std::string EntryLine(const DirEntry& entry) {
    const bool directory = entry.kind == EntryKind::Directory;
    const std::span<const std::uint8_t> name(entry.name);
    std::string line;
    line.reserve(60);
    line += FormatFatDate(entry.date);
    line += ' ';
    line += FormatFatTime(entry.time);
    line += ' ';
    line += directory ? "DIR  " : "     ";
    AppendNameBytes(line, name.first(8));
    if (directory) {
        // With a full 8-byte name the blanks bring the line to 37 characters, enough for
        // ReadListingLine's minimum of 36, and the extension positions read back as blanks.
        line += "     ";
    } else {
        line += '.';
        AppendNameBytes(line, name.subspan(8));
        line += "  ";
        line += std::to_string(entry.size);
        line += "  ";
    }
    return line;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::vector<std::string> DumpLines(std::span<const std::uint8_t> data) {
    std::vector<std::string> lines;
    // Rounds up so that a partial last line counts: 17 bytes give (17 + 15) / 16 = 2 lines.
    lines.reserve((data.size() + DumpBytesPerLine - 1) / DumpBytesPerLine);
    for (std::size_t start = 0; start < data.size(); start += DumpBytesPerLine) {
        const auto chunk = data.subspan(start, std::min(DumpBytesPerLine, data.size() - start));
        std::string line;
        // Each byte takes three characters in the hex part and one in the text part; the 2 is the
        // gap between them.
        line.reserve(chunk.size() * 4 + 2);
        for (std::uint8_t byte : chunk) {
            line += ' ';
            line += HexDigits[byte >> 4];
            line += HexDigits[byte & 0x0F];
        }
        line += "  ";
        for (std::uint8_t byte : chunk) {
            line += byte == 0 ? ' ' : static_cast<char>(byte);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The day is in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 in bits 9 to 15.
// 0x5A21 gives day 1, month 1 and 1980 + 45, so " 1. 1.2025 ". Nothing is range-checked: 0 gives "
// 0. 0.1980 ".
void FormatFatDate(std::uint16_t date, std::span<char, 11> out) {
    const unsigned day = date & 0x1F;
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned year = 1980 + (date >> 9);
    TwoDigits(day, &out[0]);
    out[2] = '.';
    TwoDigits(month, &out[3]);
    out[5] = '.';
    out[6] = static_cast<char>('0' + year / 1000);
    out[7] = static_cast<char>('0' + year / 100 % 10);
    out[8] = static_cast<char>('0' + year / 10 % 10);
    out[9] = static_cast<char>('0' + year % 10);
    out[10] = ' ';
}

std::string FormatFatDate(std::uint16_t date) {
    std::string text(11, ' ');
    FormatFatDate(date, std::span<char, 11>(text.data(), 11));
    return text;
}

// Hours are in bits 11 to 15 and minutes in bits 5 to 10; the low five bits, the seconds, are
// dropped. 0x6B20 gives "13:25 ".
void FormatFatTime(std::uint16_t time, std::span<char, 6> out) {
    TwoDigits(time >> 11, &out[0]);
    out[2] = ':';
    TwoDigits((time >> 5) & 0x3F, &out[3]);
    out[5] = ' ';
}

std::string FormatFatTime(std::uint16_t time) {
    std::string text(6, ' ');
    FormatFatTime(time, std::span<char, 6>(text.data(), 6));
    return text;
}

std::vector<std::string> DirectoryLines(std::span<const std::uint8_t> received) {
    const std::size_t dataLength =
        received.size() >= ReplySize ? received.size() - ReplySize : received.size();
    const std::vector<DirEntry> entries = DecodeEntries(received.first(dataLength));
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const DirEntry& entry : entries) {
        switch (entry.kind) {
        case EntryKind::LongNamePart:
            break;
        case EntryKind::Label: {
            // The header has at most 17 + 8 = 25 characters, so ReadListingLine finds it too short
            // and gives None, as it does for the empty line after it.
            std::string header(VolumeHeaderPrefix);
            AppendNameBytes(header, std::span(entry.name).first(8));
            lines.push_back(std::move(header));
            lines.emplace_back();
            break;
        }
        case EntryKind::Directory:
        case EntryKind::File:
            lines.push_back(EntryLine(entry));
            break;
        }
    }
    return lines;
}

LineEntry ReadListingLine(std::string_view line) {
    LineEntry result;
    // Position 35 is the last one read below, so this check keeps every index inside the line.
    if (line.size() < 36) {
        return result;
    }
    const std::string_view kind = line.substr(19, 3);
    if (kind == "DIR") {
        result.kind = LineKind::Directory;
    } else if (kind == "   ") {
        result.kind = LineKind::File;
    } else {
        return result;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        result.name[i] = static_cast<std::uint8_t>(line[24 + i]);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // Position 32, the dot of a file line or a blank of a directory line, is skipped.
        result.name[8 + i] = static_cast<std::uint8_t>(line[33 + i]);
    }
    return result;
}

std::optional<std::int32_t> StrToInt(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    std::string_view rest = text.substr(pos);

    std::size_t prefix = 0;
    // A lone "0" is not a prefix, so "0012" goes on to the decimal part.
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
        prefix = 1;
    } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
        prefix = 2;
    }
    if (prefix != 0) {
        const std::string_view digits = rest.substr(prefix);
        if (digits.empty()) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (char c : digits) {
            const int digit = HexValue(c);
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
            // Checking after each digit keeps the value within 32 bits before the next
            // multiplication, so the 64-bit sum cannot wrap however long the text is.
            if (value > 0xFFFFFFFFu) {
                return std::nullopt;
            }
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    if (rest.starts_with('+') || rest.starts_with('-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Catches a lone sign as well as a text that is empty or all blanks.
    if (rest.empty()) {
        return std::nullopt;
    }
    // The negative range reaches one further: "-2147483648" converts, "2147483648" does not.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > limit) {
            return std::nullopt;
        }
    }
    // The negation happens in 64 bits, where 2147483648 still has a positive form; only the result
    // is narrowed.
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::uint16_t PortValue(std::string_view text) {
    // A failed conversion and a typed 0 look the same to the caller. "-1" gives 65535 and "65536"
    // gives 0.
    const std::int32_t number = StrToInt(text).value_or(0);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(number) & 0xFFFFu);
}

std::string FirmwareText(const std::array<std::uint8_t, 3>& version) {
    return std::to_string(version[0]) + '.' + std::to_string(version[1]) + '.' +
           std::to_string(version[2]);
}

std::array<std::string, 3> CardStatusLines(std::uint8_t status) {
    return {
        (status & 0x01) ? "Card inserted" : "No card inserted",
        (status & 0x02) ? "Card is write protect" : "Card is not write protect",
        (status & 0x04) ? "Card mounted" : "Card unmounted",
    };
}

std::string SectorText(std::uint32_t bytesSent) {
    // The division drops a started sector: 1023 bytes still show 1.
    return "Sector : " + std::to_string(bytesSent / 512);
}

std::string IsoDate(std::uint16_t date) {
    // The longest result the bit fields allow is ten characters, such as "2107-15-31", plus the
    // closing zero.
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 0x0Fu,
                  date & 0x1Fu);
    return text;
}

std::string IsoTime(std::uint16_t time) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u:%02u", (time >> 11) & 0x1Fu, (time >> 5) & 0x3Fu);
    return text;
}

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // Latin-1 codes equal the Unicode code points, so two bytes are enough up to 0xFF:
            // 0xE4 becomes 0xC3 0xA4, the top two bits in the first byte and the low six in the
            // second.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}
