/*
 * Keeps a FAT12, FAT16 or FAT32 file system in an image file or block device and changes it in
 * place through bounded reads and writes. Mounting reads the geometry from the boot sector, checks
 * the chains reachable from the root and counts the free clusters; the file and directory
 * operations build on those results. An entry is known by its byte offset in the image, and its
 * data is found by following a cluster chain through a cache of FAT sectors. File and directory
 * updates are ordered so that a cut between two steps loses clusters rather than leaving entries
 * that point at free ones. Faults are thrown as CardFault, while some refusals come back as false
 * or kNoEntry.
 */
#include "FatImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::sim {
namespace {

constexpr std::size_t kSector0 = 512;
constexpr std::size_t kMaxDepth = 128;           // directory levels a card may have
constexpr std::size_t kMaxDirSlots = 65536;      // entries a FAT directory may have
// 2 MiB is 4096 FAT sectors of 512 bytes; at that size fatByte empties the whole cache and starts
// again.
constexpr std::size_t kFatCacheBytes = 2u << 20; // the FAT sectors kept in memory
constexpr std::size_t kMaxListing = 2047;        // entries one DIR answer can carry

// FAT fields are little-endian and may sit at odd offsets, such as the bytes per sector at 11, so
// they are put together byte by byte: 0x00, 0x02 gives 512.
std::uint32_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
    return Get16(p) | (Get16(p + 2) << 16);
}

// Drops everything above the low 16 bits; Set32 and setFirstCluster count on that when they split
// a 32-bit value.
void Set16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Set32(std::uint8_t* p, std::uint32_t v) {
    Set16(p, v);
    Set16(p + 2, v >> 16);
}

// Clearing the lowest set bit of a power of two leaves nothing: 8 & 7 is 0, but 12 & 11 is 8. Zero
// needs its own test because it would pass the second one, and readGeometry divides by this value.
bool PowerOfTwo(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// A boot sector's jump and the BPB fields that any FAT volume must have sane.
bool LooksLikeBootSector(const std::uint8_t* b) {
    const std::uint32_t bps = Get16(b + 11);
    // Boot code in a partition table's sector may start with a jump too, so the jump alone proves
    // nothing and the size fields must also hold plausible values.
    return (b[0] == 0xEB || b[0] == 0xE9) &&
           (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && PowerOfTwo(b[13]) &&
           Get16(b + 14) >= 1 && b[16] >= 1;
}

// readGeometry passes over a partition whose type is not listed here, even if a FAT volume lies in
// it.
bool IsFatPartition(std::uint8_t type) {
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        return true;
    default:
        return false;
    }
}

// One byte is enough, since a valid short name cannot start with a dot: this matches the "." and
// ".." entries of a subdirectory.
bool IsDot(const std::uint8_t* e) {
    return e[0] == '.';
}

// A used entry that names a file or directory (no label, no long-name part, no dot entry).
bool NamesFileOrDir(const std::uint8_t* e) {
    return e[0] != 0x00 && e[0] != 0xE5 && e[11] != kAttrLongName &&
           (e[11] & kAttrVolumeLabel) == 0 && !IsDot(e);
}

std::string Damaged(const std::string& what) {
    return "damaged card: " + what;
}

} // namespace

// A file that cannot be opened does not make the constructor throw. The reason is kept in
// openError_ and comes out as a CardFault when readGeometry runs, that is on mount or format.
FatImage::FatImage(const std::string& path, std::uint64_t powerCutAfter, void (*onPowerCut)())
    : path_(path), powerCutAfter_(powerCutAfter), onPowerCut_(onPowerCut) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        openError_ = path + ": " + std::strerror(errno);
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        openError_ = path + ": not a file";
        return;
    }
    // The mode bits are looked at as well as the result of open, because a privileged user can
    // open a file for writing that has no write bit set. Such a file acts as a write-protected
    // card.
    readOnly_ = (st.st_mode & 0222) == 0;
    if (!readOnly_) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            readOnly_ = true;
        }
    }
    if (fd_ < 0) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) {
        openError_ = path + ": " + std::strerror(errno);
        return;
    }
    // The size comes from seeking to the end because stat reports no size for a block device.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    fileSize_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

FatImage::~FatImage() {
    if (fd_ >= 0) {
        if (!readOnly_) {
            ::fdatasync(fd_);
        }
        ::close(fd_);
    }
}

// --- the file -------------------------------------------------------------

void FatImage::readAt(std::uint64_t offset, void* data, std::size_t size) {
    // The last test catches a sum that wraps round 64 bits, which would otherwise look like a
    // small offset. The bounds come from g_, so readGeometry has to set g_.end before its first
    // read.
    if (offset < g_.base || offset + size > g_.end || offset + size < offset) {
        throw CardFault(Damaged("a read outside the file system"));
    }
    auto* out = static_cast<std::uint8_t*>(data);
    // pread may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
    // on until all are in. A return of 0 means the file ended early.
    while (size > 0) {
        const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw CardFault(n == 0 ? "image file shorter than its file system"
                                   : std::string("image read failed: ") + std::strerror(errno));
        }
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

void FatImage::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (readOnly_) {
        throw CardFault("card write-protected");
    }
    if (offset < g_.base || offset + size > g_.end || offset + size < offset) {
        throw CardFault(Damaged("a write outside the file system"));
    }
    // Once the power is cut, each later write is refused, so the image stays as the cut left it.
    if (powerCut_) {
        throw CardFault("power cut");
    }
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, in, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw CardFault(std::string("image write failed: ") + std::strerror(errno));
        }
        in += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    // One call counts as one write, however many bytes it has. With powerCutAfter_ at 3, the third
    // write reaches the file in full and then faults; the fourth is refused above. A setting of 0
    // does not match, as the count is already 1 after the first write.
    if (++writes_ == powerCutAfter_) {
        powerCut_ = true;
        if (onPowerCut_ != nullptr) {
            onPowerCut_();
        }
        throw CardFault("power cut");
    }
}

void FatImage::requireMounted() const {
    if (!mounted_) {
        throw CardFault("card not mounted");
    }
}

void FatImage::requireWritable() const {
    requireMounted();
    if (readOnly_) {
        throw CardFault("card write-protected");
    }
}

// --- mounting -------------------------------------------------------------

void FatImage::mount() {
    // Cleared first, so that a fault in any of the three steps leaves the card unmounted. The
    // order matters: the tree check needs the geometry, and the free count is made on a FAT whose
    // chains have been checked.
    mounted_ = false;
    readGeometry();
    checkTree();
    countFree();
    mounted_ = true;
}

