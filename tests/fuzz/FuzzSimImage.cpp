// The simulator's image card on mutated FAT images: MOUNT, then every
// directory's listing, every file read through its chain and, on an image
// that mounted, a file written, read back and removed. No crash, no hang, and
// what is written reads back. The input is the image's start; the file is
// padded with zeros to the size its boot sector gives (at most 64 MiB).
#include "FatImage.h"

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace tolvane::sim;

constexpr std::uint64_t kMaxImage = 64u << 20;

std::uint64_t ClaimedSize(const std::uint8_t* data, std::size_t size) {
    if (size < 40) {
        return size;
    }
    const std::uint64_t bps = data[11] | (data[12] << 8);
    std::uint64_t sectors = data[19] | (data[20] << 8);
    if (sectors == 0) {
        sectors = data[32] | (data[33] << 8) | (data[34] << 16) | (std::uint64_t{data[35]} << 24);
    }
    return std::clamp<std::uint64_t>(bps * sectors, size, kMaxImage);
}

void Walk(FatImage& card, EntryRef dir, unsigned depth) {
    const std::vector<std::uint8_t> listing = card.listing(dir);
    if (listing.size() % kEntrySize != 0) {
        std::abort();
    }
    for (std::size_t at = 0; at < listing.size(); at += kEntrySize) {
        const std::uint8_t* e = listing.data() + at;
        if (e[0] == 0xE5 || e[0] == 0 || e[0] == '.' || e[11] == kAttrLongName ||
            (e[11] & kAttrVolumeLabel) != 0) {
            continue;
        }
        Name83 name;
        std::copy_n(e, name.size(), name.begin());
        const EntryRef entry = card.find(dir, name);
        if (entry == kNoEntry) {
            continue; // a name only another case or byte form finds
        }
        if (card.isDirectory(entry)) {
            if (depth < 4) {
                Walk(card, entry, depth + 1);
            }
        } else if (card.read(entry, 0, 65536).size() > card.size(entry)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("image", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ftruncate(fd, static_cast<off_t>(ClaimedSize(data, size))) != 0) {
        return 0;
    }
    FatImage card(path);
    try {
        card.mount();
    } catch (const CardFault&) {
        return 0;
    }
    try {
        Walk(card, card.root(), 0);
    } catch (const CardFault&) {
        // A damage that MOUNT's check lets pass (a bad name byte, an odd entry) is refused here.
    }
    try {
        const Name83 name = ToName83("FUZZ.TXT");
        if (card.find(card.root(), name) != kNoEntry) {
            return 0;
        }
        const EntryRef file = card.add(card.root(), name, false, FatStamp{});
        if (file == kNoEntry) {
            return 0;
        }
        std::vector<std::uint8_t> bytes(3000);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        }
        if (card.write(file, 100, bytes)) {
            std::vector<std::uint8_t> back = card.read(file, 0, 4000);
            if (back.size() != 3100 ||
                !std::equal(bytes.begin(), bytes.end(), back.begin() + 100) ||
                std::any_of(back.begin(), back.begin() + 100,
                            [](std::uint8_t b) { return b != 0; })) {
                std::abort();
            }
        }
        card.remove(card.root(), file);
    } catch (const CardFault&) {
        // A card full, or a damage the writes ran into: refused, not a crash.
    }
    return 0;
}
