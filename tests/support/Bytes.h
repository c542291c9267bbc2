// Bytes for tests: hex text, little-endian fields, strings' bytes, and
// request frames built from their fields. Portable: the Windows tests use it
// too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Hex text of bytes, for readable test failures: "A2 04 00 A6".
std::string Hex(std::span<const std::uint8_t> bytes);
// Bytes from hex text: "A2 04 00 A6" (anything but hex digits separates).
Bytes FromHex(std::string_view hex);

// A 16-bit or 32-bit value as the protocol writes it, low byte first.
Bytes Le16(std::uint16_t value);
Bytes Le32(std::uint32_t value);
// The little-endian value at `at` of `bytes`.
std::uint16_t ReadLe16(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at);

// The bytes of a string, as they are.
Bytes Text(std::string_view text);
// The parts one after the other.
Bytes Concat(const std::vector<Bytes>& parts);
// n bytes counting up from `first` (wrapping at 256), so that a shifted or
// repeated block shows.
Bytes Sequence(std::size_t n, std::uint8_t first = 0);

// The seven bytes of a date and time field: seconds, minute, hour, day,
// month, 16-bit year.
Bytes StampField(unsigned seconds, unsigned minute, unsigned hour, unsigned day, unsigned month,
                 unsigned year);

// A request frame: code, 16-bit total length, the fields (each given as its
// value bytes; its 16-bit length is put in front here), XOR check byte.
Bytes Frame(std::uint8_t code, const std::vector<Bytes>& fields = {});
// A frame as it stands (code, length word, fields, no check byte) with its
// length word recomputed and its check byte appended.
Bytes Sealed(Bytes frameWithoutCheck);
