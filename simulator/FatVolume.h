// The simulated card's file system: a FAT-like tree held in memory, and the
// 32-byte FAT directory entries the device lists it with.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sim {

// An 8.3 short name as FAT stores it: 8 name and 3 extension bytes, blank-padded.
using Name83 = std::array<std::uint8_t, 11>;

inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;
inline constexpr std::uint8_t kAttrLongName = 0x0F;

inline constexpr std::size_t kEntrySize = 32;
// Entries per directory (label, dot entries and long-name parts included).
inline constexpr std::size_t kMaxDirEntries = 512;

// A date and time as the console sends it (7-byte field: s, min, h, day, month, year LE).
struct Stamp {
    unsigned seconds = 0, minutes = 0, hours = 0, day = 1, month = 1, year = 1980;
};
Stamp StampFromField(std::span<const std::uint8_t> field); // field of 7 bytes
Stamp StampNowLocal();
std::string StampText(const Stamp& stamp); // "2006-03-15 14:07:09"

// FAT's packed date and time words. Values out of the words' ranges are cut to
// their field widths; years are held to 1980..2107.
struct FatStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint8_t tenths = 0; // creation time's 10 ms units (odd seconds)
};
FatStamp ToFat(const Stamp& stamp);

Name83 BlankName();
// "README.TXT" -> README··TXT; upper-cases letters. For paths and seeding.
Name83 ToName83(std::string_view text);
// README··TXT -> "README.TXT"; SUB········ -> "SUB".
std::string NameText(const Name83& name);
// A name a new entry may take: not blank-led, not a dot entry, no FAT-forbidden byte.
bool ValidNewName(const Name83& name);
bool SameName(const Name83& a, const Name83& b); // ASCII case-insensitive

struct Node {
    Name83 name{};
    std::uint8_t attr = kAttrArchive;
    FatStamp created;
    FatStamp written;
    std::uint16_t accessDate = 0;
    std::uint32_t cluster = 0;
    std::u16string longName; // only seeded entries carry one
    std::vector<std::uint8_t> data;
    std::vector<std::unique_ptr<Node>> children; // creation order
    Node* parent = nullptr;

    bool isDirectory() const { return (attr & kAttrDirectory) != 0; }
};

class Volume {
  public:
    Volume();
    // An empty card with this label, formatted at `when`.
    void format(const Name83& label, const FatStamp& when);
    // The demo card: README.TXT, DATA.BIN, EMPTY.TXT, a long-name file, SUB with files and
    // SUB/DEEPER.
    static Volume Demo();

    Node& root() { return *root_; }
    const Node& root() const { return *root_; }
    const Name83& label() const { return label_; }

    // A child of `dir` by name (case-insensitive), or nullptr.
    Node* find(const Node& dir, const Name83& name) const;
    // "/SUB/FILE.TXT" (components 8.3); "/" is the root.
    const Node* resolve(std::string_view path) const;

    // Adds an entry at the end of `dir`; nullptr when the directory is full.
    Node* add(Node& dir, const Name83& name, bool directory, const FatStamp& when,
              std::u16string longName = {});
    void remove(Node& dir, const Node* child);
    // Raises the entry limit of every directory (never below kMaxDirEntries).
    void setMaxDirEntries(std::size_t limit) { maxDirEntries_ = std::max(limit, kMaxDirEntries); }

    // Directory entries of `dir` as the device lists them: in the root the label first,
    // in a subdirectory "." and ".." first; then the entries in creation order, each
    // preceded by its long-name parts if it has a long name.
    std::vector<std::uint8_t> listing(const Node& dir) const;
    std::size_t entryCount(const Node& dir) const;
    std::size_t usedBytes() const;

  private:
    std::unique_ptr<Node> root_;
    Name83 label_;
    FatStamp labelStamp_;
    std::uint32_t nextCluster_ = 2;
    std::size_t maxDirEntries_ = kMaxDirEntries;
};

// The long-name entries for `longName` belonging to `shortName`, in on-disk order.
std::vector<std::array<std::uint8_t, kEntrySize>> LongNameEntries(std::u16string_view longName,
                                                                  const Name83& shortName);
std::uint8_t ShortNameChecksum(const Name83& name);
// A short entry as FAT stores it.
std::array<std::uint8_t, kEntrySize> ShortEntry(const Name83& name, std::uint8_t attr,
                                                const FatStamp& created, const FatStamp& written,
                                                std::uint16_t accessDate, std::uint32_t cluster,
                                                std::uint32_t size);

} // namespace tolvane::sim