void FatImage::countFree() {
    freeCount_ = 0;
    // Cluster numbers start at 2, so the last one is g_.clusters + 1. The count is taken from the
    // FAT itself; the number stored in a FAT32 FSInfo sector is not used.
    for (std::uint32_t c = 2; c < g_.clusters + 2; ++c) {
        freeCount_ += fatGet(c) == 0 ? 1 : 0;
    }
    nextFree_ = 2;
}

void FatImage::readGeometry() {
    if (fd_ < 0) {
        throw CardFault(openError_);
    }
    fatCache_.clear();
    cursors_.clear();
    std::array<std::uint8_t, kSector0> b{};
    g_ = Geometry{};
    // Until the real bounds are known the whole file counts as the volume, so that readAt lets the
    // boot sector through.
    g_.end = fileSize_;
    if (fileSize_ < kSector0) {
        throw CardFault("image file too short for a boot sector");
    }
    readAt(0, b.data(), b.size());
    // The boot sector test comes before the partition table because a bare volume's boot sector
    // normally ends in 0xAA55 too.
    if (!LooksLikeBootSector(b.data())) {
        if (Get16(b.data() + 510) != 0xAA55) {
            throw CardFault("no FAT file system and no partition table");
        }
        std::uint64_t start = 0;
        // The table has four 16-byte entries from byte 446, with the type at 4 and the first
        // sector at 8. The first FAT partition wins; one that starts at sector 2048 gives a base
        // of 1048576.
        for (int i = 0; i < 4 && start == 0; ++i) {
            const std::uint8_t* p = b.data() + 446 + 16 * i;
            if (IsFatPartition(p[4]) && Get32(p + 8) != 0) {
                start = std::uint64_t{Get32(p + 8)} * 512;
            }
        }
        if (start == 0 || start + kSector0 > fileSize_) {
            throw CardFault("no FAT partition in the partition table");
        }
        g_.base = start;
        readAt(start, b.data(), b.size());
        if (!LooksLikeBootSector(b.data())) {
            throw CardFault("the FAT partition holds no FAT boot sector");
        }
    }
    g_.bytesPerSector = Get16(b.data() + 11);
    g_.sectorsPerCluster = b[13];
    g_.reservedSectors = Get16(b.data() + 14);
    g_.fats = b[16];
    g_.rootEntries = Get16(b.data() + 17);
    // The 16-bit sector count is zero when the volume is too large for it, and then the 32-bit
    // field holds the count. The FAT size below works the same way.
    g_.totalSectors = Get16(b.data() + 19) != 0 ? Get16(b.data() + 19) : Get32(b.data() + 32);
    const std::uint32_t fat16Size = Get16(b.data() + 22);
    g_.fatSectors = fat16Size != 0 ? fat16Size : Get32(b.data() + 36);
    const std::uint64_t bps = g_.bytesPerSector;
    const std::uint64_t rootSectors = (std::uint64_t{g_.rootEntries} * kEntrySize + bps - 1) / bps;
    const std::uint64_t systemSectors =
        g_.reservedSectors + std::uint64_t{g_.fats} * g_.fatSectors + rootSectors;
    // Without this test the subtraction below could wrap to a huge cluster count.
    if (g_.fatSectors == 0 || g_.totalSectors <= systemSectors) {
        throw CardFault(Damaged("boot sector's sizes do not add up"));
    }
    const std::uint64_t clusters = (g_.totalSectors - systemSectors) / g_.sectorsPerCluster;
    // The FAT type follows from the cluster count alone, as the FAT format defines it; the type
    // text in the boot sector is not consulted. 4084 clusters make FAT12, 4085 make FAT16 and
    // 65525 make FAT32.
    fatBits_ = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    // FAT32 keeps its root in a cluster chain and so has no fixed root entries, while the smaller
    // types need them. A volume that mixes the two would be read with the wrong layout.
    if ((fatBits_ == 32) != (g_.rootEntries == 0) || (fatBits_ == 32 && fat16Size != 0)) {
        throw CardFault(Damaged("boot sector's root directory does not fit its FAT type"));
    }
    // The clusters the FAT has entries for.
    const std::uint64_t fatEntries = std::uint64_t{g_.fatSectors} * bps * 8 / fatBits_;
    if (fatEntries < 3 || clusters == 0) {
        throw CardFault(Damaged("FAT too small"));
    }
    // The smallest limit holds, so no cluster lies beyond the end of the FAT. The FAT32 cap keeps
    // the highest number, clusters + 1, at 0x0FFFFFF6, just under the mark for a bad cluster.
    g_.clusters = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {clusters, fatEntries - 2, fatBits_ == 32 ? 0x0FFFFFF5u : 0xFFF5u}));
    g_.fatStart = g_.base + g_.reservedSectors * bps;
    g_.rootStart = g_.fatStart + std::uint64_t{g_.fats} * g_.fatSectors * bps;
    g_.dataStart = g_.rootStart + rootSectors * bps;
    g_.end = g_.base + g_.totalSectors * bps;
    if (g_.end > fileSize_) {
        g_.end = fileSize_;
        throw CardFault("image file shorter than its file system");
    }
    if (fatBits_ == 32) {
        g_.rootCluster = Get32(b.data() + 44);
        if (g_.rootCluster < 2 || g_.rootCluster > g_.clusters + 1) {
            throw CardFault(Damaged("root directory cluster out of range"));
        }
        g_.fsInfoSector = Get16(b.data() + 48);
        // The sector is used only when it lies in the reserved area and carries both signatures.
        // Otherwise the field becomes 0, which tells noteFreeCount to write nothing, so an
        // unrelated sector is not overwritten.
        if (g_.fsInfoSector != 0 && g_.fsInfoSector < g_.reservedSectors) {
            std::array<std::uint8_t, kSector0> info{};
            readAt(g_.base + g_.fsInfoSector * bps, info.data(), info.size());
            if (Get32(info.data()) != 0x41615252 || Get32(info.data() + 484) != 0x61417272) {
                g_.fsInfoSector = 0;
            }
        } else {
            g_.fsInfoSector = 0;
        }
    }
}

void FatImage::flush() {
    if (fd_ >= 0 && !readOnly_) {
        ::fdatasync(fd_);
    }
}

// Every chain reachable from the root is checked once: no cluster used twice
// (a cross-link, or a directory that contains itself), no chain into a free or
// bad cluster, no file longer than its chain.
void FatImage::checkTree() {
    // Indexed by cluster number, hence two more than the count; 0 and 1 stay unused.
    std::vector<bool> used(std::size_t{g_.clusters} + 2, false);
    if (fatBits_ == 32) {
        markChain(g_.rootCluster, used, "the root directory");
    }
    // Cluster 0 stands for the fixed root of FAT12 and FAT16, which lies outside the data area and
    // has no chain to mark.
    checkDirectory(fatBits_ == 32 ? g_.rootCluster : 0, used, 0);
}

