/*
 * Keeps a FAT-like tree in memory and turns its directories into the 32-byte entries FAT uses. A
 * Volume owns the tree through its root; add() hangs nodes below it and hands out raw pointers,
 * which last until remove() or format() frees the node. Names are held as 11 blank-padded bytes,
 * so text goes through ToName83 first. entryCount() must count just what listing() writes, since
 * add() enforces the directory limit with it.
 */
#include "FatVolume.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tolvane::sim {
namespace {

using Entry = std::array<std::uint8_t, kEntrySize>;

void Put16(Entry& e, std::size_t at, std::uint16_t v) {
    e[at] = static_cast<std::uint8_t>(v);
    e[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Entry& e, std::size_t at, std::uint32_t v) {
    Put16(e, at, static_cast<std::uint16_t>(v));
    Put16(e, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Built directly because ToName83 takes a dot for the start of the extension, so "." would come
// out blank.
Name83 DotName(std::size_t dots) {
    Name83 n = BlankName();
    for (std::size_t i = 0; i < dots; ++i) {
        n[i] = '.';
    }
    return n;
}

std::uint8_t Upper(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// Sums exact content sizes down the whole subtree, without rounding up to clusters or counting
// directory entries.
std::size_t UsedBytes(const Node& node) {
    std::size_t sum = node.data.size();
    for (const auto& child : node.children) {
        sum += UsedBytes(*child);
    }
    return sum;
}

} // namespace

std::array<std::uint8_t, kEntrySize> ShortEntry(const Name83& name, std::uint8_t attr,
                                                const FatStamp& created, const FatStamp& written,
                                                std::uint16_t accessDate, std::uint32_t cluster,
                                                std::uint32_t size) {
    Entry e{};
    std::copy(name.begin(), name.end(), e.begin());
    e[11] = attr;
    e[13] = created.tenths;
    Put16(e, 14, created.time);
    Put16(e, 16, created.date);
    Put16(e, 18, accessDate);
    // The cluster number is split: for 0x00012345 bytes 20 and 21 hold 0x0001, and bytes 26 and 27
    // hold 0x2345.
    Put16(e, 20, static_cast<std::uint16_t>(cluster >> 16));
    Put16(e, 22, written.time);
    Put16(e, 24, written.date);
    Put16(e, 26, static_cast<std::uint16_t>(cluster));
    Put32(e, 28, size);
    return e;
}

Stamp StampFromField(std::span<const std::uint8_t> f) {
    Stamp s;
    // A shorter field leaves the defaults, 1980-01-01 00:00:00. Values are taken without a range
    // check; ToFat is what cuts them to size.
    if (f.size() >= 7) {
        s.seconds = f[0];
        s.minutes = f[1];
        s.hours = f[2];
        s.day = f[3];
        s.month = f[4];
        s.year = static_cast<unsigned>(f[5] | (f[6] << 8));
    }
    return s;
}

Stamp StampNowLocal() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    Stamp s;
    s.seconds = static_cast<unsigned>(tm.tm_sec);
    s.minutes = static_cast<unsigned>(tm.tm_min);
    s.hours = static_cast<unsigned>(tm.tm_hour);
    s.day = static_cast<unsigned>(tm.tm_mday);
    s.month = static_cast<unsigned>(tm.tm_mon + 1);
    s.year = static_cast<unsigned>(tm.tm_year + 1900);
    return s;
}

std::string StampText(const Stamp& s) {
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", s.year, s.month, s.day,
                  s.hours, s.minutes, s.seconds);
    return text;
}

FatStamp ToFat(const Stamp& s) {
    // Clamping comes before the subtraction because an unsigned year below 1980 would wrap round.
    // The offset then fits seven bits, 0 to 127.
    const unsigned year = std::clamp(s.year, 1980u, 2107u) - 1980u;
    FatStamp f;
    // For 2006-03-15 14:07:09 the date is 26 << 9 | 3 << 5 | 15 = 0x346F and the time 14 << 11 | 7
    // << 5 | 4 = 0x70E4; the second lost by halving 9 goes into tenths as 100.
    f.date = static_cast<std::uint16_t>((year << 9) | ((s.month & 0x0Fu) << 5) | (s.day & 0x1Fu));
    f.time = static_cast<std::uint16_t>(((s.hours & 0x1Fu) << 11) | ((s.minutes & 0x3Fu) << 5) |
                                        ((s.seconds / 2) & 0x1Fu));
    f.tenths = static_cast<std::uint8_t>((s.seconds % 2) * 100);
    return f;
}

Name83 BlankName() {
    Name83 n;
    n.fill(' ');
    return n;
}

Name83 ToName83(std::string_view text) {
    Name83 n = BlankName();
    const auto dot = text.find('.');
    const std::string_view base = text.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    for (std::size_t i = 0; i < base.size() && i < 8; ++i) {
        n[i] = Upper(static_cast<std::uint8_t>(base[i]));
    }
    for (std::size_t i = 0; i < ext.size() && i < 3; ++i) {
        n[8 + i] = Upper(static_cast<std::uint8_t>(ext[i]));
    }
    return n;
}

std::string NameText(const Name83& name) {
    std::string base(name.begin(), name.begin() + 8);
    std::string ext(name.begin() + 8, name.end());
    // For an all-blank part find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // part is erased.
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

bool ValidNewName(const Name83& name) {
    // As a first byte, 0xE5 marks a deleted entry in FAT and 0x00 the end of the directory. The
    // dot in kForbidden also keeps out "." and "..".
    if (name[0] == ' ' || name[0] == 0xE5 || name[0] == 0x00) {
        return false;
    }
    static constexpr std::string_view kForbidden = "\"*+,./:;<=>?[\\]|";
    return std::none_of(name.begin(), name.end(), [](std::uint8_t c) {
        return c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != kForbidden.npos;
    });
}

bool SameName(const Name83& a, const Name83& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) {
            return false;
        }
    }
    return true;
}

// Rotates the sum right by one bit, then adds the next byte, modulo 256: after 'A' it is 0x41,
// rotated 0xA0, and adding 'B' gives 0xE2.
std::uint8_t ShortNameChecksum(const Name83& name) {
    std::uint8_t sum = 0;
    for (std::uint8_t c : name) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    }
    return sum;
}

