// The DIR answer: the check that it is a listing, the one decoder of its
// 32-byte entries, and the size of a file as the listing gives it.
#pragma once

#include "Constants.h"
#include "Failure.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The attribute bits of a directory entry.
inline constexpr std::uint8_t AttrReadOnly = 0x01;
inline constexpr std::uint8_t AttrHidden = 0x02;
inline constexpr std::uint8_t AttrSystem = 0x04;
inline constexpr std::uint8_t AttrVolumeLabel = 0x08;
inline constexpr std::uint8_t AttrDirectory = 0x10;
inline constexpr std::uint8_t AttrArchive = 0x20;
// A part of a long name: read-only, hidden, system and label at once (0x0F).
inline constexpr std::uint8_t AttrLongName =
    AttrReadOnly | AttrHidden | AttrSystem | AttrVolumeLabel;

// The first name byte of a slot never used and of a deleted entry.
inline constexpr std::uint8_t EntryFree = 0x00;
inline constexpr std::uint8_t EntryDeleted = 0xE5;

// What the listing shows an entry as, by the whole attribute byte (no bit
// masked): exactly AttrLongName is a long name's part, exactly
// AttrVolumeLabel the label, exactly AttrDirectory a directory, any other
// value a file (0x30, a directory with the archive bit, too).
enum class EntryKind { LongNamePart, Label, Directory, File };

// One entry of a DIR answer.
struct DirEntry {
    EntryKind kind = EntryKind::File;
    std::uint8_t attributes = 0;
    std::array<std::uint8_t, 11> name{}; // name (8) and extension (3) bytes as they stand
    // The last-write date and time words, each replaced by the creation
    // word when it is unset (0x0000 or 0xFFFF): the ones a listing shows.
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint32_t size = 0; // the size field; 0 for a label
};

DirEntry DecodeEntry(std::span<const std::uint8_t, DirEntrySize> raw);
// The whole entries of `data` in order; a trailing part of one is ignored.
std::vector<DirEntry> DecodeEntries(std::span<const std::uint8_t> data);

// The name as text: a label's 11 bytes, else "NAME.EXT" ("NAME" without an
// extension), zero bytes left out and trailing blanks of each part cut.
std::string EntryName(const DirEntry& entry);
// "file", "dir" or "label" (a long name's part: "part").
std::string_view EntryKindWord(EntryKind kind);

// Whether the `received` bytes of a DIR answer are a listing: whole 32-byte
// entries followed by a good reply. An answer cut off or run on is none,
// whatever its last three bytes say; fewer than three hold no reply.
bool ListingIsGood(std::span<const std::uint8_t> received);

// DIR of the device's current directory, the input purged after it.
// `entries` receives the entries' bytes (the reply cut off); a Device
// failure "DIR: Command ERROR (N bytes, not whole entries and a good reply)"
// when the answer is no listing.
Failure ReadListing(std::vector<std::uint8_t>& entries);

// The size of the file `name` as the listing of the device's current
// directory gives it (the window's way to a file: DIR, then OPEN). Long
// names' parts, anything with the label bit, free and deleted slots are
// passed over; the name is compared packed. A Device failure when the
// listing is none, the name is a directory's (the directory bit set) or it
// is not listed.
Failure ListedFileSize(const std::string& name, std::uint64_t& size);