void FatImage::checkDirectory(std::uint32_t cluster, std::vector<bool>& used, unsigned depth) {
    if (depth > kMaxDepth) {
        throw CardFault(Damaged("directories nested too deep"));
    }
    std::vector<std::uint8_t> e(kEntrySize);
    for (const std::uint64_t at : dirSlots(cluster)) {
        readAt(at, e.data(), e.size());
        // A first byte of 0x00 means that neither this slot nor any after it has been used, so the
        // directory ends here.
        if (e[0] == 0x00) {
            break;
        }
        if (!NamesFileOrDir(e.data())) {
            continue;
        }
        Entry entry;
        std::copy(e.begin(), e.end(), entry.begin());
        const std::uint32_t first = firstCluster(entry);
        if ((e[11] & kAttrDirectory) != 0) {
            if (first == 0) {
                throw CardFault(Damaged("directory without a cluster"));
            }
            // Marked before going down into it: a directory that contains itself or a parent hits
            // a cluster already in use here, and the recursion stops.
            markChain(first, used, "a directory");
            checkDirectory(first, used, depth + 1);
        } else {
            const std::uint64_t size = Get32(e.data() + 28);
            const std::uint64_t chain = first == 0 ? 0 : markChain(first, used, "a file");
            // With 512-byte clusters a chain of 3 covers sizes up to 1536. A longer chain than the
            // size needs is accepted; write reuses the spare clusters.
            if (size > chain * g_.clusterBytes()) {
                throw CardFault(Damaged("a file is longer than its cluster chain"));
            }
        }
    }
}

// Returns the chain's length in clusters. A chain that loops back on itself is caught by the same
// test as a cross-link, since its cluster is already marked.
std::uint32_t FatImage::markChain(std::uint32_t first, std::vector<bool>& used, const char* what) {
    std::uint32_t count = 0;
    for (std::uint32_t c = first; c != 0;) {
        if (c < 2 || c > g_.clusters + 1) {
            throw CardFault(Damaged(std::string(what) + " points outside the data area"));
        }
        if (used[c]) {
            throw CardFault(Damaged(std::string(what) + " is cross-linked (cluster " +
                                    std::to_string(c) + ")"));
        }
        used[c] = true;
        ++count;
        c = next(c);
    }
    return count;
}

// --- the FAT --------------------------------------------------------------

std::uint8_t FatImage::fatByte(std::uint64_t at) {
    const std::uint64_t sector = at / g_.bytesPerSector;
    auto it = fatCache_.find(sector);
    if (it == fatCache_.end()) {
        // The cache is dropped as a whole, with no record of which sector was used last. That
        // loses nothing, because fatSet writes to the image before it changes the cache.
        if (fatCache_.size() * g_.bytesPerSector >= kFatCacheBytes) {
            fatCache_.clear();
        }
        std::vector<std::uint8_t> data(g_.bytesPerSector);
        // Lookups read the first FAT copy; the others are written by fatSet but not read.
        readAt(g_.fatStart + sector * g_.bytesPerSector, data.data(), data.size());
        it = fatCache_.emplace(sector, std::move(data)).first;
    }
    return it->second[at % g_.bytesPerSector];
}

std::uint32_t FatImage::fatGet(std::uint32_t cluster) {
    if (fatBits_ == 12) {
        // A FAT12 entry takes one and a half bytes, so two neighbours share a byte. Cluster 4 has
        // the low 12 bits of bytes 6 and 7, cluster 5 the high 12 bits of bytes 7 and 8.
        const std::uint64_t at = cluster + cluster / 2;
        const std::uint32_t v = fatByte(at) | (fatByte(at + 1) << 8);
        return (cluster & 1) != 0 ? v >> 4 : v & 0x0FFF;
    }
    if (fatBits_ == 16) {
        const std::uint64_t at = std::uint64_t{cluster} * 2;
        return fatByte(at) | (fatByte(at + 1) << 8);
    }
    const std::uint64_t at = std::uint64_t{cluster} * 4;
    return (fatByte(at) | (fatByte(at + 1) << 8) | (fatByte(at + 2) << 16) |
            (std::uint32_t{fatByte(at + 3)} << 24)) &
           0x0FFFFFFF;
}

void FatImage::fatSet(std::uint32_t cluster, std::uint32_t value) {
    std::uint64_t at = 0;
    std::array<std::uint8_t, 4> bytes{};
    std::size_t size = 0;
    if (fatBits_ == 12) {
        at = cluster + cluster / 2;
        const std::uint32_t old = fatByte(at) | (fatByte(at + 1) << 8);
        // Two bytes are written but only 12 bits belong to this cluster; the other four are part
        // of a neighbour's entry and must be put back as they were.
        const std::uint32_t v = (cluster & 1) != 0 ? (old & 0x000F) | ((value & 0x0FFF) << 4)
                                                   : (old & 0xF000) | (value & 0x0FFF);
        Set16(bytes.data(), v);
        size = 2;
    } else if (fatBits_ == 16) {
        at = std::uint64_t{cluster} * 2;
        Set16(bytes.data(), value);
        size = 2;
    } else {
        at = std::uint64_t{cluster} * 4;
        // The top four bits of a FAT32 entry are reserved and not part of the value, so they are
        // carried over from the old entry.
        Set32(bytes.data(), (value & 0x0FFFFFFF) | (std::uint32_t{fatByte(at + 3)} & 0xF0) << 24);
        size = 4;
    }
    for (std::uint32_t copy = 0; copy < g_.fats; ++copy) {
        writeAt(g_.fatStart + std::uint64_t{copy} * g_.fatSectors * g_.bytesPerSector + at,
                bytes.data(), size);
    }
    // Looked up for each byte because a FAT12 entry can cross sectors: with 512-byte sectors,
    // cluster 341 has its bytes at 511 and 512. A sector that is not cached is left for fatByte to
    // load.
    for (std::size_t i = 0; i < size; ++i) {
        const auto it = fatCache_.find((at + i) / g_.bytesPerSector);
        if (it != fatCache_.end()) {
            it->second[(at + i) % g_.bytesPerSector] = bytes[i];
        }
    }
}

