// The card as a FAT12, FAT16 or FAT32 image file (a bare file system or an MBR
// disk whose first FAT partition is used). Sectors are read and written through
// the file as the commands need them; only the FAT sectors in use are cached,
// so that memory stays flat in the image's size. Every write goes straight to
// the file in an order that leaves the file system consistent after each
// command: clusters are allocated in both FATs before data goes into them and
// before an entry points at them; an entry lets go of its clusters before they
// are freed.
#pragma once

#include "Card.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::sim {

class FatImage final : public Card {
  public:
    // Opens the file for reading and writing, or for reading only when that is
    // all it allows (a file without any write permission bit counts as such, for
    // root too): a write-protected card. After `powerCutAfter` writes (0: never)
    // every further write is dropped and `onPowerCut` runs, as pulling power would.
    explicit FatImage(const std::string& path, std::uint64_t powerCutAfter = 0,
                      void (*onPowerCut)() = nullptr);
    ~FatImage() override;
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Empty when the file opened; else why not.
    const std::string& openError() const { return openError_; }
    std::uint64_t writes() const { return writes_; }
    unsigned fatBits() const { return fatBits_; }

    void mount() override;
    void flush() override;
    void format(const Name83& label, const FatStamp& when) override;
    bool readOnly() const override { return readOnly_; }

    EntryRef root() override { return kRoot; }
    EntryRef find(EntryRef dir, const Name83& name) override;
    Name83 name(EntryRef entry) override;
    bool isDirectory(EntryRef entry) override;
    bool isEmptyDirectory(EntryRef dir) override;
    std::vector<std::uint8_t> listing(EntryRef dir) override;
    EntryRef add(EntryRef dir, const Name83& name, bool directory, const FatStamp& when) override;
    void remove(EntryRef dir, EntryRef entry) override;
    void rename(EntryRef dir, EntryRef entry, const Name83& name, const FatStamp& when) override;
    std::uint32_t size(EntryRef file) override;
    std::vector<std::uint8_t> read(EntryRef file, std::uint32_t position,
                                   std::uint32_t count) override;
    bool write(EntryRef file, std::uint32_t position, std::span<const std::uint8_t> bytes) override;
    void truncate(EntryRef file, const FatStamp& when) override;
    void stampWritten(EntryRef entry, const FatStamp& when) override;
    void stampAccessed(EntryRef entry, std::uint16_t date) override;

    // Writes a fresh, empty FAT file system of `bytes` into a new file at
    // `path` (sparse: only the system areas are written); FAT12, FAT16 or
    // FAT32 by size, as mkfs.fat chooses. False, with `why`, on failure.
    static bool Create(const std::string& path, std::uint64_t bytes, const Name83& label,
                       std::string& why);

  private:
    // References are the image offsets of short entries; the root has its own.
    static constexpr EntryRef kRoot = 1;
    using Entry = std::array<std::uint8_t, kEntrySize>;

    struct Geometry {
        std::uint64_t base = 0; // the file system's first byte in the file
        std::uint32_t bytesPerSector = 0;
        std::uint32_t sectorsPerCluster = 0;
        std::uint32_t reservedSectors = 0;
        std::uint32_t fats = 0;
        std::uint32_t rootEntries = 0;
        std::uint64_t totalSectors = 0;
        std::uint32_t fatSectors = 0;
        std::uint32_t rootCluster = 0;  // FAT32
        std::uint32_t fsInfoSector = 0; // FAT32; 0 for none
        std::uint32_t clusters = 0;     // data clusters: numbers 2 .. clusters + 1
        std::uint64_t fatStart = 0, rootStart = 0, dataStart = 0, end = 0;
        std::uint32_t clusterBytes() const { return bytesPerSector * sectorsPerCluster; }
    };

    // File access: every byte outside the file system is refused.
    void readAt(std::uint64_t offset, void* data, std::size_t size);
    void writeAt(std::uint64_t offset, const void* data, std::size_t size);
    void requireMounted() const;
    void requireWritable() const;

    // The FAT (both copies written, the first read through the sector cache).
    std::uint32_t fatGet(std::uint32_t cluster);
    void fatSet(std::uint32_t cluster, std::uint32_t value);
    std::uint8_t fatByte(std::uint64_t at);
    bool isEnd(std::uint32_t value) const;
    std::uint32_t endMark() const;
    // The next cluster of a chain after `cluster`, checked: 0 at its end.
    std::uint32_t next(std::uint32_t cluster);
    std::uint64_t clusterOffset(std::uint32_t cluster) const;
    // `count` free clusters, lowest first from the allocation hint; empty when there are not so
    // many.
    std::vector<std::uint32_t> findFree(std::size_t count);
    // Marks `clusters` as one chain ending there (FAT entries only).
    void chainUp(const std::vector<std::uint32_t>& clusters);
    void freeChain(std::uint32_t first);
    void noteFreeCount();

    // Directories: a directory's first cluster (0 for the fixed root of FAT12/16).
    std::uint32_t dirCluster(EntryRef dir);
    // The directory's slots as image offsets, in order (checked for loops).
    std::vector<std::uint64_t> dirSlots(std::uint32_t cluster);
    Entry entryAt(EntryRef entry);
    void putEntry(EntryRef entry, const Entry& e);
    std::uint32_t firstCluster(const Entry& e) const;
    void setFirstCluster(Entry& e, std::uint32_t cluster) const;
    // Deletes the long-name parts just ahead of the short entry at `entry`.
    void dropLongName(std::uint32_t dirCluster, EntryRef entry);

    void readGeometry();
    void countFree();
    void checkTree();
    void checkDirectory(std::uint32_t cluster, std::vector<bool>& used, unsigned depth);
    std::uint32_t markChain(std::uint32_t first, std::vector<bool>& used, const char* what);

    std::string path_;
    int fd_ = -1;
    bool readOnly_ = false;
    std::string openError_;
    std::uint64_t fileSize_ = 0;
    bool mounted_ = false;
    unsigned fatBits_ = 0;
    Geometry g_;
    std::uint32_t freeCount_ = 0;
    std::uint32_t nextFree_ = 2;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> fatCache_; // by sector
    // Where the last read or write of a file ended: its index-th cluster.
    struct Cursor {
        std::uint32_t first = 0, index = 0, cluster = 0;
    };
    std::unordered_map<EntryRef, Cursor> cursors_;
    std::uint64_t writes_ = 0;
    std::uint64_t powerCutAfter_ = 0;
    void (*onPowerCut_)() = nullptr;
    bool powerCut_ = false;
};

} // namespace tolvane::sim