// Gives the parts last first, as FAT stores them. The 24 units of "Measurement log 2006.txt" make
// (24 + 12) / 13 = 2 parts, numbered 0x42 and 0x01. An empty name gives none.
std::vector<Entry> LongNameEntries(std::u16string_view longName, const Name83& shortName) {
    // Byte positions of the 13 UTF-16 units; the gaps between them belong to the attribute, type,
    // checksum and cluster fields.
    static constexpr std::size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::size_t parts = (longName.size() + 12) / 13;
    const std::uint8_t sum = ShortNameChecksum(shortName);
    std::vector<Entry> entries;
    for (std::size_t part = parts; part >= 1; --part) {
        Entry e{};
        e[0] = static_cast<std::uint8_t>(part | (part == parts ? 0x40 : 0));
        e[11] = kAttrLongName;
        e[13] = sum;
        for (std::size_t k = 0; k < 13; ++k) {
            // In the 24-unit example part 2 covers units 13 to 25: unit 24 becomes the terminator
            // and 25 padding. A length that is a multiple of 13 fills its last part and gets no
            // terminator.
            const std::size_t i = (part - 1) * 13 + k;
            std::uint16_t c = 0xFFFF; // padding after the terminator
            if (i < longName.size()) {
                c = longName[i];
            } else if (i == longName.size()) {
                c = 0x0000;
            }
            Put16(e, kOffsets[k], c);
        }
        entries.push_back(e);
    }
    return entries;
}

Volume::Volume() : root_(std::make_unique<Node>()), label_(BlankName()) {
    root_->attr = kAttrDirectory;
}

// Replacing the root frees the old tree, so Node pointers and references taken before are dead.
// The entry limit is kept.
void Volume::format(const Name83& label, const FatStamp& when) {
    root_ = std::make_unique<Node>();
    root_->attr = kAttrDirectory;
    label_ = label;
    labelStamp_ = when;
    nextCluster_ = 2;
}

Node* Volume::find(const Node& dir, const Name83& name) const {
    for (const auto& child : dir.children) {
        if (SameName(child->name, name)) {
            return child.get();
        }
    }
    return nullptr;
}

// Walks down one component at a time, skipping runs of slashes, so "" and "/" both give the root
// and a leading slash is optional.
const Node* Volume::resolve(std::string_view path) const {
    const Node* node = root_.get();
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(path.find('/', at), path.size());
        const Node* next = find(*node, ToName83(path.substr(at, end - at)));
        // A component with a slash after it must be a directory, so "README.TXT/" fails while
        // "README.TXT" is found.
        if (next == nullptr || (end < path.size() && !next->isDirectory())) {
            return nullptr;
        }
        node = next;
        at = end;
    }
    return node;
}

std::size_t Volume::entryCount(const Node& dir) const {
    std::size_t count = (&dir == root_.get()) ? (label_ != BlankName() ? 1 : 0) : 2;
    for (const auto& child : dir.children) {
        count += 1 + (child->longName.size() + 12) / 13;
    }
    return count;
}