// A range of values ends a chain, so other systems' marks are understood too; endMark gives the
// one written here.
bool FatImage::isEnd(std::uint32_t value) const {
    return value >= (fatBits_ == 12 ? 0xFF8u : fatBits_ == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

std::uint32_t FatImage::endMark() const {
    return fatBits_ == 12 ? 0xFFFu : fatBits_ == 16 ? 0xFFFFu : 0x0FFFFFFFu;
}

// Returns 0 at the end of a chain, which cannot be mistaken for a cluster because numbering starts
// at 2. Callers loop until 0; a free, bad or out-of-range link throws instead.
std::uint32_t FatImage::next(std::uint32_t cluster) {
    const std::uint32_t v = fatGet(cluster);
    if (isEnd(v)) {
        return 0;
    }
    if (v == 0) {
        throw CardFault(Damaged("a cluster chain runs into free space (cluster " +
                                std::to_string(cluster) + ")"));
    }
    if (v < 2 || v > g_.clusters + 1) {
        throw CardFault(Damaged("a cluster chain runs into a bad or reserved cluster (cluster " +
                                std::to_string(cluster) + ")"));
    }
    return v;
}

// The cluster must already be known to be 2 or more, or the subtraction wraps. With data starting
// at byte 23040 and 512-byte clusters, cluster 5 is at 23040 + 3 * 512 = 24576.
std::uint64_t FatImage::clusterOffset(std::uint32_t cluster) const {
    return g_.dataStart + std::uint64_t{cluster - 2} * g_.clusterBytes();
}

// Gives exactly count clusters or none at all. Nothing is reserved by this: they stay free until
// chainUp writes their entries, so no other allocation may come in between.
std::vector<std::uint32_t> FatImage::findFree(std::size_t count) {
    std::vector<std::uint32_t> found;
    if (count > freeCount_) {
        return found;
    }
    const std::uint32_t last = g_.clusters + 1;
    // nextFree_ can be one past the last cluster after that one was allocated, so it is clamped.
    // The search wraps from the last cluster to 2 and tests each cluster at most once; the result
    // need not be in ascending order.
    std::uint32_t c = std::clamp(nextFree_, 2u, last);
    for (std::uint32_t seen = 0; seen < g_.clusters && found.size() < count; ++seen) {
        if (fatGet(c) == 0) {
            found.push_back(c);
        }
        c = c == last ? 2 : c + 1;
    }
    if (found.size() < count) {
        found.clear();
    }
    return found;
}

void FatImage::chainUp(const std::vector<std::uint32_t>& clusters) {
    // From the end, so that no entry ever points at a cluster still free.
    for (std::size_t i = clusters.size(); i-- > 0;) {
        fatSet(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : endMark());
    }
    freeCount_ -= static_cast<std::uint32_t>(clusters.size());
    if (!clusters.empty()) {
        nextFree_ = clusters.back() + 1;
    }
    noteFreeCount();
}

// The whole chain is collected before any entry is cleared, because next could not follow a link
// that has already been zeroed. The size limit ends the walk if the chain loops.
void FatImage::freeChain(std::uint32_t first) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = first; c != 0 && chain.size() <= g_.clusters; c = next(c)) {
        chain.push_back(c);
    }
    for (const std::uint32_t c : chain) {
        fatSet(c, 0);
    }
    freeCount_ += static_cast<std::uint32_t>(chain.size());
    if (!chain.empty()) {
        // Moving the search start back to the lowest freed cluster lets the space be reused soon.
        nextFree_ = std::min(nextFree_, *std::min_element(chain.begin(), chain.end()));
        noteFreeCount();
    }
}

void FatImage::noteFreeCount() {
    if (fatBits_ != 32 || g_.fsInfoSector == 0) {
        return;
    }
    // The free count and the next-free hint lie side by side at bytes 488 and 492 of the FSInfo
    // sector, so one write updates both.
    std::array<std::uint8_t, 8> info{};
    Set32(info.data(), freeCount_);
    Set32(info.data() + 4, nextFree_);
    writeAt(g_.base + std::uint64_t{g_.fsInfoSector} * g_.bytesPerSector + 488, info.data(),
            info.size());
}

// --- directories ----------------------------------------------------------

std::uint32_t FatImage::firstCluster(const Entry& e) const {
    // Cluster 0x00012345 is stored as 0x0001 at byte 20 and 0x2345 at byte 26. The high half is
    // used on FAT32 only. A result of 0 means that the entry has no clusters.
    const std::uint32_t high = fatBits_ == 32 ? Get16(e.data() + 20) : 0;
    return (high << 16) | Get16(e.data() + 26);
}

void FatImage::setFirstCluster(Entry& e, std::uint32_t cluster) const {
    Set16(e.data() + 20, fatBits_ == 32 ? cluster >> 16 : 0);
    Set16(e.data() + 26, cluster);
}

FatImage::Entry FatImage::entryAt(EntryRef entry) {
    Entry e{};
    // Entries lie on 32-byte boundaries in the image, so any other offset cannot have come from
    // dirSlots.
    if (entry == kRoot || entry % kEntrySize != 0) {
        throw CardFault("not an entry");
    }
    readAt(entry, e.data(), e.size());
    return e;
}

void FatImage::putEntry(EntryRef entry, const Entry& e) {
    writeAt(entry, e.data(), e.size());
}

// A result of 0 means the fixed root, and dirSlots reads it that way. A subdirectory with cluster
// 0 must therefore fault here, or its contents would be taken for the root's.
std::uint32_t FatImage::dirCluster(EntryRef dir) {
    if (dir == kRoot) {
        return fatBits_ == 32 ? g_.rootCluster : 0;
    }
    const std::uint32_t c = firstCluster(entryAt(dir));
    if (c < 2 || c > g_.clusters + 1) {
        throw CardFault(Damaged("directory without a cluster"));
    }
    return c;
}

// Lists the byte offsets of all the directory's slots in order, used or not; the callers stop at
// the first 0x00 entry. The list hides cluster boundaries, so they can step forwards and backwards
// through it.
std::vector<std::uint64_t> FatImage::dirSlots(std::uint32_t cluster) {
    std::vector<std::uint64_t> slots;
    if (cluster == 0) {
        for (std::uint32_t i = 0; i < g_.rootEntries; ++i) {
            slots.push_back(g_.rootStart + std::uint64_t{i} * kEntrySize);
        }
        return slots;
    }
    const std::uint32_t perCluster = g_.clusterBytes() / kEntrySize;
    for (std::uint32_t c = cluster; c != 0; c = next(c)) {
        // This also ends a looping chain. With 4096-byte clusters there are 128 slots in each, so
        // the 513th cluster faults.
        if (slots.size() >= kMaxDirSlots) {
            throw CardFault(Damaged("a directory's chain loops or is too long"));
        }
        for (std::uint32_t i = 0; i < perCluster; ++i) {
            slots.push_back(clusterOffset(c) + std::uint64_t{i} * kEntrySize);
        }
    }
    return slots;
}

