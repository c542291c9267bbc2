/*
 * Converts between numbers, text, hex strings and byte vectors, and builds request frames from
 * them. Multi-byte values go low byte first in both directions. Frame lays out the code, an empty
 * length word and the length-prefixed fields, then hands over to Sealed, which fills in the length
 * and appends the check byte.
 */
#include "Bytes.h"

#include <cstdio>
#include <numeric>

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        if (!s.empty()) {
            s += ' ';
        }
        s += b;
    }
    return s;
}

// Characters that are not hex digits are skipped without ending a pair, so "0A 1f" and "0-A1F"
// both give 0A 1F. A single digit left over at the end is dropped.
Bytes FromHex(std::string_view hex) {
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : hex) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) {
            continue;
        }
        value = value * 16 + static_cast<unsigned>(d);
        if (++nibbles == 2) {
            out.push_back(static_cast<std::uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

Bytes Le16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
}

Bytes Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Reads bytes[at] and bytes[at + 1] unchecked, so both must exist; E8 07 gives 0x07E8.
std::uint16_t ReadLe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return ReadLe16(bytes, at) | (static_cast<std::uint32_t>(ReadLe16(bytes, at + 2)) << 16);
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Counts up from `first` and wraps after 0xFF: Sequence(3, 0xFF) gives FF 00 01.
Bytes Sequence(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// The year takes two bytes, low first, so 2024 ends the field with E8 07; the other values keep
// only their low eight bits.
Bytes StampField(unsigned seconds, unsigned minute, unsigned hour, unsigned day, unsigned month,
                 unsigned year) {
    return {static_cast<std::uint8_t>(seconds),  static_cast<std::uint8_t>(minute),
            static_cast<std::uint8_t>(hour),     static_cast<std::uint8_t>(day),
            static_cast<std::uint8_t>(month),    static_cast<std::uint8_t>(year),
            static_cast<std::uint8_t>(year >> 8)};
}

Bytes Frame(std::uint8_t code, const std::vector<Bytes>& fields) {
    Bytes frame{code, 0, 0};
    for (const Bytes& field : fields) {
        // The prefix holds 16 bits, so a field must stay below 65536 bytes for its length to be
        // stated truly.
        const Bytes length = Le16(static_cast<std::uint16_t>(field.size()));
        frame.insert(frame.end(), length.begin(), length.end());
        frame.insert(frame.end(), field.begin(), field.end());
    }
    return Sealed(std::move(frame));
}

// Expects the code and two length bytes to be there already, and no check byte, which would be
// counted as data. A bare 05 00 00 becomes 05 04 00 01: four bytes in total, and 05 ^ 04 ^ 00 is
// 01.
Bytes Sealed(Bytes frame) {
    const std::size_t total = frame.size() + 1;
    frame[1] = static_cast<std::uint8_t>(total);
    frame[2] = static_cast<std::uint8_t>(total >> 8);
    std::uint8_t check = 0;
    for (std::uint8_t b : frame) {
        check ^= b;
    }
    frame.push_back(check);
    return frame;
}