// Neither duplicates nor forbidden names are looked for here; that is up to the caller. The short
// entry and its long-name parts must fit together: with 510 of 512 entries used, a plain name is
// taken but a two-part long name is refused.
Node* Volume::add(Node& dir, const Name83& name, bool directory, const FatStamp& when,
                  std::u16string longName) {
    if (entryCount(dir) + 1 + (longName.size() + 12) / 13 > maxDirEntries_) {
        return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->name = name;
    node->attr = directory ? kAttrDirectory : kAttrArchive;
    node->created = when;
    node->written = when;
    node->accessDate = when.date;
    // Each node takes one number whatever its size, and numbers are not reused after remove().
    node->cluster = nextCluster_++;
    node->longName = std::move(longName);
    node->parent = &dir;
    dir.children.push_back(std::move(node));
    return dir.children.back().get();
}

// Matches by address and destroys the node with its whole subtree, so child dangles afterwards. A
// child not in dir is ignored.
void Volume::remove(Node& dir, const Node* child) {
    std::erase_if(dir.children, [child](const auto& n) { return n.get() == child; });
}

std::vector<std::uint8_t> Volume::listing(const Node& dir) const {
    std::vector<Entry> entries;
    if (&dir == root_.get()) {
        if (label_ != BlankName()) {
            entries.push_back(
                ShortEntry(label_, kAttrVolumeLabel, FatStamp{}, labelStamp_, 0, 0, 0));
        }
    } else {
        entries.push_back(ShortEntry(DotName(1), kAttrDirectory, dir.created, dir.written,
                                     dir.accessDate, dir.cluster, 0));
        const Node* up = dir.parent;
        // By FAT's convention ".." holds cluster 0 when the parent is the root.
        const bool upIsRoot = up == nullptr || up == root_.get();
        entries.push_back(ShortEntry(DotName(2), kAttrDirectory, dir.created, dir.written,
                                     dir.accessDate, upIsRoot ? 0 : up->cluster, 0));
    }
    for (const auto& child : dir.children) {
        if (!child->longName.empty()) {
            for (const auto& part : LongNameEntries(child->longName, child->name)) {
                entries.push_back(part);
            }
        }
        const bool isDir = child->isDirectory();
        // FAT gives directories size 0 and empty files cluster 0, so the number an empty file's
        // node holds is not listed.
        const auto size = isDir ? 0u : static_cast<std::uint32_t>(child->data.size());
        entries.push_back(ShortEntry(child->name, child->attr, child->created, child->written,
                                     child->accessDate, (isDir || size > 0) ? child->cluster : 0,
                                     size));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(entries.size() * kEntrySize);
    for (const auto& e : entries) {
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    return bytes;
}

std::size_t Volume::usedBytes() const {
    return UsedBytes(*root_);
}

Volume Volume::Demo() {
    auto at = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
        return ToFat(Stamp{s, mi, h, d, mo, y});
    };
    auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };

    Volume v;
    v.format(ToName83("KORVE"), at(2006, 3, 1, 9, 0, 0));
    // Taken after format(), which replaces the root. The results of add() are used unchecked below
    // because these few entries stay far under the limit.
    Node& root = v.root();

    Node* readme = v.add(root, ToName83("README.TXT"), false, at(2006, 3, 1, 9, 5, 12));
    readme->data = text("KORVE Tolvane demonstration card\r\n"
                        "\r\n"
                        "DATA.BIN   2500 bytes of a counting pattern\r\n"
                        "EMPTY.TXT  an empty file\r\n"
                        "SUB        a directory with two files and DEEPER\r\n"
                        "The measurement log carries a long file name.\r\n");

    Node* data = v.add(root, ToName83("DATA.BIN"), false, at(2006, 3, 2, 10, 30, 0));
    data->data.resize(2500);
    for (std::size_t i = 0; i < data->data.size(); ++i) {
        // The i >> 8 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte
        // 256 is 1.
        data->data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    }

    v.add(root, ToName83("EMPTY.TXT"), false, at(2006, 3, 2, 11, 0, 0));

    Node* log = v.add(root, ToName83("MEASUR~1.TXT"), false, at(2006, 3, 14, 16, 45, 30),
                      u"Measurement log 2006.txt");
    log->data = text("t;value\r\n0;12\r\n1;15\r\n2;11\r\n3;14\r\n");

    Node* sub = v.add(root, ToName83("SUB"), true, at(2006, 3, 3, 8, 15, 0));
    Node* notes = v.add(*sub, ToName83("NOTES.TXT"), false, at(2006, 3, 3, 8, 20, 4));
    notes->data = text("Notes kept in SUB.\r\nSecond line.\r\n");
    Node* config = v.add(*sub, ToName83("CONFIG.INI"), false, at(2006, 3, 3, 8, 22, 40));
    config->data = text("[device]\r\nname=Tolvane\r\nbaud=115200\r\n");
    Node* deeper = v.add(*sub, ToName83("DEEPER"), true, at(2006, 3, 4, 12, 0, 0));
    Node* leaf = v.add(*deeper, ToName83("LEAF.TXT"), false, at(2006, 3, 4, 12, 1, 0));
    leaf->data = text("Two levels down.\r\n");
    // The parent pointers survive the Volume being moved, because the nodes stay where they are on
    // the heap.
    return v;
}

} // namespace tolvane::sim