// Labels, long-name parts and dot entries do not match, so "." and ".." are not found by name. The
// result is the entry's byte offset, or kNoEntry when the name is absent.
EntryRef FatImage::find(EntryRef dir, const Name83& name) {
    requireMounted();
    for (const std::uint64_t at : dirSlots(dirCluster(dir))) {
        const Entry e = entryAt(at);
        if (e[0] == 0x00) {
            break;
        }
        if (!NamesFileOrDir(e.data())) {
            continue;
        }
        Name83 n;
        std::copy_n(e.begin(), n.size(), n.begin());
        if (n[0] == 0x05) {
            n[0] = 0xE5; // a name that starts with 0xE5 is stored with 0x05
        }
        if (SameName(n, name)) {
            return at;
        }
    }
    return kNoEntry;
}

Name83 FatImage::name(EntryRef entry) {
    if (entry == kRoot) {
        return BlankName();
    }
    const Entry e = entryAt(entry);
    Name83 n;
    std::copy_n(e.begin(), n.size(), n.begin());
    return n;
}

bool FatImage::isDirectory(EntryRef entry) {
    return entry == kRoot || (entryAt(entry)[11] & kAttrDirectory) != 0;
}

// The dot entries and deleted slots do not count; any other used slot does, even a leftover
// long-name part.
bool FatImage::isEmptyDirectory(EntryRef dir) {
    for (const std::uint64_t at : dirSlots(dirCluster(dir))) {
        const Entry e = entryAt(at);
        if (e[0] == 0x00) {
            break;
        }
        if (e[0] != 0xE5 && !IsDot(e.data())) {
            return false;
        }
    }
    return true;
}

