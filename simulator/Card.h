// The card as the device's command handlers see it: a tree of files and
// directories behind opaque references. Two kinds: the in-memory card
// (MemoryCard, the default) and a FAT image file (FatImage).
#pragma once

#include "FatVolume.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::sim {

// A file or directory on the card; kNoEntry for none. A reference stays valid
// while its entry exists (rename keeps it; remove and format end it).
using EntryRef = std::uint64_t;
inline constexpr EntryRef kNoEntry = 0;

// What a card cannot do with what it holds (a damaged file system, an image
// file that fails): the command is refused with this text and nothing is
// changed on the card beyond what the text says.
struct CardFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Card {
  public:
    virtual ~Card() = default;

    // MOUNT: reads what the card holds (throws CardFault for a card that cannot
    // be served). UNMOUNT and the end of the program: everything written reaches
    // the medium.
    virtual void mount() = 0;
    virtual void flush() = 0;
    virtual void format(const Name83& label, const FatStamp& when) = 0;
    // The medium refuses writes (a write-protected card).
    virtual bool readOnly() const { return false; }

    virtual EntryRef root() = 0;
    // A child of `dir` by name (case-insensitive), or kNoEntry.
    virtual EntryRef find(EntryRef dir, const Name83& name) = 0;
    virtual Name83 name(EntryRef entry) = 0;
    virtual bool isDirectory(EntryRef entry) = 0;
    virtual bool isEmptyDirectory(EntryRef dir) = 0;
    // The used 32-byte entries of `dir` as the device lists them.
    virtual std::vector<std::uint8_t> listing(EntryRef dir) = 0;

    // A new empty file or directory in `dir`; kNoEntry when the directory is full.
    virtual EntryRef add(EntryRef dir, const Name83& name, bool directory,
                         const FatStamp& when) = 0;
    virtual void remove(EntryRef dir, EntryRef entry) = 0;
    // A new short name (any long name is dropped) and last-write stamp.
    virtual void rename(EntryRef dir, EntryRef entry, const Name83& name, const FatStamp& when) = 0;

    virtual std::uint32_t size(EntryRef file) = 0;
    // Up to `count` bytes from `position` (fewer at the end).
    virtual std::vector<std::uint8_t> read(EntryRef file, std::uint32_t position,
                                           std::uint32_t count) = 0;
    // Writes at `position` (a gap past the end reads as zeros); false, with
    // nothing changed, when the card has no room for it.
    virtual bool write(EntryRef file, std::uint32_t position,
                       std::span<const std::uint8_t> bytes) = 0;
    // Empties the file, sets its last-write stamp and the archive bit.
    virtual void truncate(EntryRef file, const FatStamp& when) = 0;
    virtual void stampWritten(EntryRef entry, const FatStamp& when) = 0;
    virtual void stampAccessed(EntryRef entry, std::uint16_t date) = 0;
};

// The in-memory card: a Volume, holding at most `cardBytes` of file contents.
class MemoryCard final : public Card {
  public:
    MemoryCard(Volume volume, std::uint64_t cardBytes)
        : volume_(std::move(volume)), cardBytes_(cardBytes) {}
    Volume& volume() { return volume_; }
    const Volume& volume() const { return volume_; }

    void mount() override {}
    void flush() override {}
    void format(const Name83& label, const FatStamp& when) override { volume_.format(label, when); }
    EntryRef root() override { return ref(&volume_.root()); }
    EntryRef find(EntryRef dir, const Name83& name) override {
        return ref(volume_.find(node(dir), name));
    }
    Name83 name(EntryRef entry) override { return node(entry).name; }
    bool isDirectory(EntryRef entry) override { return node(entry).isDirectory(); }
    bool isEmptyDirectory(EntryRef dir) override { return node(dir).children.empty(); }
    std::vector<std::uint8_t> listing(EntryRef dir) override { return volume_.listing(node(dir)); }
    EntryRef add(EntryRef dir, const Name83& name, bool directory, const FatStamp& when) override {
        return ref(volume_.add(node(dir), name, directory, when));
    }
    void remove(EntryRef dir, EntryRef entry) override { volume_.remove(node(dir), &node(entry)); }
    void rename(EntryRef dir, EntryRef entry, const Name83& name, const FatStamp& when) override;
    std::uint32_t size(EntryRef file) override {
        return static_cast<std::uint32_t>(node(file).data.size());
    }
    std::vector<std::uint8_t> read(EntryRef file, std::uint32_t position,
                                   std::uint32_t count) override;
    bool write(EntryRef file, std::uint32_t position, std::span<const std::uint8_t> bytes) override;
    void truncate(EntryRef file, const FatStamp& when) override;
    void stampWritten(EntryRef entry, const FatStamp& when) override { node(entry).written = when; }
    void stampAccessed(EntryRef entry, std::uint16_t date) override {
        node(entry).accessDate = date;
    }

  private:
    static EntryRef ref(const Node* n) { return reinterpret_cast<std::uintptr_t>(n); }
    static Node& node(EntryRef r) {
        return *reinterpret_cast<Node*>(static_cast<std::uintptr_t>(r));
    }

    Volume volume_;
    std::uint64_t cardBytes_;
};

} // namespace tolvane::sim
