/*
 * Carries out file operations on a card kept in memory, where each entry is a node whose byte
 * vector is the file's contents. Each call changes that node in place.
 */
#include "Card.h"

namespace tolvane::sim {

void MemoryCard::rename(EntryRef, EntryRef entry, const Name83& name, const FatStamp& when) {
    Node& n = node(entry);
    n.name = name;
    n.longName.clear(); // the long name belonged to the old short name
    n.written = when;
}

std::vector<std::uint8_t> MemoryCard::read(EntryRef file, std::uint32_t position,
                                           std::uint32_t count) {
    const auto& data = node(file).data;
    if (position >= data.size()) {
        return {};
    }
    const std::size_t n = std::min<std::size_t>(count, data.size() - position);
    return {data.begin() + position, data.begin() + static_cast<std::ptrdiff_t>(position + n)};
}

// Everything that can refuse the write is checked before the first change, so a false leaves the
// file as it was. Only growth counts against the card: 10 bytes at 120 in a 100-byte file need 30
// more, and bytes 100 to 119 become zero.
bool MemoryCard::write(EntryRef file, std::uint32_t position, std::span<const std::uint8_t> bytes) {
    auto& data = node(file).data;
    const std::size_t end = std::size_t{position} + bytes.size();
    if (end > 0xFFFFFFFFu ||
        (end > data.size() && volume_.usedBytes() + (end - data.size()) > cardBytes_)) {
        return false;
    }
    if (end > data.size()) {
        data.resize(end, 0);
    }
    std::copy(bytes.begin(), bytes.end(), data.begin() + position);
    return true;
}

void MemoryCard::truncate(EntryRef file, const FatStamp& when) {
    Node& n = node(file);
    n.data.clear();
    n.written = when;
    n.attr |= kAttrArchive;
}

} // namespace tolvane::sim