// Returns the raw 32-byte entries one after another. Only deleted ones are left out, so the volume
// label, long-name parts and dot entries are included, unlike in find.
std::vector<std::uint8_t> FatImage::listing(EntryRef dir) {
    requireMounted();
    std::vector<std::uint8_t> bytes;
    for (const std::uint64_t at : dirSlots(dirCluster(dir))) {
        const Entry e = entryAt(at);
        if (e[0] == 0x00) {
            break;
        }
        if (e[0] == 0xE5) {
            continue;
        }
        if (bytes.size() / kEntrySize == kMaxListing) {
            throw CardFault("directory has more entries than one answer holds");
        }
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    return bytes;
}

// Makes an empty file or a new directory and returns its entry. It does not look for an existing
// entry of the same name; the caller must do that first. A full card throws, while a directory
// that cannot grow gives kNoEntry.
EntryRef FatImage::add(EntryRef dir, const Name83& name, bool directory, const FatStamp& when) {
    requireWritable();
    const std::uint32_t parent = dirCluster(dir);
    const std::vector<std::uint64_t> slots = dirSlots(parent);
    std::uint64_t slot = 0;
    for (const std::uint64_t at : slots) {
        const std::uint8_t lead = entryAt(at)[0];
        if (lead == 0x00 || lead == 0xE5) {
            slot = at;
            break;
        }
    }
    // Offset 0 can stand for "no slot found" because the start of the image holds a boot sector or
    // partition table, not an entry.
    const bool grow = slot == 0;
    if (grow && (parent == 0 || slots.size() >= kMaxDirSlots)) {
        return kNoEntry; // a fixed root, or a directory at FAT's limit
    }
    // Up to two clusters are needed, one to extend the parent and one for the new directory. Both
    // are found before anything is written, so a full card leaves the directory unchanged.
    std::vector<std::uint32_t> clusters = findFree((grow ? 1 : 0) + (directory ? 1 : 0));
    if (clusters.size() != std::size_t{grow ? 1u : 0u} + (directory ? 1u : 0u)) {
        throw CardFault("card full");
    }
    const std::vector<std::uint8_t> zeros(g_.clusterBytes(), 0);
    if (grow) {
        // A new, empty cluster at the end of the directory.
        const std::uint32_t extra = clusters.front();
        // Zeroed before it is linked in, since old file data would otherwise show up as directory
        // entries.
        writeAt(clusterOffset(extra), zeros.data(), zeros.size());
        chainUp({extra});
        std::uint32_t last = parent;
        for (std::uint32_t c = parent; c != 0; c = next(c)) {
            last = c;
        }
        // The new cluster is already marked as the end of a chain, so the directory is well-formed
        // both before and after this one link changes.
        fatSet(last, extra);
        slot = clusterOffset(extra);
    }
    std::uint32_t own = 0;
    if (directory) {
        own = clusters.back();
        std::vector<std::uint8_t> body = zeros;
        Name83 dot = BlankName();
        dot[0] = '.';
        const auto self = ShortEntry(dot, kAttrDirectory, when, when, when.date, own, 0);
        dot[1] = '.';
        // A ".." entry that leads to the root holds 0 by FAT convention, even on FAT32, where the
        // root has a real cluster.
        const std::uint32_t up = (dir == kRoot) ? 0 : parent;
        const auto upEntry = ShortEntry(dot, kAttrDirectory, when, when, when.date, up, 0);
        std::copy(self.begin(), self.end(), body.begin());
        std::copy(upEntry.begin(), upEntry.end(), body.begin() + kEntrySize);
        // The body is written and its cluster allocated before the parent gets an entry for it. A
        // cut in between costs one lost cluster, but no entry points at unfinished contents.
        writeAt(clusterOffset(own), body.data(), body.size());
        chainUp({own});
    }
    Entry e =
        ShortEntry(name, directory ? kAttrDirectory : kAttrArchive, when, when, when.date, 0, 0);
    setFirstCluster(e, own);
    putEntry(slot, e);
    return slot;
}

void FatImage::dropLongName(std::uint32_t dir, EntryRef entry) {
    const Entry e = entryAt(entry);
    Name83 n;
    std::copy_n(e.begin(), n.size(), n.begin());
    // Long-name parts carry a checksum of the short name they belong to. It is taken from the
    // stored bytes, so this must run while the entry still has its old name.
    const std::uint8_t sum = ShortNameChecksum(n);
    const std::vector<std::uint64_t> slots = dirSlots(dir);
    auto it = std::find(slots.begin(), slots.end(), entry);
    std::vector<std::uint64_t> parts;
    // The parts lie just before the short entry, so the walk goes backwards from it. It stops at
    // the first slot that is deleted, is no long-name part or has another checksum, which keeps a
    // neighbour's parts from being removed.
    while (it != slots.begin()) {
        --it;
        const Entry part = entryAt(*it);
        if (part[0] == 0xE5 || part[11] != kAttrLongName || part[13] != sum) {
            break;
        }
        parts.push_back(*it);
        if ((part[0] & 0x40) != 0) {
            break; // the first part on disk is the last of the name
        }
    }
    // The parts go first: a short entry without its long name is sound, a long
    // name without its short entry is not.
    for (const std::uint64_t at : parts) {
        Entry part = entryAt(at);
        part[0] = 0xE5;
        putEntry(at, part);
    }
}

// Frees only the entry's own chain and does not look inside a directory; isEmptyDirectory answers
// that question and has to be asked beforehand.
void FatImage::remove(EntryRef dir, EntryRef entry) {
    requireWritable();
    Entry e = entryAt(entry);
    const std::uint32_t first = firstCluster(e);
    dropLongName(dirCluster(dir), entry);
    // The entry is marked deleted before its clusters are freed. The other way round, a cut would
    // leave a live entry whose clusters could be given to another file.
    e[0] = 0xE5;
    putEntry(entry, e);
    // The slot may be reused by a new file, which must not inherit this one's place in a chain.
    cursors_.erase(entry);
    if (first != 0) {
        freeChain(first);
    }
}

void FatImage::rename(EntryRef dir, EntryRef entry, const Name83& name, const FatStamp& when) {
    requireWritable();
    // Has to come before the new name is written: the long-name parts are matched by the old
    // name's checksum and would no longer be recognised.
    dropLongName(dirCluster(dir), entry);
    Entry e = entryAt(entry);
    std::copy(name.begin(), name.end(), e.begin());
    Set16(e.data() + 22, when.time);
    Set16(e.data() + 24, when.date);
    putEntry(entry, e);
}

// --- files ----------------------------------------------------------------

std::uint32_t FatImage::size(EntryRef file) {
    return Get32(entryAt(file).data() + 28);
}

// Returns fewer bytes than asked for when the file ends first, and none at or past its end. A
// cursor for each file remembers the cluster last reached, so reading on does not walk the chain
// from the start again.
std::vector<std::uint8_t> FatImage::read(EntryRef file, std::uint32_t position,
                                         std::uint32_t count) {
    requireMounted();
    const Entry e = entryAt(file);
    const std::uint32_t size = Get32(e.data() + 28);
    if (position >= size || count == 0) {
        return {};
    }
    const std::uint32_t n = std::min(count, size - position);
    std::vector<std::uint8_t> out(n);
    const std::uint32_t cb = g_.clusterBytes();
    const std::uint32_t first = firstCluster(e);
    // Start from where the last access of this file ended when that is not past here.
    Cursor cur{first, 0, first};
    if (const auto it = cursors_.find(file);
        it != cursors_.end() && it->second.first == first && it->second.index <= position / cb) {
        cur = it->second;
    }
    std::uint32_t done = 0;
    while (done < n) {
        const std::uint32_t at = position + done;
        // Chains can be followed forwards only, which is why the cursor is taken up above only if
        // it is not past the position.
        while (cur.index < at / cb) {
            cur.cluster = next(cur.cluster);
            ++cur.index;
            if (cur.cluster == 0) {
                throw CardFault(Damaged("a file is longer than its cluster chain"));
            }
        }
        if (cur.cluster < 2 || cur.cluster > g_.clusters + 1) {
            throw CardFault(Damaged("a file points outside the data area"));
        }
        // Run on through clusters that follow each other in the image.
        std::uint32_t run = std::min(n - done, cb - at % cb);
        // With 512-byte clusters, 1000 bytes from position 700 start 188 bytes into cluster index
        // 1. The first piece is 324 bytes; if the next clusters are adjacent, 512 and 164 more
        // join it and one readAt fetches everything.
        std::uint32_t last = cur.cluster;
        while (done + run < n) {
            // fatGet is used rather than next, so that an end mark or a break in the run just ends
            // the piece without a fault.
            const std::uint32_t following = fatGet(last);
            if (following != last + 1 || isEnd(following)) {
                break;
            }
            last = following;
            run += std::min(n - done - run, cb);
        }
        readAt(clusterOffset(cur.cluster) + at % cb, out.data() + done, run);
        done += run;
        // The cursor goes to the cluster that holds the last byte read.
        const std::uint32_t endIndex = (position + done - 1) / cb;
        // Adding the difference is correct because the clusters of one run are numbered in
        // sequence. Stopping at the last byte read, not the one after it, keeps the cursor on a
        // real cluster when the file ends there.
        cur.cluster += endIndex - cur.index;
        cur.index = endIndex;
    }
    cursors_[file] = cur;
    return out;
}

// Returns false, with nothing changed, when the file would pass 4 GiB - 1 or the free clusters do
// not suffice; other failures throw. New clusters are allocated, filled, linked to the chain and
// only then covered by the entry's size, so a cut before the end leaves the old length in force.
bool FatImage::write(EntryRef file, std::uint32_t position, std::span<const std::uint8_t> bytes) {
    requireWritable();
    Entry e = entryAt(file);
    const std::uint32_t size = Get32(e.data() + 28);
    const std::uint64_t end = std::uint64_t{position} + bytes.size();
    if (end > 0xFFFFFFFFu) {
        return false;
    }
    // Writing nothing past the end does not extend the file.
    if (bytes.empty()) {
        return true;
    }
    const std::uint32_t cb = g_.clusterBytes();
    const std::uint32_t first = firstCluster(e);
    // The chain as it is: its length and its last cluster, walked on from the cursor.
    Cursor tail{first, 0, first};
    if (const auto it = cursors_.find(file); it != cursors_.end() && it->second.first == first) {
        tail = it->second;
    }
    std::uint32_t have = 0;
    if (first != 0) {
        // The walk has to reach the true end of the chain, since new clusters are linked there. It
        // starts from the cursor to save steps, and have becomes the last index plus one, or 0 for
        // a file without clusters.
        for (std::uint32_t c = next(tail.cluster); c != 0; c = next(c)) {
            tail.cluster = c;
            if (++tail.index > g_.clusters) {
                throw CardFault(Damaged("a file's chain loops"));
            }
        }
        have = tail.index + 1;
    }
    const std::uint64_t newSize = std::max<std::uint64_t>(end, size);
    // Rounded up to whole clusters. With 512-byte clusters, 100 bytes at position 1500 of a
    // 700-byte file end at 1600, so 4 are needed, and 2 are added if the file has 2.
    const std::uint64_t need = (newSize + cb - 1) / cb;
    std::vector<std::uint32_t> added;
    if (need > have) {
        added = findFree(static_cast<std::size_t>(need - have));
        if (added.size() != need - have) {
            return false;
        }
        chainUp(added); // allocated, not yet part of the file
    }
    // The clusters from index `from` on: the file's own, then the new ones.
    auto clusterAt = [&, walk = Cursor{first, 0, first}](std::uint32_t index) mutable {
        // New clusters come straight from the list, without touching the cursor, because the
        // file's chain does not lead to them yet.
        if (index >= have) {
            return added[index - have];
        }
        if (const auto it = cursors_.find(file);
            it != cursors_.end() && it->second.first == first && it->second.index <= index &&
            it->second.index > walk.index) {
            walk = it->second;
        }
        // A chain cannot be walked backwards, so an earlier index starts again from the first
        // cluster.
        if (walk.index > index) {
            walk = Cursor{first, 0, first};
        }
        while (walk.index < index) {
            walk.cluster = next(walk.cluster);
            ++walk.index;
        }
        cursors_[file] = walk;
        return walk.cluster;
    };
    const auto put = [&](std::uint64_t from, const std::uint8_t* data, std::uint64_t count) {
        while (count > 0) {
            const auto index = static_cast<std::uint32_t>(from / cb);
            const std::uint32_t c = clusterAt(index);
            std::uint64_t run = std::min<std::uint64_t>(count, cb - from % cb);
            std::uint32_t lastIndex = index;
            // Neighbouring clusters are joined into one write. Testing run < count first keeps the
            // index within the clusters that this write needs, so added is not read past its end.
            while (run < count && clusterAt(lastIndex + 1) == c + (lastIndex + 1 - index)) {
                ++lastIndex;
                run += std::min<std::uint64_t>(count - run, cb);
            }
            writeAt(clusterOffset(c) + from % cb, data, static_cast<std::size_t>(run));
            if (data != nullptr) {
                data += run;
            }
            from += run;
            count -= run;
        }
    };
    if (position > size) {
        // The gap reads as zeros, whatever the clusters held before.
        const std::vector<std::uint8_t> zeros(cb, 0);
        // A 700-byte file written at 1500 gets zeros from 700 to 1024 and from 1024 to 1500, cut
        // at the 512-byte cluster boundary.
        for (std::uint64_t at = size; at < position;) {
            const std::uint64_t run = std::min<std::uint64_t>(position - at, cb - at % cb);
            put(at, zeros.data(), run);
            at += run;
        }
    }
    put(position, bytes.data(), bytes.size());
    // A file that had no clusters has no tail to link from; its new chain is entered in the
    // directory entry below instead. There, added cannot be empty, because at least one byte is
    // being written.
    if (!added.empty() && have > 0) {
        fatSet(tail.cluster, added.front());
    }
    if (first == 0) {
        setFirstCluster(e, added.front());
    }
    Set32(e.data() + 28, static_cast<std::uint32_t>(newSize));
    // Overwriting inside the file leaves the entry alone. The time of writing is not set here;
    // stampWritten does that.
    if (newSize != size || first == 0) {
        putEntry(file, e);
    }
    return true;
}

void FatImage::truncate(EntryRef file, const FatStamp& when) {
    requireWritable();
    Entry e = entryAt(file);
    const std::uint32_t first = firstCluster(e);
    // The entry lets go of the chain before the chain is freed, for the same reason as in remove.
    setFirstCluster(e, 0);
    Set32(e.data() + 28, 0);
    Set16(e.data() + 22, when.time);
    Set16(e.data() + 24, when.date);
    e[11] |= kAttrArchive;
    putEntry(file, e);
    cursors_.erase(file);
    if (first != 0) {
        freeChain(first);
    }
}

void FatImage::stampWritten(EntryRef entry, const FatStamp& when) {
    // Returns quietly instead of throwing, so the stamp does not turn an otherwise finished
    // operation into a fault. The same holds for stampAccessed.
    if (readOnly_ || powerCut_) {
        return;
    }
    Entry e = entryAt(entry);
    Set16(e.data() + 22, when.time);
    Set16(e.data() + 24, when.date);
    putEntry(entry, e);
}

void FatImage::stampAccessed(EntryRef entry, std::uint16_t date) {
    if (readOnly_ || powerCut_) {
        return;
    }
    Entry e = entryAt(entry);
    // FAT keeps a date but no time for the last access, so repeated reads on one day need just one
    // write.
    if (Get16(e.data() + 18) != date) {
        Set16(e.data() + 18, date);
        putEntry(entry, e);
    }
}

// --- a fresh file system --------------------------------------------------

void FatImage::format(const Name83& label, const FatStamp& when) {
    if (readOnly_) {
        throw CardFault("card write-protected");
    }
    readGeometry(); // the card need not be mounted, nor its old tree sound
    const std::uint64_t bps = g_.bytesPerSector;
    const std::vector<std::uint8_t> zeros(64 * 1024, 0);
    // Writes zeros in pieces of up to 64 KiB, each counted by writeAt as a separate write for the
    // power cut.
    const auto clear = [&](std::uint64_t from, std::uint64_t count) {
        while (count > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
            writeAt(from, zeros.data(), n);
            from += n;
            count -= n;
        }
    };
    // The root first, then the FATs: a cut in between leaves an empty root over old FATs.
    if (fatBits_ == 32) {
        // One cluster is enough, as the chain written for the root further down is one cluster
        // long, whatever it was before.
        clear(clusterOffset(g_.rootCluster), g_.clusterBytes());
    } else {
        clear(g_.rootStart, g_.dataStart - g_.rootStart);
    }
    // clear writes past the cache, so sectors held from the old FAT would be stale.
    fatCache_.clear();
    cursors_.clear();
    for (std::uint32_t copy = 0; copy < g_.fats; ++copy) {
        clear(g_.fatStart + std::uint64_t{copy} * g_.fatSectors * bps,
              std::uint64_t{g_.fatSectors} * bps);
    }
    fatCache_.clear();
    std::array<std::uint8_t, kSector0> boot{};
    readAt(g_.base, boot.data(), boot.size());
    const std::uint8_t media = boot[21];
    // Entries 0 and 1 belong to no data cluster. Entry 0 repeats the boot sector's media byte with
    // the bits above it set: 0xF8 gives 0xFF8, 0xFFF8 or 0x0FFFFFF8.
    fatSet(0, (fatBits_ == 12 ? 0xF00u : fatBits_ == 16 ? 0xFF00u : 0x0FFFFF00u) | media);
    fatSet(1, endMark());
    // Starts with all clusters free; on FAT32, chainUp then takes the root's cluster off again.
    freeCount_ = g_.clusters;
    nextFree_ = 2;
    if (fatBits_ == 32) {
        chainUp({g_.rootCluster});
    }
    noteFreeCount();
    // The label: in the boot sector (and its FAT32 backup) and as the root's first entry.
    const bool labelled = label != BlankName();
    // The label lies 7 bytes into the extended boot record, which starts at 64 on FAT32 and at 36
    // otherwise.
    const std::size_t labelAt = fatBits_ == 32 ? 71 : 43;
    const char* noName = "NO NAME    ";
    for (std::size_t i = 0; i < 11; ++i) {
        boot[labelAt + i] = labelled ? label[i] : static_cast<std::uint8_t>(noName[i]);
    }
    writeAt(g_.base + labelAt, boot.data() + labelAt, 11);
    if (fatBits_ == 32) {
        const std::uint32_t backup = Get16(boot.data() + 50);
        if (backup != 0 && backup < g_.reservedSectors) {
            writeAt(g_.base + backup * bps + labelAt, boot.data() + labelAt, 11);
        }
    }
    if (labelled) {
        const auto e = ShortEntry(label, kAttrVolumeLabel, FatStamp{}, when, 0, 0, 0);
        putEntry(fatBits_ == 32 ? clusterOffset(g_.rootCluster) : g_.rootStart, e);
    }
}

// Makes a new image: picks the FAT type and cluster size, writes the boot sector, and leaves the
// FATs, root and label to format. On failure it returns false with the reason in why and removes
// the file it had made.
bool FatImage::Create(const std::string& path, std::uint64_t bytes, const Name83& label,
                      std::string& why) {
    constexpr std::uint32_t bps = 512;
    const std::uint64_t total = bytes / bps;
    if (total < 2048 || total > 0xFFFFFFFFu) {
        why = "size must be 1 MiB to 2 TiB";
        return false;
    }
    const unsigned bits = bytes < (16u << 20) ? 12 : bytes < (512u << 20) ? 16 : 32;
    const std::uint32_t reserved = bits == 32 ? 32 : 1;
    const std::uint32_t rootEntries = bits == 32 ? 0 : 512;
    const std::uint64_t rootSectors = std::uint64_t{rootEntries} * kEntrySize / bps;
    // These limits stay below the counts at which readGeometry would take the volume for the next
    // larger FAT type.
    const std::uint64_t maxClusters = bits == 12 ? 4084 : bits == 16 ? 65524 : 0x0FFFFFF4;
    std::uint32_t spc = bits == 32 ? 8 : 1;
    std::uint32_t fatSectors = 0;
    std::uint64_t clusters = 0;
    // Doubling the cluster size roughly halves the cluster count. The limit of 128 sectors is a 64
    // KiB cluster.
    for (;; spc *= 2) {
        if (spc > 128) {
            why = "no cluster size fits";
            return false;
        }
        fatSectors = 1;
        // The FAT's size depends on the cluster count and the count on the FAT's size, so both are
        // worked out in rounds. For 1 MiB as FAT12, a FAT of 1 sector leaves 2013 clusters, which
        // need 6 sectors; 6 leave 2003, which still need 6.
        for (int round = 0; round < 8; ++round) {
            clusters = (total - reserved - rootSectors - 2ull * fatSectors) / spc;
            fatSectors = static_cast<std::uint32_t>(((clusters + 2) * bits / 8 + bps) / bps);
        }
        clusters = (total - reserved - rootSectors - 2ull * fatSectors) / spc;
        if (clusters <= maxClusters) {
            break;
        }
    }
    std::array<std::uint8_t, bps> boot{};
    boot[0] = 0xEB;
    boot[1] = bits == 32 ? 0x58 : 0x3C;
    boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "TOLVANE ", 8);
    Set16(boot.data() + 11, bps);
    boot[13] = static_cast<std::uint8_t>(spc);
    Set16(boot.data() + 14, reserved);
    boot[16] = 2;
    Set16(boot.data() + 17, rootEntries);
    // Exactly one of the two count fields is filled; readGeometry turns to the 32-bit one when the
    // other is zero.
    if (total < 65536) {
        Set16(boot.data() + 19, static_cast<std::uint32_t>(total));
    } else {
        Set32(boot.data() + 32, static_cast<std::uint32_t>(total));
    }
    boot[21] = 0xF8;
    Set16(boot.data() + 24, 32); // sectors per track and heads, as mkfs.fat writes them
    Set16(boot.data() + 26, 64);
    const auto id = static_cast<std::uint32_t>(std::time(nullptr));
    std::size_t ext = 36;
    if (bits == 32) {
        Set32(boot.data() + 36, fatSectors);
        Set32(boot.data() + 44, 2); // root cluster
        Set16(boot.data() + 48, 1); // FSInfo
        Set16(boot.data() + 50, 6); // backup boot sector
        ext = 64;
    } else {
        Set16(boot.data() + 22, fatSectors);
    }
    boot[ext] = 0x80;
    boot[ext + 2] = 0x29;
    Set32(boot.data() + ext + 3, id);
    std::memcpy(boot.data() + ext + 7, "NO NAME    ", 11);
    std::memcpy(boot.data() + ext + 18,
                bits == 12   ? "FAT12   "
                : bits == 16 ? "FAT16   "
                             : "FAT32   ",
                8);
    Set16(boot.data() + 510, 0xAA55);

    // O_EXCL refuses a path that already exists, so no image is overwritten and the unlink on
    // failure removes only a file made here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    // Extending the file fills it with zeros, so just the sectors with contents have to be
    // written.
    bool ok = ::ftruncate(fd, static_cast<off_t>(total * bps)) == 0 &&
              ::pwrite(fd, boot.data(), bps, 0) == bps;
    if (bits == 32) {
        std::array<std::uint8_t, bps> info{};
        Set32(info.data(), 0x41615252);
        Set32(info.data() + 484, 0x61417272);
        // 0xFFFFFFFF marks the free count and the next-free hint as unknown; format then puts real
        // values into the copy in sector 1.
        Set32(info.data() + 488, 0xFFFFFFFF);
        Set32(info.data() + 492, 0xFFFFFFFF);
        Set32(info.data() + 508, 0xAA550000);
        ok = ok && ::pwrite(fd, info.data(), bps, bps) == bps &&
             ::pwrite(fd, boot.data(), bps, 6 * bps) == bps &&
             ::pwrite(fd, info.data(), bps, 7 * bps) == bps;
    }
    // close comes first in the expression so that it runs even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    // Formatting goes through the ordinary class, so the boot sector just written also has to pass
    // the checks in readGeometry.
    try {
        FatImage image(path);
        image.format(label, ToFat(StampNowLocal()));
        image.flush();
    } catch (const CardFault& fault) {
        why = fault.what();
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace tolvane::sim
